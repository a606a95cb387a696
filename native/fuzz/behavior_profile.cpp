// The behaviour-profile reply: read as a document, its code and msg taken, its data passed on
// as plain JSON.
#include <cstddef>
#include <cstdint>

#include "commands/service_queries.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    auto doc = json::Document::parse(fuzz::text_of(data, size));
    if (!doc) return 0;
    const auto root = doc->root();
    (void)commands::profile_code(root);
    (void)commands::profile_msg(root);
    if (root.kind() == json::Kind::Object)
        for (const auto& member : root.children())
            if (member.key() == "data") (void)member.to_json().dump();
    return 0;
}

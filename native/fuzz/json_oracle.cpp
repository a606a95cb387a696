// The strict reader against nlohmann's parser: a text one of them takes, the other takes too
// (nlohmann allows any depth, so only texts within the strict reader's depth count), and both read
// the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    const auto text = fuzz::text_of(data, size);
    // nlohmann skips a byte-order mark, which JSON text must not have, and ends the text at a raw
    // NUL, which the strict reader refuses.
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) return 0;
    std::size_t depth = 0, deepest = 0;
    for (char c : text) {
        if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    if (deepest > 100) return 0;
    auto doc = json::Document::parse(text);
    const Json plain = Json::parse(text.begin(), text.end(), nullptr, false);
    const bool plain_ok = !plain.is_discarded();
    if (doc.has_value() != plain_ok) {
        std::fprintf(stderr, "strict %s, nlohmann %s\n", doc ? "accepts" : doc.error().c_str(),
                     plain_ok ? "accepts" : "rejects");
        std::abort();
    }
    if (doc && doc->root().to_json() != plain) {
        std::fprintf(stderr, "strict reads %s, nlohmann %s\n", doc->root().to_json().dump().c_str(),
                     plain.dump().c_str());
        std::abort();
    }
    return 0;
}

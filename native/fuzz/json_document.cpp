// The strict JSON reader on any bytes: parse, read every value, turn it into plain JSON and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    auto doc = json::Document::parse(fuzz::text_of(data, size));
    if (!doc) return 0;
    fuzz::walk(doc->root());
    // What the reader accepts, written out again, is read again.
    const std::string written = doc->root().to_json().dump();
    if (!json::Document::parse(written)) std::abort();
    return 0;
}

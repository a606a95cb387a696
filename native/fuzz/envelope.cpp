// The common reply envelope (code, msg, data), with data read as any value.
#include <cstddef>
#include <cstdint>

#include "auth/env.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    auto envelope = auth::read_api_envelope<Json>(fuzz::text_of(data, size), json::read_json);
    if (envelope && envelope->data) (void)auth::json_body(*envelope->data);
    return 0;
}

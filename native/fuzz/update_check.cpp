// The update-check reply and what the settings page is told of it.
#include <cstddef>
#include <cstdint>

#include "commands/service_queries.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    auto envelope = commands::read_update_envelope(fuzz::text_of(data, size));
    if (!envelope) return 0;
    (void)commands::update_check_value(commands::update_check_result(envelope->data, "1.0.0")).dump();
    return 0;
}

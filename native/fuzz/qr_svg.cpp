// The sign-in QR code drawn from any text.
#include "auth/qr_svg.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    auto svg = auth::qr_svg(fuzz::text_of(data, size));
    if (svg && !(svg->starts_with("<svg ") && svg->ends_with("</svg>"))) std::abort();
    return 0;
}

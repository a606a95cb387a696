#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velk::auth {

// The sign-in QR code drawn as SVG markup for the page: level M, the smallest version that fits,
// a quiet zone of 4 modules, at most 220 pixels square, without an XML declaration.
Result<std::string> qr_svg(std::string_view content);

}  // namespace velk::auth

/*
 * Encodes text as a QR code and writes it out as one SVG string. qr_svg() picks the segments and
 * encodes them, draw() turns the dark modules into a single path over a white square, and the XML
 * declaration is then cut off. Exceptions from encoding or drawing become a failed Result with the
 * qr_draw_failed prefix.
 */
#include "auth/qr_svg.hpp"

#include <cstdint>
#include <qrcodegen/qrcodegen.hpp>
#include <string>
#include <vector>

#include "auth/texts.hpp"
#include "platform/text.hpp"

namespace velk::auth {
namespace {

constexpr int quiet_zone = 4;
constexpr int max_picture = 220;

std::string draw(const qrcodegen::QrCode& code) {
    const int n = code.getSize();
    const int modules = n + 2 * quiet_zone;
    // Whole pixels per module keep the edges sharp. The smallest code has 21 modules, 29 with the
    // margins, so s is 220 / 29 = 7 and the picture is 203 wide. The largest has 177, or 185 with
    // margins, which gives s = 1 and a width of 185.
    const int s = std::max(1, max_picture / modules);
    const int w = modules * s;
    const auto W = std::to_string(w);
    const auto S = std::to_string(s);
    std::string out;
    out.reserve(200 + static_cast<std::size_t>(n) * n * 12);
    out += R"(<?xml version="1.0" standalone="yes"?>)";
    out += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + W + R"(" height=")" + W +
           R"(" viewBox="0 0 )" + W + " " + W + R"(" shape-rendering="crispEdges">)";
    out += R"(<rect x="0" y="0" width=")" + W + R"(" height=")" + W + R"(" fill="#ffffff"/>)";
    out += R"(<path fill="#111111" d=")";
    for (int row = 0; row < n; ++row) {
        for (int col = 0; col < n; ++col) {
            // Light modules are left out and show the white square beneath. getModule takes the
            // column first, then the row.
            if (!code.getModule(col, row)) continue;
            const auto x = std::to_string((col + quiet_zone) * s);
            const auto y = std::to_string((row + quiet_zone) * s);
            // One closed square per dark module: right, down, back to x, up to y. With s = 7 the
            // top left module gives M28 28h7v7H28V28.
            out += "M" + x + " " + y + "h" + S + "v" + S + "H" + x + "V" + y;
        }
    }
    out += R"("/></svg>)";
    return out;
}

}  // namespace

Result<std::string> qr_svg(std::string_view content) {
    // The copy supplies the terminating NUL that a string_view does not promise and c_str() needs.
    std::string text(content);
    std::string svg;
    try {
        // makeSegments reads a C string; content with a NUL byte goes in as one byte segment.
        auto segments = text.find('\0') == std::string::npos
                            ? qrcodegen::QrSegment::makeSegments(text.c_str())
                            : std::vector<qrcodegen::QrSegment>{qrcodegen::QrSegment::makeBytes(
                                  std::vector<std::uint8_t>(text.begin(), text.end()))};
        // The library would raise the level when a larger one fits the same version; the code
        // must stay at level M.
        auto code =
            qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        svg = draw(code);
    } catch (const qrcodegen::data_too_long&) {
        // Must stand before the std::exception handler, which would catch this type too and report
        // the library's wording instead of the fixed text.
        return fail(std::string(qr_draw_failed) + std::string(qr_data_too_long));
    } catch (const std::exception& e) {
        return fail(std::string(qr_draw_failed) + e.what());
    }
    // A view into svg, so svg must live until the copy is made at the return.
    std::string_view cleaned = text::trim_unicode_space(svg);
    if (cleaned.starts_with("<?xml")) {
        if (auto end = cleaned.find("?>"); end != std::string_view::npos) {
            // The 2 skips the closing ?> itself.
            cleaned.remove_prefix(end + 2);
            cleaned = text::trim_unicode_space(cleaned);
        }
    }
    return std::string(cleaned);
}

}  // namespace velk::auth

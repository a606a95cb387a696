#include "auth/qr_svg.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velk::auth {
namespace {

constexpr int quiet_zone = 4;
constexpr int max_picture = 220;

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one UTF-8 sequence starting at i; returns its length, 0 when it is not well formed.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    out = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

std::string_view trim_unicode(std::string_view s) {
    // leading
    for (;;) {
        char32_t c;
        if (s.empty()) return s;
        auto len = utf8_at(s, 0, c);
        if (len == 0 || !is_unicode_space(c)) break;
        s.remove_prefix(len);
    }
    // trailing: step back over continuation bytes to the start of the last character
    for (;;) {
        if (s.empty()) return s;
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t c;
        auto len = utf8_at(s, start, c);
        if (len == 0 || start + len != s.size() || !is_unicode_space(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

std::string draw(const qrcodegen::QrCode& code) {
    const int n = code.getSize();
    const int modules = n + 2 * quiet_zone;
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
            if (!code.getModule(col, row)) continue;
            const auto x = std::to_string((col + quiet_zone) * s);
            const auto y = std::to_string((row + quiet_zone) * s);
            out += "M" + x + " " + y + "h" + S + "v" + S + "H" + x + "V" + y;
        }
    }
    out += R"("/></svg>)";
    return out;
}

}  // namespace

Result<std::string> qr_svg(std::string_view content) {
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
        auto code = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        svg = draw(code);
    } catch (const qrcodegen::data_too_long&) {
        return fail("生成二维码失败: data too long");
    } catch (const std::exception& e) {
        return fail(std::string("生成二维码失败: ") + e.what());
    }
    std::string_view cleaned = trim_unicode(svg);
    if (cleaned.starts_with("<?xml")) {
        if (auto end = cleaned.find("?>"); end != std::string_view::npos) {
            cleaned.remove_prefix(end + 2);
            cleaned = trim_unicode(cleaned);
        }
    }
    return std::string(cleaned);
}

}  // namespace velk::auth

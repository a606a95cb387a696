/*
 * Checks the SVG picture of a QR code by parsing it back into modules and comparing these with a
 * symbol built by qrcodegen from the same content. read_back turns the picture into a Drawing, and
 * drawn_level decodes the correction level from that Drawing alone, so neither relies on what the
 * encoder claims. The remaining tests pin the exact markup of a small symbol, the picture width
 * across versions and the error for content that does not fit.
 */
#include "auth/qr_svg.hpp"

#include <gtest/gtest.h>

#include <qrcodegen/qrcodegen.hpp>
#include <regex>
#include <set>
#include <string>
#include <utility>

namespace {

using velk::auth::qr_svg;

struct Drawing {
    int width = 0;
    int module = 0;
    std::set<std::pair<int, int>> dark;  // (column, row) within the symbol
};

// Reads the picture back: its size and every dark module's square.
Drawing read_back(const std::string& svg) {
    // The checks here are EXPECT because gtest's ASSERT macros return without a value, which a
    // function returning Drawing does not allow.
    Drawing d;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
        svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    d.width = std::stoi(m[1]);
    EXPECT_EQ(m[2], m[1]);
    EXPECT_EQ(m[3], m[1]);
    EXPECT_EQ(m[4], m[1]);
    const std::string head = R"(<path fill="#111111" d=")";
    const auto begin = svg.find(head);
    EXPECT_NE(begin, std::string::npos);
    const auto from = begin + head.size();
    const std::string data = svg.substr(from, svg.find('"', from) - from);
    // Each subpath: M x y h s v s H x V y (std::regex is far too slow for a version-40 path).
    std::size_t consumed = 0;
    // Consumes one letter and the integer after it, moving consumed past both. The six-character
    // window keeps stoi from copying the whole remaining path for each number.
    auto number = [&](char letter) {
        EXPECT_EQ(data[consumed], letter) << "at " << consumed;
        ++consumed;
        std::size_t used = 0;
        int value = std::stoi(data.substr(consumed, 6), &used);
        consumed += used;
        return value;
    };
    while (consumed < data.size()) {
        int x = number('M');
        int y = number(' ');
        int h = number('h'), v = number('v');
        EXPECT_EQ(h, v);
        EXPECT_EQ(number('H'), x);
        EXPECT_EQ(number('V'), y);
        if (::testing::Test::HasFailure()) break;
        d.module = h;
        // Converts pixels to modules and takes off the four-module quiet zone: with 7-pixel
        // modules, x = 28 gives 28 / 7 - 4 = column 0.
        d.dark.insert({x / h - 4, y / h - 4});
    }
    EXPECT_EQ(consumed, data.size());
    return d;
}

// The error-correction level the drawn symbol announces, read from its two copies of the format
// information (15 bits each, masked with 101010000010010 and guarded by a BCH(15,5) code), as a
// scanner reads it: 'L', 'M', 'Q', 'H', or '?' when the copies disagree or fail their check.
char drawn_level(const Drawing& d, int n) {
    auto dark = [&](int col, int row) { return d.dark.contains({col, row}) ? 1 : 0; };
    int first = 0, second = 0;
    // The copy around the top-left finder skips row 6 and column 6, which hold the timing
    // patterns; hence bit 6 sits at row 7 and bit 9 at column 5.
    for (int i = 0; i <= 5; ++i) first |= dark(8, i) << i;
    first |= dark(8, 7) << 6 | dark(8, 8) << 7 | dark(7, 8) << 8;
    for (int i = 9; i < 15; ++i) first |= dark(14 - i, 8) << i;
    for (int i = 0; i < 8; ++i) second |= dark(n - 1 - i, 8) << i;
    for (int i = 8; i < 15; ++i) second |= dark(8, n - 15 + i) << i;
    // The module at column 8, row n - 8 is dark in every QR symbol, so a light one means the
    // drawing is misplaced or damaged.
    if (first != second || !dark(8, n - 8)) return '?';
    const int word = first ^ 0x5412;
    // Polynomial division by the BCH generator 0x537: each set bit from 14 down to 10 is cancelled
    // by a shifted copy, and an undamaged word leaves zero.
    int remainder = word;
    for (int bit = 14; bit >= 10; --bit)
        if (remainder >> bit & 1) remainder ^= 0x537 << (bit - 10);
    if (remainder != 0) return '?';
    switch (word >> 13) {
        case 1:
            return 'L';
        case 0:
            return 'M';
        case 3:
            return 'Q';
        default:
            return 'H';
    }
}

TEST(QrSvg, DrawsExactlyTheLevelMSymbolWithItsQuietZone) {
    const std::string long_url =
        "https://app.example.com/pet/qr-login?qrId=8d0f6f5a-1c1e-4a8e-9e0e-" + std::string(300, 'x');
    for (const std::string& content : {std::string("0123456789"), std::string("HELLO WORLD 42"), long_url,
                                       std::string("扫码登录宠物 Velk Orrin"), std::string(2331, 'a')}) {
        SCOPED_TRACE(content.substr(0, 40));
        auto svg = qr_svg(content);
        ASSERT_TRUE(svg.has_value()) << svg.error();
        // The last argument turns off qrcodegen's raising of the level when the version has room
        // to spare; otherwise the expected symbol might not be level M.
        auto expected = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(content.c_str()),
                                                          qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        ASSERT_EQ(expected.getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
        const int n = expected.getSize();
        // The largest whole module that keeps symbol and quiet zone within 220 pixels, but at
        // least 1: n = 21 gives 220 / 29 = 7.
        const int s = std::max(1, 220 / (n + 8));
        auto drawn = read_back(*svg);
        ASSERT_GT(drawn.module, 0);
        // The symbol size comes from the picture itself, for example 203 / 7 - 8 = 21, not from
        // the expected code.
        EXPECT_EQ(drawn_level(drawn, drawn.width / drawn.module - 8), 'M');
        EXPECT_EQ(drawn.width, (n + 8) * s);
        EXPECT_LE(drawn.width, 220);
        EXPECT_EQ(drawn.module, s);
        std::set<std::pair<int, int>> want;
        for (int row = 0; row < n; ++row)
            for (int col = 0; col < n; ++col)
                if (expected.getModule(col, row)) want.insert({col, row});
        EXPECT_EQ(drawn.dark, want);
        for (auto [col, row] : drawn.dark) {
            EXPECT_GE(col, 0);
            EXPECT_GE(row, 0);
            EXPECT_LT(col, n);
            EXPECT_LT(row, n);
        }
    }
}

TEST(QrSvg, ShortContentIsVersionOneWithTheFinderCornerFirst) {
    auto svg = qr_svg("abcdefghijklmn");  // 14 bytes
    ASSERT_TRUE(svg.has_value());
    EXPECT_TRUE(
        svg->starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="203" height="203" )"
                         R"(viewBox="0 0 203 203" shape-rendering="crispEdges">)"
                         R"(<rect x="0" y="0" width="203" height="203" fill="#ffffff"/>)"
                         R"(<path fill="#111111" d="M28 28h7v7H28V28)"))
        << *svg;
    EXPECT_TRUE(svg->ends_with("\"/></svg>"));
    EXPECT_EQ(svg->find("<?xml"), std::string::npos);
    EXPECT_EQ(svg->find('\n'), std::string::npos);
    // Equal first and last positions mean the element occurs once, so all dark modules share a
    // single path.
    EXPECT_EQ(svg->find("<rect"), svg->rfind("<rect"));
    EXPECT_EQ(svg->find("<path"), svg->rfind("<path"));
}

TEST(QrSvg, PictureSizeFollowsTheVersion) {
    struct Case {
        std::size_t bytes;
        int version;
        int width;
    };
    // Lower-case letters are byte mode: 287 bytes fill version 12 at level M, 711 fill 21.
    for (auto c : {Case{14, 1, 203}, Case{287, 12, 219}, Case{711, 21, 218}, Case{712, 22, 113},
                   Case{2331, 40, 185}}) {
        SCOPED_TRACE(c.bytes);
        const std::string content(c.bytes, 'a');
        auto code = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(content.c_str()),
                                                      qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        ASSERT_EQ(code.getVersion(), c.version);
        auto svg = qr_svg(content);
        ASSERT_TRUE(svg.has_value());
        EXPECT_EQ(read_back(*svg).width, c.width);
    }
}

TEST(QrSvg, ContentTooLongForVersionFortyFails) {
    // One byte more than the 2331 that fill version 40 at level M.
    auto svg = qr_svg(std::string(2332, 'a'));
    ASSERT_FALSE(svg.has_value());
    EXPECT_EQ(svg.error(), "生成二维码失败: data too long");
}

}  // namespace

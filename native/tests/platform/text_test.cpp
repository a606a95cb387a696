/*
 * Checks the text helpers: reading and validating UTF-8, counting UTF-16 units, trimming white
 * space, URL escapes, log escapes and decimal numbers. Most tests run a table whose rows hold an
 * input, the expected result and a `why` that is printed when the row fails. The rows use EXPECT,
 * so one failure does not stop the rest. The tests share no state and may run in any order.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
namespace text = velk::text;

// Takes each length at its smallest and largest value, where a wrong bound shows. E0 A0 80 carries
// the bits 0, 0x20 and 0, and 0x20 << 6 is 0x800.
TEST(DecodeUtf8, ReadsEachSequenceLength) {
    struct Case {
        std::string_view bytes;
        char32_t value;
        std::size_t size;
        std::string_view why;
    } cases[] = {
        {"\0"sv, 0x00, 1, "NUL is a character"},
        {"A", 0x41, 1, "ASCII"},
        {"\x7F", 0x7F, 1, "largest one-byte form"},
        {"\xC2\x80", 0x80, 2, "smallest two-byte form"},
        {"\xDF\xBF", 0x7FF, 2, "largest two-byte form"},
        {"\xE0\xA0\x80", 0x800, 3, "smallest three-byte form"},
        {"\xED\x9F\xBF", 0xD7FF, 3, "just below the surrogates"},
        {"\xEE\x80\x80", 0xE000, 3, "just above the surrogates"},
        {"\xEF\xBF\xBF", 0xFFFF, 3, "largest three-byte form"},
        {"\xF0\x90\x80\x80", 0x10000, 4, "smallest four-byte form"},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, "the largest code point"},
        {"\xE3\x80\x80tail", 0x3000, 3, "only the first character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto point = text::decode_utf8(c.bytes, 0);
        EXPECT_EQ(static_cast<std::uint32_t>(point.value), static_cast<std::uint32_t>(c.value));
        EXPECT_EQ(point.size, c.size);
    }
}

// A size of 0 means refusal. By bit arithmetic alone C0 AF would come out as 0x2F, ED A0 80 as
// 0xD800 and F4 90 80 80 as 0x110000, so a decoder must check the shortest form, the surrogate
// range and the upper limit besides the bit patterns.
TEST(DecodeUtf8, RejectsWhatIsNotUtf8) {
    struct Case {
        std::string_view bytes, why;
    } cases[] = {
        // lone continuation bytes
        {"\x80", "lone continuation byte 0x80"},
        {"\xBF", "lone continuation byte 0xBF"},
        {"\x80\x80", "two continuation bytes"},
        // truncated and interrupted sequences
        {"\xC2", "two-byte lead at the end"},
        {"\xE3\x80", "three-byte sequence cut short"},
        {"\xF0\x9F\x98", "four-byte sequence cut short"},
        {"\xC2\x41", "lead followed by ASCII"},
        {"\xE3\x80\xE3", "lead inside a sequence"},
        // overlong forms
        {"\xC0\xAF", "overlong slash"},
        {"\xC0\x80", "overlong NUL"},
        {"\xC1\xBF", "overlong 0x7F"},
        {"\xC0\xA0", "overlong space"},
        {"\xE0\x80\xA0", "three-byte overlong space"},
        {"\xE0\x9F\xBF", "overlong 0x7FF"},
        {"\xF0\x8F\xBF\xBF", "overlong 0xFFFF"},
        // surrogates
        {"\xED\xA0\x80", "first high surrogate"},
        {"\xED\xAF\xBF", "last high surrogate"},
        {"\xED\xB0\x80", "first low surrogate"},
        {"\xED\xBF\xBF", "last low surrogate"},
        // beyond the largest code point
        {"\xF4\x90\x80\x80", "U+110000"},
        {"\xF7\xBF\xBF\xBF", "largest four-byte pattern"},
        {"\xF8\x88\x80\x80\x80", "five-byte lead"},
        {"\xFE", "0xFE"},
        {"\xFF", "0xFF"},
        // nothing there
        {"", "no byte at all"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::decode_utf8(c.bytes, 0).size, 0u) << c.why;
        // An empty text has no character to decode, yet it is valid UTF-8, so that row is left out
        // of this check.
        EXPECT_FALSE(text::valid_utf8(c.bytes) && !c.bytes.empty()) << c.why;
    }
}

TEST(DecodeUtf8, ReadsAtAnOffset) {
    constexpr auto bytes = "a\xE4\xBD\xA0"sv;
    // Bytes 1 to 3 hold the character: 0x4 << 12, 0x3D << 6 and 0x20 add up to 0x4F60.
    EXPECT_EQ(static_cast<std::uint32_t>(text::decode_utf8(bytes, 1).value), 0x4F60u);
    EXPECT_EQ(text::decode_utf8(bytes, 1).size, 3u);
    EXPECT_EQ(text::decode_utf8(bytes, 2).size, 0u) << "inside a sequence";
    // Offset 4 equals the length; it has to give size 0 instead of reading on.
    EXPECT_EQ(text::decode_utf8(bytes, 4).size, 0u) << "past the end";
}

// UTF-16 holds code points up to 0xFFFF in one unit and larger ones in two: F0 9F 90 B1 is
// 0x1F431, so its four bytes count as 2.
TEST(Utf16Length, CountsCodeUnits) {
    struct Case {
        std::string_view bytes;
        // nullopt means the text is not valid UTF-8; an empty text has the count 0 instead. One
        // bad sequence spoils the whole count, as in the last row, where "ok" alone would give 2.
        std::optional<std::size_t> units;
        std::string_view why;
    } cases[] = {
        {"", 0, "empty"},
        {"abc", 3, "ASCII"},
        {"\xC3\xA9\xE4\xBD\xA0", 2, "two- and three-byte forms take one unit each"},
        {"\xF0\x9F\x90\xB1", 2, "a four-byte form takes a surrogate pair"},
        {"\xF4\x8F\xBF\xBF", 2, "the largest code point"},
        {"a\x80", std::nullopt, "lone continuation byte"},
        {"\xC0\xAF", std::nullopt, "overlong form"},
        {"\xED\xA0\x80", std::nullopt, "surrogate"},
        {"\xF4\x90\x80\x80", std::nullopt, "above U+10FFFF"},
        {"ok\xE4\xBD", std::nullopt, "cut short at the end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::utf16_length(c.bytes), c.units) << c.why;
        EXPECT_EQ(text::valid_utf8(c.bytes), c.units.has_value()) << c.why;
    }
}

TEST(UnicodeSpace, IsTheWhiteSpaceProperty) {
    constexpr char32_t members[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : members)
        EXPECT_TRUE(text::is_unicode_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    // Most of these sit right beside a member, so a range that is one too wide fails: 0x08 and
    // 0x0E enclose 0x09 to 0x0D. U+180E, U+200B and U+FEFF are invisible format characters without
    // the property.
    constexpr char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,    0xA1,
                                   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x200D, 0x2027,  0x202A,
                                   0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF};
    for (const char32_t c : others)
        EXPECT_FALSE(text::is_unicode_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

// Trimming goes by whole characters, not bytes: in 85 'x' C2 85 the last two bytes are U+0085 and
// go, while the same byte 85 alone at the front stays. Bytes that are not valid UTF-8 end the
// trimming, so the space behind E3 80 counts as inner text.
TEST(TrimUnicodeSpace, DropsWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view in, out, why;
    } cases[] = {
        {"", "", "empty"},
        {" \t\n\v\f\r", "", "only ASCII white space"},
        {"\u3000\u2028 a b\u00a0\u205f", "a b", "inner space stays"},
        {"\u0085x\u1680", "x", "NEL and Ogham space mark"},
        {"\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200ax", "x", "the U+2000 block"},
        {"x\u2029\u202f", "x", "paragraph separator and narrow no-break space"},
        {"\u200b", "\u200b", "zero width space is not white space"},
        {"\ufeffx", "\ufeffx", "byte-order mark is not white space"},
        {"\x85x\xc2\x85", "\x85x", "a stray continuation byte stays"},
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "an overlong space is not a space"},
        {"\xE3\x80 x", "\xE3\x80 x", "a cut-short sequence is not a space"},
        {" \xF4\x8F\xBF\xBF ", "\xF4\x8F\xBF\xBF", "the largest code point stays"},
        {" \xED\xA0\x80 ", "\xED\xA0\x80", "a surrogate stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim_unicode_space(c.in), c.out) << c.why;
}

TEST(TrimUnicodeSpace, ReturnsAViewIntoItsInput) {
    constexpr auto in = "\u3000name "sv;
    const auto out = text::trim_unicode_space(in);
    // U+3000 takes three bytes, hence the 3. Comparing the text alone would not tell a view from a
    // copy. The view is valid only as long as the input's bytes are.
    EXPECT_EQ(out.data(), in.data() + 3);
    EXPECT_EQ(out, "name");
}

// In the table, percent keeps letters, digits and the marks - . _ ~ while form keeps * instead of
// ~ and turns a space into +. The controls column escapes only space, C0 controls and DEL. So byte
// FF gives %FF, %FF and itself.
TEST(UrlEncoding, EncodesEachByteClass) {
    struct Case {
        std::string_view in, percent, form, controls, why;
    } cases[] = {
        {"", "", "", "", "empty"},
        {"AZaz09", "AZaz09", "AZaz09", "AZaz09", "letters and digits"},
        {"-._~", "-._~", "-._%7E", "-._~", "unreserved marks"},
        {"*", "%2A", "*", "*", "asterisk"},
        {" ", "%20", "+", "%20", "space"},
        {"a&b=c+d/e?f#g%", "a%26b%3Dc%2Bd%2Fe%3Ff%23g%25", "a%26b%3Dc%2Bd%2Fe%3Ff%23g%25", "a&b=c+d/e?f#g%",
         "delimiters"},
        {"!\"\\", "%21%22%5C", "%21%22%5C", "!\"\\", "other visible ASCII"},
        {"\xE4\xBD\xA0", "%E4%BD%A0", "%E4%BD%A0", "\xE4\xBD\xA0", "UTF-8 bytes, upper-case hex"},
        {"\x01\x1F", "%01%1F", "%01%1F", "%01%1F", "C0 controls"},
        {"\x00\x7F\xFF"sv, "%00%7F%FF", "%00%7F%FF", "%00%7F\xFF", "NUL, DEL and 0xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text::percent_encode(c.in), c.percent);
        EXPECT_EQ(text::form_encode(c.in), c.form);
        EXPECT_EQ(text::percent_encode_controls(c.in), c.controls);
        // Only the percent form is decoded back. The form encoding writes a space as +, which
        // percent_decode() leaves as a plus, and the controls encoding leaves a literal % as it
        // is, so it can look like an escape.
        EXPECT_EQ(text::percent_decode(c.percent), std::string(c.in));
    }
}

// One broken escape refuses the whole text; no decoded part is returned. "%-1" guards against a
// number parser that takes a sign as one of the two digits.
TEST(UrlEncoding, DecodesEscapesAndRefusesBrokenOnes) {
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
        std::string_view why;
    } cases[] = {
        {"get_config", "get_config", "nothing escaped"},
        {"a%2fb%2Fc", "a/b/c", "either case of hex"},
        {"%E4%BD%A0", "\xE4\xBD\xA0", "bytes of any value"},
        {"a+b", "a+b", "plus is not space here"},
        {"%", std::nullopt, "sign alone"},
        {"ab%4", std::nullopt, "one digit at the end"},
        {"%G0", std::nullopt, "not a hex digit"},
        {"%-1", std::nullopt, "sign inside"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::percent_decode(c.in), c.out) << c.why;
}

TEST(LogEscapes, EscapesEachByteClass) {
    struct Case {
        std::string_view in, ascii, kept, escaped, one_line, why;
    } cases[] = {
        {"", "", R"("")", R"("")", "", "empty"},
        {"tivro-pc !~", "tivro-pc !~", R"("tivro-pc !~")", R"("tivro-pc !~")", "tivro-pc !~",
         "visible ASCII and space"},
        {"a\"b\\c", "a\\x22b\\x5cc", R"("a\"b\\c")", R"("a\"b\\c")", "a\"b\\c", "quote and backslash"},
        {"\n\r\t", "\\x0a\\x0d\\x09", R"("\n\r\t")", R"("\n\r\t")", R"(\n\r\t)", "the named escapes"},
        {"a\0b"sv, "a\\x00b", R"("a\0b")", R"("a\0b")", R"(a\x00b)", "NUL"},
        {"\x01\x0F\x10\x1F\x7F", "\\x01\\x0f\\x10\\x1f\\x7f", R"("\u{1}\u{f}\u{10}\u{1f}\u{7f}")",
         R"("\u{1}\u{f}\u{10}\u{1f}\u{7f}")", R"(\x01\x0f\x10\x1f\x7f)",
         "other C0 controls and DEL: lower-case hex, no leading zeros"},
        {"\u0080\u0085\u009f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9f", "\"\u0080\u0085\u009f\"",
         R"("\u{80}\u{85}\u{9f}")", "\u0080\\u0085\u009f", "C1 controls; NEL breaks a line"},
        {"\u2028\u2029\u2027", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xe2\\x80\\xa7", "\"\u2028\u2029\u2027\"",
         "\"\u2028\u2029\u2027\"", "\\u2028\\u2029\u2027", "the line and paragraph separators"},
        {"\u00a0令牌", "\\xc2\\xa0\\xe4\\xbb\\xa4\\xe7\\x89\\x8c", "\"\u00a0令牌\"", "\"\u00a0令牌\"",
         "\u00a0令牌", "other text"},
        {"\xC2", "\\xc2", "\"\xC2\"", "\"\xC2\"", "\xC2", "a lead byte at the end"},
        {"\xE2\x80", "\\xe2\\x80", "\"\xE2\x80\"", "\"\xE2\x80\"", "\xE2\x80", "a cut-off separator"},
        {"\xC2\x41\xFF", "\\xc2A\\xff", "\"\xC2\x41\xFF\"", "\"\xC2\x41\xFF\"", "\xC2\x41\xFF",
         "bytes that are not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text::ascii_escaped(c.in), c.ascii);
        // The flag matters only for U+0080 to U+009F; in the rows without them both calls give the
        // same text.
        EXPECT_EQ(text::quoted_for_log(c.in, text::C1Controls::Kept), c.kept);
        EXPECT_EQ(text::quoted_for_log(c.in, text::C1Controls::Escaped), c.escaped);
        EXPECT_EQ(text::one_line(c.in), c.one_line);
    }
}

TEST(LogEscapes, SomeOrNoneWritesOptionalValues) {
    EXPECT_EQ(text::some_or_none(std::optional<std::int64_t>{}), "None");
    EXPECT_EQ(text::some_or_none(std::optional<std::int64_t>{-7}), "Some(-7)");
    EXPECT_EQ(text::some_or_none(std::optional<std::string>{}), "None");
    // Strings are written in quotes with C1 controls escaped, as quoted_for_log() does with
    // Escaped; numbers stand bare.
    EXPECT_EQ(text::some_or_none(std::optional<std::string>{"a\"\u0085"}), R"(Some("a\"\u{85}"))");
}

// The whole text must be one number in range. The smallest value has no positive twin in 64 bits,
// so the sign has to count before the range check. "+-1" guards against a parser that drops the
// plus and hands the rest to a function that takes a minus.
TEST(ParseDecimal, ReadsSignedDecimals) {
    struct Case {
        std::string_view in;
        std::optional<std::int64_t> out;
        std::string_view why;
    } cases[] = {
        {"0", 0, "zero"},
        {"42", 42, "plain"},
        {"+42", 42, "plus sign"},
        {"-42", -42, "minus sign"},
        {"007", 7, "leading zeros"},
        {"9223372036854775807", INT64_MAX, "largest"},
        {"-9223372036854775808", INT64_MIN, "smallest"},
        {"9223372036854775808", std::nullopt, "one past the largest"},
        {"-9223372036854775809", std::nullopt, "one below the smallest"},
        {"", std::nullopt, "empty"},
        {"+", std::nullopt, "sign alone"},
        {"+-1", std::nullopt, "two signs"},
        {" 1", std::nullopt, "leading space"},
        {"1 ", std::nullopt, "trailing space"},
        {"1.0", std::nullopt, "a fraction"},
        {"1e3", std::nullopt, "an exponent"},
        {"0x10", std::nullopt, "hexadecimal"},
        {"\xEF\xBC\x91", std::nullopt, "a full-width digit"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_decimal<std::int64_t>(c.in), c.out) << c.why;
}

// Sign::None refuses any sign, even in "-0", whose value would fit. 65536 must be refused and not
// wrap to 0, nor may "-1" below wrap to 65535.
TEST(ParseDecimal, ReadsUnsignedDigitsOnly) {
    struct Case {
        std::string_view in;
        std::optional<std::uint16_t> out;
        std::string_view why;
    } cases[] = {
        {"80", 80, "plain"},
        {"65535", 65535, "largest"},
        {"65536", std::nullopt, "out of range"},
        {"+80", std::nullopt, "no sign wanted"},
        {"-0", std::nullopt, "no sign wanted"},
        {"", std::nullopt, "empty"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::parse_decimal<std::uint16_t>(c.in, text::Sign::None), c.out) << c.why;
    EXPECT_EQ(text::parse_decimal<std::uint16_t>("+80"), 80) << "a plus sign where signs are allowed";
    EXPECT_EQ(text::parse_decimal<std::uint16_t>("-1"), std::nullopt) << "no minus sign for unsigned";
}

}  // namespace

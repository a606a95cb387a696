#pragma once

// Text handling that every module shares: the one UTF-8 reader, Unicode white space, the URL
// encodings, the escapes of outside text in diagnostic lines and decimal numbers. Nothing here allocates
// unless it returns a new string.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::text {

// ---- UTF-8 ----------------------------------------------------------------------------------------

struct CodePoint {
    char32_t value = 0;
    std::size_t size = 0;  // bytes taken; 0: not valid UTF-8 at that offset
};

// The code point that starts at `at`. Strict: a stray continuation byte, a truncated sequence,
// an overlong form, a surrogate or anything above U+10FFFF has size 0.
CodePoint decode_utf8(std::string_view bytes, std::size_t at);
bool valid_utf8(std::string_view bytes);
// UTF-16 code units of UTF-8 text; none when it is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view bytes);

// ---- White space ----------------------------------------------------------------------------------

// The White_Space property, nothing more (U+200B and U+FEFF are not white space).
bool is_unicode_space(char32_t c);
// Drops White_Space characters from both ends of UTF-8 text; a byte that is not valid UTF-8 is
// not white space and stays. No copy, no allocation.
std::string_view trim_unicode_space(std::string_view text);

// ---- URL encodings --------------------------------------------------------------------------------

// Bytes outside A-Z a-z 0-9 - . _ ~ become %XX (upper-case hex).
std::string percent_encode(std::string_view bytes);
// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as "+", the rest %XX.
std::string form_encode(std::string_view bytes);
// %XX (either case) back to its byte, every other byte as it is; none for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);
// The bytes a URL may not carry raw (controls, space, DEL) as %XX, every other byte as it is.
std::string percent_encode_controls(std::string_view bytes);

// ---- Outside text in diagnostic lines -------------------------------------------------------------

// Visible ASCII but for '\\' and '"' as it is, every other byte as \xhh (lower-case hex): the
// text can break neither a line nor a quoted name.
std::string ascii_escaped(std::string_view bytes);

// Whether the C1 controls (U+0080 to U+009F, in UTF-8 C2 80 to C2 9F) are escaped too.
enum class C1Controls { Kept, Escaped };

// The bytes in double quotes: '"' '\\' \n \r \t and NUL as \" \\ \n \r \t \0, the other C0 controls
// and DEL as \u{x} (lower-case hex, no leading zero), with C1Controls::Escaped the C1 controls
// likewise; every other byte, invalid UTF-8 included, as it is.
std::string quoted_for_log(std::string_view bytes, C1Controls c1);

// The text as one line of the action log: \n \r \t as themselves escaped, the other C0 controls and
// DEL as \xhh (lower-case hex), the Unicode line breaks NEL, LS and PS as \u0085 \u2028 \u2029;
// every other byte, invalid UTF-8 included, as it is.
std::string one_line(std::string_view message);

// "Some(<value>)" or "None", as the sign-in and pet lines show an optional value.
std::string some_or_none(const std::optional<std::int64_t>& value);
std::string some_or_none(const std::optional<std::string>& text);  // the text quoted, C1 escaped

// ---- Decimal numbers ------------------------------------------------------------------------------

enum class Sign { Allowed, None };

// "[+-]?[0-9]+" (or "[0-9]+" with Sign::None) in the range of T, no minus sign for an unsigned T;
// anything else, white space included, is none.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text, Sign sign = Sign::Allowed) {
    bool negative = false;
    if (sign == Sign::Allowed && !text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    if (negative && std::unsigned_integral<T>) return std::nullopt;
    // from_chars takes a leading '-' but not a '+': give it the digits with the minus sign only.
    const auto* first = negative ? text.data() - 1 : text.data();
    const auto* last = text.data() + text.size();
    T value{};
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc{} || end != last) return std::nullopt;
    return value;
}

}  // namespace velk::text

/*
 * Reads text byte by byte through string views and returns counts, subviews or newly built
 * strings, with no state kept between calls. The UTF-8 checks, the UTF-16 count and the trimming
 * all step through decode_utf8, whose size field tells them how far to move or that the bytes are
 * invalid. The URL encoders share one loop and differ in which bytes they keep. The log escapers
 * match byte patterns directly instead of decoding, so malformed input passes through them without
 * an error.
 */
#include "platform/text.hpp"

#include <cstdio>

namespace velk::text {

// The lead byte fixes the length and supplies the top bits, then each continuation byte adds six.
// E2 82 AC gives 0x02, then 0x82, then 0x20AC with size 3. An offset at or past the end also
// yields size 0, so callers test the offset themselves to tell the end from bad input.
CodePoint decode_utf8(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size()) return {};
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t size = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        size = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4;
        value = lead & 0x07;
    } else {
        return {};  // a continuation byte or 0xF8 and above
    }
    // Subtracting cannot wrap because `at` is already known to be below the size. This check must
    // precede the loop, which reads up to `size` bytes.
    if (bytes.size() - at < size) return {};
    for (std::size_t k = 1; k < size; ++k) {
        if ((byte(at + k) & 0xC0) != 0x80) return {};
        value = (value << 6) | (byte(at + k) & 0x3F);
    }
    // Indexed by sequence length; the first two entries are fillers. A smaller value was encoded
    // too long: C0 80 decodes to 0, below 0x80, and is refused.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[size] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, size};
}

// Empty text counts as valid, since its length is 0 rather than none.
bool valid_utf8(std::string_view bytes) {
    return utf16_length(bytes).has_value();
}

std::optional<std::size_t> utf16_length(std::string_view bytes) {
    std::size_t units = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto point = decode_utf8(bytes, at);
        if (point.size == 0) return std::nullopt;
        // Code points from 0x10000 up need a surrogate pair, so a four-byte character adds 2 and
        // every shorter one adds 1.
        units += point.value >= 0x10000 ? 2 : 1;
        at += point.size;
    }
    return units;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    // One pass: from the first to one past the last character that is not white space.
    std::size_t begin = text.size(), end = 0;
    // Spaces inside the text don't move `end`, but a later visible character carries it past them.
    // For " a b " begin becomes 1 and end finishes at 4, giving "a b".
    for (std::size_t at = 0; at < text.size();) {
        const auto point = decode_utf8(text, at);
        // An invalid byte advances by one; using its size of 0 would loop forever.
        const std::size_t next = at + (point.size == 0 ? 1 : point.size);
        if (point.size == 0 || !is_unicode_space(point.value)) {
            if (begin == text.size()) begin = at;
            end = next;
        }
        at = next;
    }
    // Without a visible character begin is still the text's size and end is 0, so the subtraction
    // below would wrap. The result is an empty view at the end of the text.
    if (begin >= end) return text.substr(text.size());
    return text.substr(begin, end - begin);
}

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";
constexpr char lower_hex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c) {
    out += '%';
    out += upper_hex[c >> 4];
    out += upper_hex[c & 0x0F];
}

// \u{x}: lower-case hex without leading zeros.
void append_brace_escape(std::string& out, unsigned char c) {
    out += "\\u{";
    if (c >= 0x10) out += lower_hex[c >> 4];
    out += lower_hex[c & 0x0F];
    out += '}';
}

bool c0_or_del(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

enum class Space { Escaped, AsPlus };

// The one %XX writer: the bytes `keep` accepts as they are, the others escaped (a space as "+"
// for the form encoding).
template <class Keep>
std::string percent_encode_keeping(std::string_view bytes, Keep keep, Space space = Space::Escaped) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // `keep` is asked first, so AsPlus affects a space only if `keep` rejects it.
        if (keep(c)) {
            out += ch;
        } else if (space == Space::AsPlus && c == ' ') {
            out += '+';
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The percent sign is not kept, so encoding twice changes the text: "%20" becomes "%2520".
std::string percent_encode(std::string_view bytes) {
    return percent_encode_keeping(bytes, [](unsigned char c) {
        return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

// A literal plus becomes %2B, which keeps it distinct from an encoded space: "a b+c" gives
// "a+b%2Bc".
std::string form_encode(std::string_view bytes) {
    return percent_encode_keeping(
        bytes, [](unsigned char c) { return ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; },
        Space::AsPlus);
}

// Percent signs pass, so existing escapes survive: "a%20b c" becomes "a%20b%20c".
std::string percent_encode_controls(std::string_view bytes) {
    return percent_encode_keeping(bytes, [](unsigned char c) { return c != ' ' && !c0_or_del(c); });
}

// Decodes once and leaves "+" alone, so it does not undo form_encode's spaces. The result may hold
// NUL or invalid UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist before they are read: "%4" is refused, while "%41" gives 4 * 16 +
        // 1 = 65, "A".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string ascii_escaped(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Escaping the backslash too keeps a literal one from being mistaken for the start of an
        // escape.
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += ch;
        } else {
            out += "\\x";
            out += lower_hex[c >> 4];
            out += lower_hex[c & 0x0F];
        }
    }
    return out;
}

std::string quoted_for_log(std::string_view bytes, C1Controls c1) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c1 == C1Controls::Escaped && c == 0xC2 && i + 1 < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                append_brace_escape(out, next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '\0':
                out += "\\0";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c0_or_del(c)) {
                    append_brace_escape(out, c);
                } else {
                    out += bytes[i];
                }
        }
    }
    return out + '"';
}

std::string some_or_none(const std::optional<std::int64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

// The quotes keep a present text "None" distinct from an absent one.
std::string some_or_none(const std::optional<std::string>& text) {
    return text ? "Some(" + quoted_for_log(*text, C1Controls::Escaped) + ")" : std::string("None");
}

std::string one_line(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // The longest result, such as \x1b, takes four characters and the terminator.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else if (c == 0xC2 && i + 1 < message.size() &&
                   static_cast<unsigned char>(message[i + 1]) == 0x85) {
            out += "\\u0085";  // NEL
            // Skips the second byte of the pair, which would otherwise be copied after its escape.
            ++i;
        } else if (c == 0xE2 && i + 2 < message.size() &&
                   static_cast<unsigned char>(message[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(message[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(message[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(message[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace velk::text

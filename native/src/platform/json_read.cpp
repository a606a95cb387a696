#include "platform/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace velk::json {

// Collects nlohmann's SAX events into a flat, pre-ordered entry list. The parser itself keeps
// no tree, so every key occurrence survives, and nothing here recurses: deep nesting from a
// hostile body cannot exhaust the stack.
struct DocumentBuilder {
    using json_t = nlohmann::json;

    std::vector<Document::Entry>& entries;
    std::vector<std::size_t> open;  // indices of the containers being filled
    std::string pending_key;
    std::string error;

    Document::Entry& add(Kind kind) {
        if (!open.empty()) {
            auto& parent = entries[open.back()];
            ++parent.size;
        }
        Document::Entry entry;
        entry.kind = kind;
        if (!open.empty() && entries[open.back()].kind == Kind::Object) entry.key = std::move(pending_key);
        pending_key.clear();
        entry.end = entries.size() + 1;
        entries.push_back(std::move(entry));
        return entries.back();
    }

    bool null() {
        add(Kind::Null);
        return true;
    }
    bool boolean(bool value) {
        add(Kind::Bool).boolean = value;
        return true;
    }
    bool number_integer(json_t::number_integer_t value) {
        auto& e = add(Kind::Integer);
        e.integer = value;
        e.number = static_cast<double>(value);
        e.text = std::to_string(value);
        return true;
    }
    bool number_unsigned(json_t::number_unsigned_t value) {
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return number_integer(static_cast<std::int64_t>(value));
        }
        auto& e = add(Kind::Unsigned);
        e.uinteger = value;
        e.number = static_cast<double>(value);
        e.text = std::to_string(value);
        return true;
    }
    bool number_float(json_t::number_float_t value, const json_t::string_t& raw) {
        // nlohmann hands integers beyond 64 bits over as floats; they are still integers.
        const bool integral = raw.find_first_of(".eE") == std::string::npos;
        auto& e = add(integral ? Kind::BigInteger : Kind::Float);
        e.number = value;
        e.text = raw;
        return true;
    }
    bool string(json_t::string_t& value) {
        add(Kind::String).text = std::move(value);
        return true;
    }
    bool binary(json_t::binary_t&) { return false; }  // not produced by the text format
    // Parsing keeps no stack, but a record's plain JSON value (Value::to_json) and the writer
    // that later sends it walk the tree recursively: a hostile body nested a million deep
    // would overflow the stack there. Replies are never nested anywhere near this deep.
    static constexpr std::size_t max_depth = 128;
    bool enter() {
        if (open.size() + 1 >= max_depth) {
            error = "recursion limit exceeded";
            return false;
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (!enter()) return false;
        add(Kind::Object);
        open.push_back(entries.size() - 1);
        return true;
    }
    bool key(json_t::string_t& value) {
        pending_key = std::move(value);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        add(Kind::Array);
        open.push_back(entries.size() - 1);
        return true;
    }
    bool end_array() { return close(); }
    bool close() {
        entries[open.back()].end = entries.size();
        open.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
        error = describe(ex.what(), last_token);
        return false;
    }

    // nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error
    // while parsing value - unexpected 'x'; expected end of input" becomes "trailing characters
    // at line 1 column 4"; running out of input becomes "EOF while parsing a value ...".
    static std::string describe(std::string_view what, std::string_view last_token) {
        std::string where;
        if (auto at = what.find("at line "); at != std::string_view::npos) {
            auto rest = what.substr(at + 8);
            auto comma = rest.find(", column ");
            auto colon = rest.find(':');
            if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
                where = " at line " + std::string(rest.substr(0, comma)) + " column " +
                        std::string(rest.substr(comma + 9, colon - comma - 9));
            }
        }
        if (what.find("unexpected end of input") != std::string_view::npos ||
            (last_token.empty() && what.find("syntax error") != std::string_view::npos)) {
            return "EOF while parsing a value" + where;
        }
        if (what.find("; expected end of input") != std::string_view::npos)
            return "trailing characters" + where;
        if (!where.empty()) {
            if (auto detail = what.find(": "); detail != std::string_view::npos) {
                return std::string(what.substr(detail + 2)) + where;
            }
        }
        // "[json.exception.out_of_range.406] number overflow parsing '1e400'"
        if (what.starts_with("[")) {
            if (auto close = what.find("] "); close != std::string_view::npos)
                return std::string(what.substr(close + 2));
        }
        return std::string(what);
    }
};

namespace {

// "trailing characters at line L column C" for the byte at `offset`, counted as nlohmann counts.
std::string trailing_at(std::string_view text, std::size_t offset) {
    const auto before = text.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto last_break = before.rfind('\n');
    const auto column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
    return "trailing characters at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<Document> Document::parse(std::string_view text) {
    // nlohmann skips a leading byte-order mark; a JSON text may only begin with white space.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
    Document doc;
    DocumentBuilder builder{doc.entries_, {}, {}, {}};
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!ok || doc.entries_.empty()) {
        return fail(builder.error.empty() ? std::string("EOF while parsing a value at line 1 column 0")
                                          : builder.error);
    }
    // nlohmann takes a NUL byte for the end of the input, so a complete value followed by a NUL
    // and anything else reads as that value alone. A NUL is never legal JSON text.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) return fail(trailing_at(text, nul));
    return doc;
}

// ---- Value -----------------------------------------------------------------------------------

Kind Value::kind() const {
    return doc_->entry(index_).kind;
}
bool Value::boolean() const {
    return doc_->entry(index_).boolean;
}
std::int64_t Value::integer() const {
    return doc_->entry(index_).integer;
}
std::uint64_t Value::uinteger() const {
    return doc_->entry(index_).uinteger;
}
double Value::number() const {
    return doc_->entry(index_).number;
}
const std::string& Value::text() const {
    return doc_->entry(index_).text;
}
const std::string& Value::key() const {
    return doc_->entry(index_).key;
}
std::size_t Value::size() const {
    return doc_->entry(index_).size;
}

std::vector<Value> Value::children() const {
    std::vector<Value> out;
    const auto& self = doc_->entry(index_);
    if (self.kind != Kind::Array && self.kind != Kind::Object) return out;
    out.reserve(self.size);
    for (std::size_t i = index_ + 1; i < self.end; i = doc_->entry(i).end) out.emplace_back(doc_, i);
    return out;
}

Json Value::to_json() const {
    switch (kind()) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return boolean();
        case Kind::Integer:
            return integer();
        case Kind::Unsigned:
            return uinteger();
        case Kind::BigInteger:
        case Kind::Float:
            return number();
        case Kind::String:
            return text();
        case Kind::Array: {
            Json out = Json::array();
            for (const Value& v : children()) out.push_back(v.to_json());
            return out;
        }
        case Kind::Object: {
            Json out = Json::object();
            for (const Value& v : children()) out[v.key()] = v.to_json();
            return out;
        }
    }
    return nullptr;
}

std::string Value::unexpected() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return boolean() ? "boolean `true`" : "boolean `false`";
        case Kind::Integer:
        case Kind::Unsigned:
        case Kind::BigInteger:
            return "integer `" + text() + "`";
        case Kind::Float:
            return "floating point `" + text() + "`";
        case Kind::String:
            return "string " + Json(text()).dump(-1, ' ', false, Json::error_handler_t::replace);
        case Kind::Array:
            return "sequence";
        case Kind::Object:
            return "map";
    }
    return "value";
}

// ---- Readers ---------------------------------------------------------------------------------

std::string invalid_type(const Value& value, std::string_view expected) {
    return "invalid type: " + value.unexpected() + ", expected " + std::string(expected);
}

namespace {

std::string invalid_value(const Value& value, std::string_view expected) {
    return "invalid value: " + value.unexpected() + ", expected " + std::string(expected);
}

template <class Int>
Result<Int> read_integer(const Value& value, std::string_view expected) {
    switch (value.kind()) {
        case Kind::Integer: {
            const auto v = value.integer();
            if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max()) {
                return fail(invalid_value(value, expected));
            }
            return static_cast<Int>(v);
        }
        case Kind::Unsigned:
        case Kind::BigInteger:
            return fail(invalid_value(value, expected));
        default:
            return fail(invalid_type(value, expected));
    }
}

}  // namespace

Result<std::string> read_string(const Value& value) {
    if (value.kind() != Kind::String) return fail(invalid_type(value, "a string"));
    return value.text();
}

Result<bool> read_bool(const Value& value) {
    if (value.kind() != Kind::Bool) return fail(invalid_type(value, "a boolean"));
    return value.boolean();
}

Result<std::int32_t> read_i32(const Value& value) {
    return read_integer<std::int32_t>(value, "i32");
}
Result<std::int64_t> read_i64(const Value& value) {
    return read_integer<std::int64_t>(value, "i64");
}

Result<double> read_f64(const Value& value) {
    switch (value.kind()) {
        case Kind::Integer:
        case Kind::Unsigned:
        case Kind::BigInteger:
        case Kind::Float:
            return value.number();
        default:
            return fail(invalid_type(value, "f64"));
    }
}

Result<Json> read_json(const Value& value) {
    return value.to_json();
}

template <>
Result<std::string> null_as_default<std::string>(const Value& value) {
    if (value.is_null()) return std::string();
    return read_string(value);
}

template <>
Result<std::int32_t> null_as_default<std::int32_t>(const Value& value) {
    if (value.is_null()) return 0;
    return read_i32(value);
}

namespace detail {

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}
std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string(name) + "`";
}
std::string invalid_length(std::size_t got, std::string_view record, std::size_t fields) {
    return "invalid length " + std::to_string(got) + ", expected struct " + std::string(record) + " with " +
           std::to_string(fields) + (fields == 1 ? " element" : " elements");
}
std::string record_expected(std::string_view record) {
    return "struct " + std::string(record);
}

}  // namespace detail

}  // namespace velk::json

#include "platform/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace velk::json {

// Collects nlohmann's SAX events into a flat, pre-ordered entry list. The parser itself keeps
// no tree, so every key occurrence survives, and nothing here recurses: deep nesting from a
// hostile body cannot exhaust the stack.
struct DocumentBuilder {
    using json_t = nlohmann::json;

    Document& doc;
    std::vector<std::size_t> open;  // indices of the containers being filled
    Document::Span pending_key{};
    std::string error;

    Document::Span keep(std::string_view text) {
        // The pool is reserved for the whole input up front, and decoded texts are never longer
        // than their source, so it never moves.
        Document::Span span{static_cast<std::uint32_t>(doc.pool_.size()),
                            static_cast<std::uint32_t>(text.size())};
        doc.pool_.append(text);
        return span;
    }

    Document::Entry& add(Kind kind) {
        Document::Entry entry;
        entry.kind = kind;
        if (!open.empty()) {
            auto& parent = doc.entries_[open.back()];
            ++parent.container.size;
            if (parent.kind == Kind::Object) entry.key = pending_key;
        }
        pending_key = {};
        doc.entries_.push_back(entry);
        return doc.entries_.back();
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
        add(Kind::Integer).integer = value;
        return true;
    }
    bool number_unsigned(json_t::number_unsigned_t value) {
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return number_integer(static_cast<std::int64_t>(value));
        }
        add(Kind::Unsigned).uinteger = value;
        return true;
    }
    bool number_float(json_t::number_float_t, const json_t::string_t& raw) {
        // nlohmann hands integers beyond 64 bits over as floats; they are still integers.
        const bool integral = raw.find_first_of(".eE") == std::string::npos;
        const auto text = keep(raw);
        add(integral ? Kind::BigInteger : Kind::Float).text = text;
        return true;
    }
    bool string(json_t::string_t& value) {
        const auto text = keep(value);
        add(Kind::String).text = text;
        return true;
    }
    bool binary(json_t::binary_t&) { return false; }  // not produced by the text format
    // Parsing keeps no stack, but a plain JSON value (Value::to_json), its copies and the writer
    // that later sends it walk the tree recursively: a hostile text nested a million deep
    // would overflow the stack there. Nothing the program reads is nested anywhere near this.
    bool enter() {
        if (open.size() >= Document::max_depth) {
            error = "recursion limit exceeded";
            return false;
        }
        return true;
    }
    bool open_container(Kind kind) {
        if (!enter()) return false;
        add(kind);
        open.push_back(doc.entries_.size() - 1);
        return true;
    }

    bool start_object(std::size_t) { return open_container(Kind::Object); }
    bool key(json_t::string_t& value) {
        pending_key = keep(value);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open_container(Kind::Array); }
    bool end_array() { return close(); }
    bool close() {
        doc.entries_[open.back()].container.end = static_cast<std::uint32_t>(doc.entries_.size());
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
    // Offsets into the text pool are 32-bit.
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail("JSON text too large");
    Document doc;
    doc.pool_.reserve(text.size());
    DocumentBuilder builder{doc, {}, {}, {}};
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

std::size_t Document::end_of(std::size_t index) const {
    const auto& e = entries_[index];
    return e.kind == Kind::Array || e.kind == Kind::Object ? e.container.end : index + 1;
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
    const auto& e = doc_->entry(index_);
    switch (e.kind) {
        case Kind::Integer:
            return static_cast<double>(e.integer);
        case Kind::Unsigned:
            return static_cast<double>(e.uinteger);
        case Kind::BigInteger:
        case Kind::Float: {
            // The text nlohmann has already accepted as a number; it reads back the same way.
            const auto raw = doc_->span(e.text);
            double value = 0;
            std::from_chars(raw.data(), raw.data() + raw.size(), value);
            return value;
        }
        default:
            return 0;
    }
}
std::string_view Value::text() const {
    const auto& e = doc_->entry(index_);
    switch (e.kind) {
        case Kind::String:
        case Kind::BigInteger:
        case Kind::Float:
            return doc_->span(e.text);
        default:
            return {};
    }
}
std::string_view Value::key() const {
    return doc_->span(doc_->entry(index_).key);
}
std::size_t Value::size() const {
    const auto& e = doc_->entry(index_);
    return e.kind == Kind::Array || e.kind == Kind::Object ? e.container.size : 0;
}

std::vector<Value> Value::children() const {
    std::vector<Value> out;
    const auto& self = doc_->entry(index_);
    if (self.kind != Kind::Array && self.kind != Kind::Object) return out;
    out.reserve(self.container.size);
    for (std::size_t i = index_ + 1; i < self.container.end; i = doc_->end_of(i)) out.emplace_back(doc_, i);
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
            return std::string(text());
        case Kind::Array: {
            Json out = Json::array();
            for (const Value& v : children()) out.push_back(v.to_json());
            return out;
        }
        case Kind::Object: {
            // The ordered object looks every key up one by one, which makes a hostile number of
            // keys quadratic; repeats are found by hash instead. As before, a repeated key keeps
            // its first place and its last value.
            Json out = Json::object();
            auto& members = out.get_ref<Json::object_t&>();
            const auto children = this->children();
            members.reserve(children.size());
            std::unordered_map<std::string_view, std::size_t> place;
            place.reserve(children.size());
            for (const Value& v : children) {
                auto [at, fresh] = place.try_emplace(v.key(), members.size());
                if (fresh) {
                    members.emplace_back(std::string(v.key()), v.to_json());
                } else {
                    (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = v.to_json();
                }
            }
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
            return "integer `" + std::to_string(integer()) + "`";
        case Kind::Unsigned:
            return "integer `" + std::to_string(uinteger()) + "`";
        case Kind::BigInteger:
            return "integer `" + std::string(text()) + "`";
        case Kind::Float:
            return "floating point `" + std::string(text()) + "`";
        case Kind::String:
            return "string " + Json(std::string(text())).dump(-1, ' ', false, Json::error_handler_t::replace);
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
    return std::string(value.text());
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

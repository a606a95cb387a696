#pragma once

// Strict readers for the service's records. A reply is parsed into a Document that keeps every
// key occurrence in order (a plain JSON object would silently keep one of two equal keys), and
// each record is read by a small table of its fields:
//
//     const json::Record<PetItem> pet_item_record{"PetItem", {
//         json::required("id", &PetItem::id),
//         json::defaulted("name", &PetItem::name, json::null_as_default<std::string>),
//         json::defaulted("isCurrent", &PetItem::isCurrent, json::null_as_default<std::int32_t>),
//     }};
//     Result<PetItem> item = json::read_record(text, pet_item_record);
//
// Rules every record follows: keys compare byte for byte; keys the record does not name are
// skipped with their values (and may repeat); a named key that occurs twice fails; a missing
// required key fails; an array is read as the fields in declaration order; only white space may
// follow the value. Failure texts use the wording of the usual JSON libraries ("missing field
// `code`", "invalid type: null, expected a string", "invalid length 2, expected struct
// ApiEnvelope with 3 elements", "trailing characters at line 1 column 12").

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace velk::json {

enum class Kind : std::uint8_t {
    Null,
    Bool,
    Integer,     // fits a signed 64-bit integer
    Unsigned,    // a non-negative integer above the signed 64-bit range, up to 2^64 - 1
    BigInteger,  // an integer that fits neither; only its text is kept
    Float,       // has a fraction or an exponent
    String,
    Array,
    Object,
};

class Document;

// A view of one value inside a Document; cheap to copy, valid while the Document lives.
class Value {
  public:
    Value() = default;
    Value(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}

    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool boolean() const;
    std::int64_t integer() const;    // Integer
    std::uint64_t uinteger() const;  // Unsigned
    double number() const;           // any number kind, as a double
    // String: the decoded text; Float and BigInteger: their text as written; otherwise empty.
    std::string_view text() const;
    // For a member of an object: its key as written (decoded).
    std::string_view key() const;
    // Array elements or object members, in document order, repeats included.
    std::vector<Value> children() const;
    std::size_t size() const;

    // The value as a plain JSON value; for repeated keys the last occurrence wins.
    Json to_json() const;

    // How a failure description names this value: "null", "string \"x\"", "integer `5`", "map"...
    std::string unexpected() const;

  private:
    const Document* doc_ = nullptr;
    std::size_t index_ = 0;
};

// One parsed JSON text.
class Document {
  public:
    // Parses exactly one JSON value: white space (space, tab, LF, CR) may surround it, nothing
    // else may follow (a NUL byte included), an empty text fails, and containers nest at most
    // `max_depth` deep.
    static Result<Document> parse(std::string_view text);
    static constexpr std::size_t max_depth = 127;

    Value root() const { return Value(this, 0); }

    // A piece of the document's text pool.
    struct Span {
        std::uint32_t offset;
        std::uint32_t length;
    };
    // One value, kept small: a body of small values has one entry for every two or three bytes.
    struct Entry {
        Kind kind = Kind::Null;
        bool boolean = false;
        Span key{};  // for members of an object
        union {
            std::int64_t integer = 0;  // Integer
            std::uint64_t uinteger;    // Unsigned
            Span text;                 // String, Float, BigInteger
            struct {
                std::uint32_t end;   // one past the last entry of this container's subtree
                std::uint32_t size;  // elements or members
            } container;
        };
    };
    const Entry& entry(std::size_t index) const { return entries_[index]; }
    std::string_view span(Span s) const { return std::string_view(pool_).substr(s.offset, s.length); }
    // One past the last entry of the value at `index`.
    std::size_t end_of(std::size_t index) const;

    Document() = default;
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

  private:
    friend struct DocumentBuilder;
    // A deque grows without moving what it holds, so a large body never needs its entries twice.
    std::deque<Entry> entries_;
    std::string pool_;  // decoded texts and keys, one after another
};

// ---- Value readers ---------------------------------------------------------------------------

// Reads one JSON value as a T, or fails with a description.
template <class T>
using Reader = std::function<Result<T>(const Value&)>;

// "invalid type: <what the value is>, expected <expected>"
std::string invalid_type(const Value& value, std::string_view expected);

Result<std::string> read_string(const Value& value);
Result<bool> read_bool(const Value& value);
Result<std::int32_t> read_i32(const Value& value);
Result<std::int64_t> read_i64(const Value& value);
Result<double> read_f64(const Value& value);
// Any value, as a plain JSON value (see Value::to_json).
Result<Json> read_json(const Value& value);

// The field reader for service records whose texts and counters may arrive as null: null reads
// as "" (text) or 0 (signed 32-bit); any other value must be of the field's type. Two forms:
// null_as_default<std::string> and null_as_default<std::int32_t>.
template <class T>
Result<T> null_as_default(const Value& value);
template <>
Result<std::string> null_as_default<std::string>(const Value& value);
template <>
Result<std::int32_t> null_as_default<std::int32_t>(const Value& value);

// What a reader (any callable taking a Value and giving a Result) reads.
template <class F>
using read_type = typename std::invoke_result_t<F&, const Value&>::value_type;

// null reads as none; any other value through `reader`.
template <class F>
Reader<std::optional<read_type<F>>> optional_of(F reader) {
    using T = read_type<F>;
    return [reader = std::move(reader)](const Value& value) -> Result<std::optional<T>> {
        if (value.is_null()) return std::optional<T>{};
        auto read = reader(value);
        if (!read) return fail(std::move(read.error()));
        return std::optional<T>(std::move(*read));
    };
}

// A JSON array, each element through `reader`.
template <class F>
Reader<std::vector<read_type<F>>> list_of(F reader) {
    using T = read_type<F>;
    return [reader = std::move(reader)](const Value& value) -> Result<std::vector<T>> {
        if (value.kind() != Kind::Array) return fail(invalid_type(value, "a sequence"));
        std::vector<T> out;
        out.reserve(value.size());
        for (const Value& element : value.children()) {
            auto read = reader(element);
            if (!read) return fail(std::move(read.error()));
            out.push_back(std::move(*read));
        }
        return out;
    };
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// The reader a field gets when it names none: texts, booleans, i32, i64, doubles, and
// optionals of those (null reading as none).
template <class M>
Reader<M> default_reader() {
    if constexpr (std::is_same_v<M, std::string>) {
        return read_string;
    } else if constexpr (std::is_same_v<M, bool>) {
        return read_bool;
    } else if constexpr (std::is_same_v<M, std::int32_t>) {
        return read_i32;
    } else if constexpr (std::is_same_v<M, std::int64_t>) {
        return read_i64;
    } else if constexpr (std::is_same_v<M, double>) {
        return read_f64;
    } else if constexpr (is_optional<M>::value) {
        return optional_of(default_reader<typename M::value_type>());
    } else {
        static_assert(sizeof(M) == 0, "this field type needs a reader of its own");
    }
}

// ---- Records ---------------------------------------------------------------------------------

// What a missing field means.
enum class Presence {
    Required,   // missing in an object or an array fails
    Optional,   // an object may leave it out (the member keeps its default); an array may not
    Defaulted,  // an object may leave it out, and so may an array that ends before it
};

template <class T>
struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
    std::function<Status(const Value&, T&)> read;
};

template <class T>
struct Record {
    std::string_view name;  // failure texts call it "struct <name>"
    std::vector<Field<T>> fields;
};

template <class T, class M>
Field<T> field(std::string_view name, Presence presence, M T::*member,
               std::type_identity_t<Reader<M>> reader) {
    return Field<T>{name, presence,
                    [member, reader = std::move(reader)](const Value& value, T& out) -> Status {
                        auto read = reader(value);
                        if (!read) return fail(std::move(read.error()));
                        out.*member = std::move(*read);
                        return {};
                    }};
}

template <class T, class M>
Field<T> required(std::string_view name, M T::*member,
                  std::type_identity_t<Reader<M>> reader = default_reader<M>()) {
    return field(name, Presence::Required, member, std::move(reader));
}
template <class T, class M>
Field<T> optional(std::string_view name, M T::*member,
                  std::type_identity_t<Reader<M>> reader = default_reader<M>()) {
    return field(name, Presence::Optional, member, std::move(reader));
}
template <class T, class M>
Field<T> defaulted(std::string_view name, M T::*member,
                   std::type_identity_t<Reader<M>> reader = default_reader<M>()) {
    return field(name, Presence::Defaulted, member, std::move(reader));
}

namespace detail {
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t got, std::string_view record, std::size_t fields);
std::string record_expected(std::string_view record);
}  // namespace detail

// Reads a record from an object (any key order) or an array (declaration order).
template <class T>
Result<T> read_record(const Value& value, const Record<T>& record) {
    T out{};
    const auto& fields = record.fields;
    if (value.kind() == Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (const Value& member : value.children()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (member.key() != fields[i].name) continue;
                if (seen[i]) return fail(detail::duplicate_field(fields[i].name));
                seen[i] = true;
                if (auto read = fields[i].read(member, out); !read) return fail(std::move(read.error()));
                break;
            }
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required) {
                return fail(detail::missing_field(fields[i].name));
            }
        }
        return out;
    }
    if (value.kind() == Kind::Array) {
        const auto elements = value.children();
        if (elements.size() > fields.size()) {
            return fail(detail::invalid_length(elements.size(), record.name, fields.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < elements.size()) {
                if (auto read = fields[i].read(elements[i], out); !read) return fail(std::move(read.error()));
            } else if (fields[i].presence != Presence::Defaulted) {
                return fail(detail::invalid_length(elements.size(), record.name, fields.size()));
            }
        }
        return out;
    }
    return fail(invalid_type(value, detail::record_expected(record.name)));
}

// Parses `text` (see Document::parse) and reads its one value as the record.
template <class T>
Result<T> read_record(std::string_view text, const Record<T>& record) {
    auto doc = Document::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    return read_record(doc->root(), record);
}

// Parses `text` (see Document::parse) and reads its one value with any reader, e.g.
// read_text(body, list_of(record_reader(pet_item_record))).
template <class F>
Result<read_type<F>> read_text(std::string_view text, F reader) {
    auto doc = Document::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    return reader(doc->root());
}

// The record's reader, for nesting: a record inside an envelope, a list of records.
template <class T>
Reader<T> record_reader(Record<T> record) {
    return [record = std::move(record)](const Value& value) { return read_record(value, record); };
}

}  // namespace velk::json

#pragma once

// What the fuzz targets share: the input as text, and a walk over a parsed document that reads
// every value the way the records do.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json_read.hpp"

namespace velk::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads every value of the subtree: kinds, numbers, texts, keys and failure descriptions.
inline void walk(const json::Value& value) {
    (void)value.unexpected();
    switch (value.kind()) {
        case json::Kind::Bool:
            (void)value.boolean();
            break;
        case json::Kind::Integer:
            (void)value.integer();
            break;
        case json::Kind::Unsigned:
            (void)value.uinteger();
            break;
        case json::Kind::BigInteger:
        case json::Kind::Float:
            (void)value.number();
            (void)value.text();
            break;
        case json::Kind::String:
            (void)value.text();
            break;
        case json::Kind::Array:
        case json::Kind::Object:
            for (const auto& child : value.children()) {
                if (value.kind() == json::Kind::Object) (void)child.key();
                walk(child);
            }
            break;
        case json::Kind::Null:
            break;
    }
}

}  // namespace velk::fuzz

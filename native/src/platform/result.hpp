#pragma once

#include <expected>
#include <string>

namespace velk {

// Failures travel as values: the text is what the caller shows or logs.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace velk

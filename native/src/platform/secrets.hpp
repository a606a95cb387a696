#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velk::platform::secrets {

// The system credential store: one secret text addressed by service and user name.
// setup() connects once; every call fails with a text when no store answers (no plaintext fallback).
Status setup();
Result<std::optional<std::string>> read(std::string_view service, std::string_view user);
Status write(std::string_view service, std::string_view user, std::string_view label, std::string_view secret);
Status remove(std::string_view service, std::string_view user);

}  // namespace velk::platform::secrets

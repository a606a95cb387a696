#pragma once

// Sign-out: one sequence for every trigger (command, tray, refresh on 401, the channel task).

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velk::pets {

// Removes everything local at once and revokes the token in the background; never fails.
void logout(platform::App& app);

// Emits `pet-login-invalid` with the text; callers call it after logout has returned.
void emit_pet_login_invalid(platform::App& app, std::string_view text);

}  // namespace velk::pets

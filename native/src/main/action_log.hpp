#pragma once

// "actions.log": what the realtime channel did, one time-stamped line per entry, echoed to
// standard error. Rotated to "actions.old" once it grows past 2 MiB. Never fails its caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/clock.hpp"

namespace velk::app {

inline constexpr std::uintmax_t action_log_rotate_above = 2'097'152;

void append_action_log(platform::App& app, std::string_view message);
// The full path of "actions.log" (the folder is created on the first resolution), or none.
std::optional<std::filesystem::path> action_log_path(platform::App& app);

// "MM-DD HH:MM:SS.mmm" in local time.
std::string action_log_timestamp(clock::WallTime at);

}  // namespace velk::app

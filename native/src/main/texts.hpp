#pragma once

// What the shell says: the dispatcher's argument failures and lines, the start-up's lines and
// fatal reasons, and the names and placeholder of the action log.

#include <string>
#include <string_view>

namespace velk::app {

// ---- Dispatcher ---------------------------------------------------------------------------------

// The cause when a command that reads arguments got raw bytes instead of JSON.
inline std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

// The runtime task that answers one asynchronous command; a failure that escapes it is logged
// under this name.
inline std::string command_task_name(std::string_view command) {
    return "command " + std::string(command);
}

inline std::string keep_logged_in_line(bool keep) {
    return std::string("[auth] 保持登录状态 = ") + (keep ? "true" : "false");
}

// ---- Start-up -----------------------------------------------------------------------------------

inline constexpr std::string_view credential_not_kept_line = "[auth] 未勾选保持登录状态，启动时清除本地凭据";
inline constexpr std::string_view context_thread_failed = "unable to create thread with 8MiB stack: ";
inline constexpr std::string_view no_tray_icon_text =
    "the application has no default window icon for the tray";

// ---- Action log ---------------------------------------------------------------------------------

inline constexpr std::string_view action_log_file_name = "actions.log";
// The older generation is "actions.old".
inline constexpr std::string_view action_log_rotated_extension = "old";
// Stands for the date and time when the local time is unknown.
inline constexpr std::string_view unknown_local_time_text = "--:-- --:--:--";

}  // namespace velk::app

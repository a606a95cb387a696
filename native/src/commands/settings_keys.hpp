#pragma once

// The native side's keys in "settings.json" (locale, keepLoggedIn, autostart) and launch at
// login with the tray's check mark.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/settings_store.hpp"

namespace velk::commands {

inline constexpr const char* settings_file_name = "settings.json";

// Opened anew for every operation; the store itself is shared with the pages.
Result<std::shared_ptr<platform::SettingsStore>> open_settings_store(platform::App& app);
// Sets one key and saves the store. Errors: "open store failed: " or "save store failed: " followed
// by the cause.
Status store_setting(platform::App& app, std::string_view key, Json value);
// A stored boolean as it is; anything else (or no store) reads as true.
bool keep_logged_in(platform::App& app);

// The launch-at-login check item of the tray menu now shown: which tray and which item.
struct AutostartItemHandle {
    std::string tray_id;
    std::string item_id;
};

// Managed state: the check item of the current menu, replaced at every build of the menu.
struct TrayAutostartItem {
    std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
    std::optional<AutostartItemHandle> item;
};

// Registers the empty slot; nothing happens when it is already registered.
void manage_tray_autostart_item(platform::App& app);
// Replaces the handle when the slot is managed.
void set_tray_autostart_item(platform::App& app, AutostartItemHandle item);

// Turns launch at login on or off (when given), stores `autostart`, saves and emits
// `settings-changed`. Errors: "open store failed: ", "toggle autostart failed: ",
// "save store failed: " followed by the cause.
Status apply_autostart(platform::App& app, std::optional<bool> autostart);

// The argument of `apply_settings`: missing or null is absent, a boolean is taken, anything
// else fails with the argument error text.
Result<std::optional<bool>> read_apply_settings_args(const Json& args);
// Command `apply_settings` (asynchronous in the dispatcher): reply null or the error text.
Result<Json> apply_settings(platform::App& app, const Json& args);

}  // namespace velk::commands

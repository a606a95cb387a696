/*
 * Reads and changes the persisted settings, and keeps the autostart service, the stored value and
 * the tray's check mark in step. apply_settings validates the page's arguments and passes the
 * result to apply_autostart, which does the work. The tray item's handle lives in application
 * state behind a mutex: manage_tray_autostart_item creates the slot and must run before
 * set_tray_autostart_item, which otherwise drops the handle.
 */
#include "commands/settings_keys.hpp"

#include "commands/texts.hpp"
#include "platform/json_read.hpp"
#include "platform/page_bridge.hpp"
#include "platform/runtime.hpp"

namespace velk::commands {

Result<std::shared_ptr<platform::SettingsStore>> open_settings_store(platform::App& app) {
    return app.settings_store(settings_file_name);
}

// The value is set first and then saved; a failed save is reported but does not take the set back.
Status store_setting(platform::App& app, std::string_view key, Json value) {
    auto store = open_settings_store(app);
    if (!store) return fail(std::string(open_store_failed) + store.error());
    (*store)->set(std::string(key), std::move(value));
    if (auto saved = (*store)->save(); !saved) return fail(std::string(save_store_failed) + saved.error());
    return {};
}

// Only a stored boolean false gives false. An unopenable store, a missing key or a value of
// another type all count as true.
bool keep_logged_in(platform::App& app) {
    auto store = open_settings_store(app);
    if (!store) return true;
    auto value = (*store)->get("keepLoggedIn");
    if (value && value->is_boolean()) return value->get<bool>();
    return true;
}

void manage_tray_autostart_item(platform::App& app) {
    app.manage(TrayAutostartItem{});
}

void set_tray_autostart_item(platform::App& app, AutostartItemHandle item) {
    auto* slot = app.state<TrayAutostartItem>();
    if (!slot) return;
    std::lock_guard lock(*slot->mutex);
    slot->item = std::move(item);
}

// The service is switched first, so a refused toggle leaves the setting and the tray untouched.
// Without a value, the store is still saved and the event still sent.
Status apply_autostart(platform::App& app, std::optional<bool> autostart) {
    auto store = open_settings_store(app);
    if (!store) return fail(std::string(open_store_failed) + store.error());
    if (autostart) {
        const bool on = *autostart;
        // Asked even when already in that state: the service's own entry may have been removed.
        auto toggled = on ? app.autostart_enable() : app.autostart_disable();
        if (!toggled) return fail(std::string(toggle_autostart_failed) + toggled.error());
        (*store)->set("autostart", on);
        // The handle is copied out so that the lock is released before work is handed to the main
        // thread.
        std::optional<AutostartItemHandle> item;
        if (auto* slot = app.state<TrayAutostartItem>()) {
            std::lock_guard lock(*slot->mutex);
            item = slot->item;
        }
        if (item) {
            // `app` is captured by reference and must outlive this task; the handle and the state
            // are copies. The tray is looked up by id when the task runs, and a missing one is
            // ignored.
            runtime::run_on_main([&app, item = *item, on] {
                if (auto tray = app.tray_by_id(item.tray_id)) (void)tray->set_item_checked(item.item_id, on);
            });
        }
    }
    if (auto saved = (*store)->save(); !saved) return fail(std::string(save_store_failed) + saved.error());
    (void)app.emit("settings-changed", nullptr);
    return {};
}

// The outer Result reports a wrong type; the inner optional is empty when the argument is absent
// or null. So {"autostart":null} changes nothing, while {"autostart":"yes"} is an error.
Result<std::optional<bool>> read_apply_settings_args(const Json& args) {
    if (!args.is_object()) return std::optional<bool>{};
    auto it = args.find("autostart");
    if (it == args.end() || it->is_null()) return std::optional<bool>{};
    if (it->is_boolean()) return std::optional<bool>(it->get<bool>());
    // The same wording as every other argument's type mismatch.
    auto doc = json::Document::parse(it->dump());
    const std::string cause =
        doc ? json::invalid_type(doc->root(), "a boolean") : std::string(invalid_type_text);
    return fail(platform::bridge::argument_error("apply_settings", "autostart", cause));
}

Result<Json> apply_settings(platform::App& app, const Json& args) {
    auto autostart = read_apply_settings_args(args);
    if (!autostart) return fail(autostart.error());
    if (auto applied = apply_autostart(app, *autostart); !applied) return fail(applied.error());
    return Json(nullptr);
}

}  // namespace velk::commands

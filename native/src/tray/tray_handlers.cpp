/*
 * Turns a menu item id or an icon event into one action on the app. Plain ids lead straight to a
 * window, the log out, the action log, launch at login or the app's exit, while ids that start
 * with "pet:" carry the pet to switch to. Slow work, the refresh of the pet list, is spawned as a
 * task of its own. The ids must match the ones build_tray_menu gives its items, since the string
 * is the only link between the two.
 */
#include "tray/tray_handlers.hpp"

#include <cstdio>

#include "commands/settings_keys.hpp"
#include "main/action_log.hpp"
#include "main/windows.hpp"
#include "pets/logout.hpp"
#include "pets/refresh.hpp"
#include "pets/switch_pet.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "tray/texts.hpp"
#include "tray/tray_menu.hpp"

namespace velk::tray {
namespace {

// A label with no window is passed over in silence, and so is a failed show or focus.
void show_and_focus(platform::App& app, std::string_view label) {
    auto window = app.window(label);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
}

// Expects an id that starts with "pet:", as the caller has checked: "pet:42" loses its first four
// characters and "42" is parsed.
void choose_pet(platform::App& app, const std::string& id) {
    const auto pet_id = parse_pet_item_id(std::string_view(id).substr(4));
    if (!pet_id) {
        log::error_line(std::string(bad_pet_item_line) + id);
        return;
    }
    auto switched = pets::switch_current_pet(app, *pet_id);
    if (!switched) {
        log::error_line(std::string(switch_failed_line) + switched.error());
        // After a failed switch the menu is built again from the pet state, so its check mark
        // shows the pet that is really current.
        rebuild_tray_menu(app);
        return;
    }
    // A switch that went ahead has rebuilt the menu; otherwise the check marks come again from
    // the pet state here.
    if (!*switched) rebuild_tray_menu(app);
}

void toggle_autostart(platform::App& app) {
    const auto enabled = app.autostart_is_enabled();
    // A state that cannot be read counts as off, so the click then tries to turn launch at login
    // on.
    const bool on = enabled && *enabled;
    (void)commands::apply_autostart(app, !on);
}

void reveal_action_log(platform::App& app) {
    const auto path = app::action_log_path(app);
    if (!path) return;
    (void)app.reveal_in_folder(*path);
}

}  // namespace

std::optional<std::int64_t> parse_pet_item_id(std::string_view text) {
    return text::parse_decimal<std::int64_t>(text);
}

void on_tray_menu_event(platform::App& app, const std::string& id) {
    if (id.starts_with("pet:")) {
        choose_pet(app, id);
    } else if (id == "quit") {
        app.exit(0);
    } else if (id == "login") {
        show_and_focus(app, "login");
    } else if (id == "logout") {
        pets::logout(app);
    } else if (id == "open_log") {
        reveal_action_log(app);
    } else if (id == "settings") {
        show_and_focus(app, "settings");
    } else if (id == "show_hide") {
        app::toggle_pet_window(app);
    } else if (id == "autostart") {
        toggle_autostart(app);
    } else if (id == "refresh_pets") {
        runtime::spawn("tray_refresh_task", tray_refresh_task(app));
    }
}

void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event) {
    // The press and the release arrive as separate states; acting on the release alone makes one
    // click toggle the window once rather than twice.
    if (event.kind == platform::TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
        event.state == platform::MouseButtonState::Up)
        app::toggle_pet_window(app);
}

boost::asio::awaitable<void> tray_refresh_task(platform::App& app) {
    auto refreshed = co_await pets::refresh_pet_list(app);
    if (!refreshed) log::error_line(std::string(refresh_failed_line) + refreshed.error());
}

}  // namespace velk::tray

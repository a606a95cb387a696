/*
 * Builds the tray menu as a plain value and then hands it to the tray icon in one piece. Nothing
 * is patched in place: a caller whose change affects the menu asks for a rebuild, which moves to
 * the main thread, reads the state afresh and replaces the whole menu, then the tooltip. Labels
 * are chosen on each build, so a changed language shows up with the next one.
 */
#include "tray/tray_menu.hpp"

#include <cctype>
#include <iostream>

#include "auth/credential.hpp"
#include "commands/settings_keys.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace velk::tray {
namespace {

using platform::Menu;
using platform::MenuItem;

MenuItem item(std::string id, std::string text) {
    MenuItem out;
    out.kind = MenuItem::Kind::Plain;
    out.id = std::move(id);
    out.text = std::move(text);
    return out;
}

MenuItem check_item(std::string id, std::string text, bool checked) {
    MenuItem out = item(std::move(id), std::move(text));
    out.kind = MenuItem::Kind::Check;
    out.checked = checked;
    return out;
}

MenuItem separator() {
    MenuItem out;
    out.kind = MenuItem::Kind::Separator;
    return out;
}

// Compares two letters without regard to case: "zh-CN" and "ZH" give true, "en-US" and the
// one-letter "z" give false. Empty entries are skipped, and a list with nothing else in it gives
// false.
bool system_prefers_chinese(platform::App& app) {
    for (const auto& name : app.preferred_languages()) {
        if (name.empty()) continue;
        // Only the first preferred language counts.
        if (name.size() < 2) return false;
        // The cast matters because std::tolower is undefined for a negative char, which a byte
        // above 127 can be.
        return std::tolower(static_cast<unsigned char>(name[0])) == 'z' &&
               std::tolower(static_cast<unsigned char>(name[1])) == 'h';
    }
    return false;
}

}  // namespace

// A store that does not open, a missing key, a value that is not a string and an unknown string
// all fall through to the system language.
TrayLabels tray_labels(platform::App& app) {
    if (auto store = commands::open_settings_store(app)) {
        if (auto locale = (*store)->get("locale"); locale && locale->is_string()) {
            const auto& text = locale->get_ref<const std::string&>();
            if (text == "zh") return chinese_tray_labels();
            if (text == "en") return english_tray_labels();
        }
    }
    return system_prefers_chinese(app) ? chinese_tray_labels() : english_tray_labels();
}

// Works on trimmed texts, so a nickname of spaces counts as missing. With nickname "Bo" and name
// "Rex" both are shown; with "Bo" and "Bo " the trimmed texts are equal and "Bo" appears once.
// With neither, the text is made from the id.
std::string pet_display_name(const pets::PetItem& pet) {
    const auto nick = std::string(text::trim_unicode_space(pet.nickName));
    const auto name = std::string(text::trim_unicode_space(pet.name));
    if (!nick.empty() && !name.empty() && nick != name) return nick_and_name_text(nick, name);
    if (!nick.empty()) return nick;
    if (!name.empty()) return name;
    return unnamed_pet_text(pet.id);
}

Result<Menu> build_tray_menu(platform::App& app) {
    const auto labels = tray_labels(app);
    const bool signed_in = auth::load_credential().has_value();
    const auto snapshot = pets::pets_snapshot(app);
    // An error while reading the state shows the item unchecked instead of failing the build.
    const bool autostart_on = app.autostart_is_enabled().value_or(false);

    auto autostart = check_item("autostart", labels.autostart, autostart_on);
    // Registers the item by tray id and item id, so it must run before the item is moved into the
    // menu below.
    commands::set_tray_autostart_item(app, {std::string(tray_id), autostart.id});

    Menu menu;
    menu.items.push_back(item("show_hide", labels.show_hide));
    menu.items.push_back(separator());
    if (!signed_in) {
        menu.items.push_back(item("login", labels.login));
    } else {
        // Without pets there is no submenu to hold the refresh item, so it goes on the top level;
        // otherwise it closes the submenu.
        if (snapshot.pets.empty()) {
            menu.items.push_back(item("refresh_pets", labels.refresh_pets));
        } else {
            MenuItem submenu = item("current_pet", labels.current_pet);
            submenu.kind = MenuItem::Kind::Submenu;
            for (const auto& pet : snapshot.pets) {
                // The decimal id after "pet:" is what parse_pet_item_id reads back on a click. The
                // check mark comes from the same snapshot as the list, so the two agree.
                submenu.children.push_back(check_item("pet:" + std::to_string(pet.id), pet_display_name(pet),
                                                      snapshot.currentPetId == pet.id));
            }
            submenu.children.push_back(separator());
            submenu.children.push_back(item("refresh_pets", labels.refresh_pets));
            menu.items.push_back(std::move(submenu));
        }
        menu.items.push_back(item("logout", labels.logout));
    }
    menu.items.push_back(separator());
    menu.items.push_back(std::move(autostart));
    menu.items.push_back(item("settings", labels.settings));
    menu.items.push_back(item("open_log", std::string(open_log_label)));
    menu.items.push_back(separator());
    menu.items.push_back(item("quit", labels.quit));
    return menu;
}

void rebuild_tray_menu_task(platform::App& app) {
    auto tray = app.tray_by_id(tray_id);
    // With no tray icon under this id there is nothing to update, and the menu is not built.
    if (!tray) return;
    auto menu = build_tray_menu(app);
    if (!menu) {
        log::error_line(std::string(menu_build_failed_line) + menu.error());
        return;
    }
    if (auto set = tray->set_menu(std::move(*menu)); !set)
        log::error_line(std::string(menu_set_failed_line) + set.error());
    (void)tray->set_tooltip(tray_labels(app).tooltip);
}

void rebuild_tray_menu(platform::App& app) {
    // The lambda holds the app by reference and may run after this function has returned, so the
    // app must outlive the queued call.
    runtime::run_on_main([&app] { rebuild_tray_menu_task(app); });
}

}  // namespace velk::tray

// velk-account-tray: signs a demo account in (through the desktop's credential store), puts the
// program's tray menu on the desktop and carries out sign-out, launch at login and quit from it.
// One "ACCOUNT <json>" line on standard output for everything a check waits for.
//
//   velk-account-tray [zh|en]    the locale written to settings.json before the menu is built

#include <unistd.h>

#include <iostream>
#include <mutex>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "commands/settings_keys.hpp"
#include "config/app_config.hpp"
#include "pets/logout.hpp"
#include "pets/pet_state.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "tray/tray_menu.hpp"

namespace velk::account_tray {
namespace {

void print(const Json& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << "ACCOUNT " << line.dump() << std::endl;
}

void on_menu(platform::App& app, const std::string& id) {
    print(Json{{"menu", id}, {"onMainThread", runtime::on_main_thread()}});
    if (id == "logout") {
        pets::logout(app);
        print(Json{{"loggedOut", !auth::load_credential().has_value()}});
    } else if (id == "autostart") {
        const bool on = !app.autostart_is_enabled().value_or(false);
        auto applied = commands::apply_autostart(app, on);
        print(Json{{"autostart", on}, {"ok", applied.has_value()}});
    } else if (id == "quit") {
        app.exit(0);
    }
}

Status setup(platform::App& app, const std::string& locale) {
    auto store = commands::open_settings_store(app);
    if (!store) return fail(store.error());
    (*store)->set("locale", locale);
    if (auto saved = (*store)->save(); !saved) return saved;

    if (auto saved = auth::save_credential({"tivro-pc", "demo-token", 1001, "Demo", "", 7}); !saved)
        return saved;
    pets::update_pets_state(app, [](pets::PetsState& state) {
        state.pets = {{7, "Cat", " Mimi ", "", 1}, {8, "my_dog", "", "", 0}};
        state.currentPetId = 7;
    });

    commands::manage_tray_autostart_item(app);
    auto menu = tray::build_tray_menu(app);
    if (!menu) return fail(menu.error());
    platform::TrayIconSpec spec;
    spec.id = std::string(tray::tray_id);
    spec.icon = app.default_icon();
    spec.tooltip = tray::tray_labels(app).tooltip;
    spec.menu = std::move(*menu);
    spec.on_menu_event = on_menu;
    spec.on_icon_event = [](platform::App&, const platform::TrayIconEvent&) {};
    if (auto created = app.create_tray(std::move(spec)); !created) return created;
    print(Json{{"ready", "tray"}, {"pid", static_cast<long>(getpid())}});
    return {};
}

}  // namespace
}  // namespace velk::account_tray

int main(int argc, char** argv) {
    using namespace velk;
    const std::string locale = argc > 1 ? argv[1] : "zh";
    // The revocation after a sign-out goes to a closed local port: it fails at once, as it would
    // with the service unreachable, and the local sign-out is complete regardless.
    process::change_settings([](process::Settings& settings) {
        settings.env = "dev";
        settings.dev_api_base = "http://127.0.0.1:9";
    });

    platform::RunOptions options;
    options.config = config::build_app_context({});
    options.config.windows.clear();
    options.setup = [locale](platform::App& app) { return account_tray::setup(app, locale); };
    const int code = platform::run(std::move(options));
    std::cerr << "[account-tray] exit " << code << "\n";
    return code;
}

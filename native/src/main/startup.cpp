#include "main/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "auth/revoke.hpp"
#include "commands/settings_keys.hpp"
#include "config/app_config.hpp"
#include "config/pages.hpp"
#include "main/dispatch.hpp"
#include "main/texts.hpp"
#include "main/windows.hpp"
#include "pets/pet_state.hpp"
#include "pets/refresh.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/startup_stamps.hpp"
#include "tray/tray_handlers.hpp"
#include "tray/tray_menu.hpp"
#include "ws/channel.hpp"

namespace velk::app {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view message) {
    log::error_line(message);
    std::abort();
}

// A stored credential with keeping the sign-in off: the start is a signed-out one.
void forget_credential(platform::App& app, auth::StoredCredential credential) {
    log::error_line(credential_not_kept_line);
    std::string env = auth::service_env();
    auth::delete_credential();
    runtime::spawn("revoke_token_task", auth::revoke_token_task(std::move(env), std::move(credential)));
    show_login_window(app);
    // The menu was built while the credential was still stored; without this the tray would
    // offer sign-out and no sign-in until some later rebuild.
    tray::rebuild_tray_menu(app);
}

void resume_session(platform::App& app, const auth::StoredCredential& credential) {
    if (credential.petId) {
        const std::int64_t pet_id = *credential.petId;
        pets::update_pets_state(app, [pet_id](pets::PetsState& state) { state.currentPetId = pet_id; });
        ws::start_ws(app, auth::service_env(), pet_id);
    }
    runtime::spawn("startup_pet_refresh", pets::startup_pet_refresh(app));
}

struct ContextThread {
    platform::AppConfig* out;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextThread*>(data);
    *job->out = config::build_app_context(config::embedded_pages());
    return nullptr;
}

// Built on a thread of its own with a large stack, as the toolkit's context needs.
platform::AppConfig build_context_on_big_stack() {
    platform::AppConfig config;
    ContextThread job{&config};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int error = pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (error != 0) fatal(std::string(context_thread_failed) + std::strerror(error));
    pthread_join(thread, nullptr);
    return config;
}

}  // namespace

Status create_tray_icon(platform::App& app) {
    auto menu = tray::build_tray_menu(app);
    if (!menu) return fail(menu.error());
    const auto labels = tray::tray_labels(app);
    const platform::Icon& icon = app.default_icon();
    if (icon.width == 0 || icon.height == 0 || icon.rgba.empty()) fatal(no_tray_icon_text);
    platform::TrayIconSpec spec;
    spec.id = std::string(tray::tray_id);
    spec.icon = icon;
    spec.tooltip = labels.tooltip;
    spec.menu = std::move(*menu);
    spec.menu_on_left_click = false;
    spec.on_menu_event = tray::on_tray_menu_event;
    spec.on_icon_event = tray::on_tray_icon_event;
    return app.create_tray(std::move(spec));
}

Status setup_app(platform::App& app) {
    if (!auth::load_credential()) show_login_window(app);
    commands::manage_tray_autostart_item(app);
    if (auto created = create_tray_icon(app); !created) return created;

    if (auto credential = auth::load_credential(); !credential) {
        show_login_window(app);
    } else if (commands::keep_logged_in(app)) {
        resume_session(app, *credential);
    } else {
        forget_credential(app, std::move(*credential));
    }

    if (auto settings = app.window("settings")) settings->on_window_event(on_settings_window_event);
    if (auto login = app.window("login")) login->on_window_event(on_login_window_event);
    // A closed pet window could not come back from the tray or a second launch: hide it instead.
    if (auto pet = app.window("pet")) pet->on_window_event(on_pet_window_event);
    return {};
}

platform::RunOptions app_run_options() {
    platform::RunOptions options;
    options.config = build_context_on_big_stack();
    options.on_command = invoke_dispatch;
    options.setup = setup_app;
    options.on_second_instance = [](platform::App& app, const platform::SecondLaunch& launch) {
        on_second_instance(app, launch.args, launch.cwd);
    };
    return options;
}

int run_app() {
    platform::stamps::stamp("main");
    auto options = app_run_options();
    platform::stamps::stamp("application context built");
    // PetStore is registered before the loop runs: the toolkit creates the App inside run(), so
    // the set-up step registers it first thing, before anything else can look for it.
    auto setup = std::move(options.setup);
    options.setup = [setup = std::move(setup)](platform::App& app) {
        app.manage(pets::PetStore{});
        return setup(app);
    };
    return platform::run(std::move(options));
}

}  // namespace velk::app

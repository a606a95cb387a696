#include "main/windows.hpp"

#include "auth/credential.hpp"
#include "platform/runtime.hpp"

namespace velk::app {
namespace {

void hide_on_close(platform::Window& window, const platform::WindowEvent& event,
                   platform::CloseRequest& close) {
    if (event.kind != platform::WindowEventKind::CloseRequested) return;
    close.refuse();
    (void)window.hide();
}

}  // namespace

void show_login_window(platform::App& app) {
    // Window operations belong to the main thread; from elsewhere they are queued in order and
    // the event below goes out at once.
    runtime::run_on_main([&app] {
        if (auto pet = app.window("pet")) (void)pet->hide();
        if (auto login = app.window("login")) {
            (void)login->show();
            (void)login->set_focus();
            (void)login->unminimize();
        }
    });
    (void)app.emit("pet-show-login", nullptr);
}

void toggle_pet_window(platform::App& app) {
    if (!auth::load_credential()) {
        show_login_window(app);
        return;
    }
    runtime::run_on_main([&app] {
        auto pet = app.window("pet");
        if (!pet) return;
        auto visible = pet->is_visible();
        if (visible && *visible) {
            (void)pet->hide();
            return;
        }
        (void)pet->show();
        (void)pet->set_focus();
    });
}

void on_second_instance(platform::App& app, const std::vector<std::string>&, const std::string&) {
    if (!auth::load_credential()) {
        show_login_window(app);
        return;
    }
    runtime::run_on_main([&app] {
        if (auto pet = app.window("pet")) {
            (void)pet->show();
            (void)pet->unminimize();
            (void)pet->set_focus();
        }
    });
}

void on_settings_window_event(platform::Window& window, const platform::WindowEvent& event,
                              platform::CloseRequest& close) {
    hide_on_close(window, event, close);
}

// Closing the pet window must not destroy it: the tray's show/hide and a second launch need it
// for the rest of the run, so it is hidden like the settings window.
void on_pet_window_event(platform::Window& window, const platform::WindowEvent& event,
                         platform::CloseRequest& close) {
    hide_on_close(window, event, close);
}

void on_login_window_event(platform::Window& window, const platform::WindowEvent& event,
                           platform::CloseRequest& close) {
    if (event.kind != platform::WindowEventKind::CloseRequested) return;
    if (!auth::load_credential()) {
        window.app().exit(0);  // the close goes ahead and the program ends
        return;
    }
    close.refuse();
    (void)window.hide();
}

}  // namespace velk::app

#pragma once

// The native side's window routines. Window operations are best effort and run on the main
// thread (queued when called from elsewhere); events are emitted from the calling thread.

#include <string>
#include <vector>

#include "platform/app.hpp"

namespace velk::app {

// Hides `pet`, brings `login` forward (show, focus, unminimize) and emits `pet-show-login`.
void show_login_window(platform::App& app);
// Tray: signed out brings the sign-in forward; else hides a visible `pet`, or shows and focuses it.
void toggle_pet_window(platform::App& app);
// A later launch of the program: the running one shows its pet, or the sign-in when signed out.
void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Close handlers. `settings` and `pet` refuse a close and hide; `login` ends the program with
// exit code 0 while signed out, else refuses and hides.
void on_settings_window_event(platform::Window& window, const platform::WindowEvent& event,
                              platform::CloseRequest& close);
void on_pet_window_event(platform::Window& window, const platform::WindowEvent& event,
                         platform::CloseRequest& close);
void on_login_window_event(platform::Window& window, const platform::WindowEvent& event,
                           platform::CloseRequest& close);

}  // namespace velk::app

#pragma once

// Where the process begins: the toolkit gets the configuration, the command handler and the
// set-up step, which decides what the user sees first and creates the tray icon.

#include <optional>
#include <string>

#include "platform/app.hpp"

namespace velk::app {

// Builds the application context (on a thread with an 8 MiB stack), registers the empty
// PetStore, hands everything to the toolkit and runs its event loop; gives the exit code.
int run_app();

// The set-up step: the toolkit runs it once on the main thread after the windows exist.
Status setup_app(platform::App& app);

// The tray icon as the set-up step creates it: the default window icon, the menu in the chosen
// language and the tray's handlers. Without a default icon the process aborts.
Status create_tray_icon(platform::App& app);

// The options run_app hands to the toolkit, the context built on its own 8 MiB thread (a
// failure to start that thread aborts the process).
platform::RunOptions app_run_options();

}  // namespace velk::app

#pragma once

// Start-up pieces the test host tools share (probe host, stage host, the tray host's desktop
// probe): a page packed as the embedded pages are, the "TAG <json>" lines the rig reads on
// standard output, and POSIX signals handled on the GLib main loop.

#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velk::host {

// The text Brotli-compressed, as the embedded pages are stored.
std::string brotli_pack(std::string_view text);

// One "TAG <json>" line on standard output, flushed; lines of two threads never mix.
void print_line(std::string_view tag, std::string_view json);

// Runs `action` on the main loop each time `signal` arrives.
void on_signal(int signal, platform::App& app, void (*action)(platform::App& app));
// SIGTERM ends the event loop with exit code 0.
void exit_on_sigterm(platform::App& app);

}  // namespace velk::host

/*
 * Packs text for the page lookup, writes the tagged output lines and turns POSIX signals into
 * calls on the GLib main loop. GLib dispatches its signal sources from the loop, so the actions
 * run as ordinary code and not inside a signal handler; nothing happens until the loop runs. GLib
 * keeps raw pointers to the app and to the stored actions, so the app has to outlive the loop that
 * dispatches them.
 */
#include "host_support.hpp"

#include <brotli/encode.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>

namespace velk::host {
namespace {

// A GLib callback gets a single data pointer, so the app and the action travel together in one
// entry.
struct SignalAction {
    platform::App* app;
    void (*action)(platform::App&);
};

// The actions live as long as the process: GLib holds pointers to them.
std::deque<SignalAction>& SIGNAL_ACTIONS() {
    // A deque leaves its elements in place when it grows at the end. In a vector, a second
    // on_signal() could move the first entry and leave GLib with a dangling pointer.
    static std::deque<SignalAction> actions;
    return actions;
}

}  // namespace

std::string brotli_pack(std::string_view text) {
    // Allocates the largest size the encoder may need. `size` goes in as that capacity and comes
    // back as the number of bytes written, to which the string is then cut.
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

void print_line(std::string_view tag, std::string_view json) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << tag << " " << json << std::endl;
}

void on_signal(int signal, platform::App& app, void (*action)(platform::App& app)) {
    auto& entry = SIGNAL_ACTIONS().emplace_back(SignalAction{&app, action});
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
            auto& entry = *static_cast<SignalAction*>(data);
            entry.action(*entry.app);
            // Keeps the source installed, so the action runs again on the next signal;
            // exit_on_sigterm() removes its source after the first one.
            return G_SOURCE_CONTINUE;
        },
        &entry);
}

void exit_on_sigterm(platform::App& app) {
    g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
            static_cast<platform::App*>(data)->exit(0);
            return G_SOURCE_REMOVE;
        },
        &app);
}

}  // namespace velk::host

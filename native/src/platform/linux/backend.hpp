#pragma once

// What the GTK desktop backend keeps for the one application of the process. Only files of
// platform/linux include this header; everything else sees platform/app.hpp.
//
// Threads: the GTK objects in here are touched on the main thread only. Other threads look
// windows up through the atomics of WindowSlot and hand every operation to run_on_main.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace velk::platform {

namespace linux_desktop {

// One window of the table with its web view.
struct WindowSlot {
    App* app = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;  // null once the window is gone
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    WindowEventHandler handler;  // main thread only
    std::atomic<bool> alive{true};
    std::atomic<bool> visible{false};
    std::atomic<bool> focused{false};
    bool ignore_cursor = false;  // re-applied at every map: a new surface starts taking input
    // The last press of a mouse button on the view. The page asks for a drag after an IPC round
    // trip, by which time the button may be up again; the move starts only for a press still held.
    struct Press {
        guint button = 0;
        guint32 time = 0;
        double root_x = 0, root_y = 0;
        bool held = false;
    } press;
    // Where the window was when it was hidden, so that a show puts it back there instead of
    // leaving it to be placed afresh: the root position, or a layer surface's margins.
    struct Place {
        bool kept = false;
        int x = 0, y = 0;
    } place;
    // On a Wayland compositor with layer-shell a window that stays above others is a layer
    // surface, placed by its margins from the output's top left corner. Such a surface cannot
    // ask the compositor for a move, so a drag moves it by its margins to follow the pointer.
    bool layer_surface = false;
    // Until a drag moves it, or a show puts it back where it was hidden, the program places the
    // layer surface itself (the compositor places none): in the middle of its output for whatever
    // size the page gives it. From then on it keeps its margins, as far as a new size fits there.
    bool keeps_layer_place = false;
    struct LayerDrag {
        bool active = false;
        double press_x = 0, press_y = 0;    // the pressed point in the surface
        int start_left = 0, start_top = 0;  // the margins when pressed
        double x = 0, y = 0;                // the pointer in the surface, when `moved`
        int base_left = 0, base_top = 0;    // the margins on screen when that pointer came
        int shown_left = 0, shown_top = 0;  // the margins on screen by the last frame
        bool moved = false;
        bool surface_remade = false;  // the surface went to another output while dragged
        guint frame_callback = 0;     // the running frame callback, 0 when none
    } layer_drag;
    guint x11_move_callback = 0;  // watching a window manager's move for its end, 0 when not
};

}  // namespace linux_desktop

struct App::Backend {
    AppConfig config;
    CommandHandler on_command;
    std::function<void(App&, const SecondLaunch&)> on_second_instance;
    std::function<Status(App&)> setup;

    GtkApplication* application = nullptr;  // main thread
    bool started = false;                   // the windows exist and the set-up step ran
    bool has_session_bus = false;
    int exit_code = 0;
    bool told_no_keep_above = false;  // said once on standard error (main thread)

    // Created in the table's order before the set-up step (and before any task can look them up);
    // never removed, only marked gone.
    std::vector<std::unique_ptr<linux_desktop::WindowSlot>> windows;

    // Decompressed pages by path, filled on first request (main thread).
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> pages;

    // Run on the main thread after the event loop has stopped, before the windows go.
    std::vector<std::function<void()>> on_shutdown;

    // ---- Tray, credential store and desktop services (the other desktop files) ----------------
    // Their own state lives in a type they define in their files; created on first use there.
    struct Services;
    std::shared_ptr<Services> services;
    // ---- end of that section -------------------------------------------------------------------
};

namespace linux_desktop {

// The slot of a live window, or null (any thread).
WindowSlot* find_slot(App& app, std::string_view label);
// The slot of the window that shows `view`, or null (main thread).
WindowSlot* slot_of_view(App& app, WebKitWebView* view);

// Builds the windows of the configuration, in its order (main thread, once).
void create_windows(App& app);
// Destroys what is left at the end of the event loop (main thread).
void destroy_windows(App& app);

// Registers the pages' URI scheme on the default web context (main thread, once).
void register_scheme(App& app);

// Gives the web processes launched from now on a session bus that only lets them talk to the
// desktop portal and GLib's proxy auto-configuration (main thread, before the first web view;
// the program's own bus connection must be open already). Without xdg-dbus-proxy they see the
// real bus, and the program says so on standard error.
void start_web_bus(const std::string& identifier);
// Stops that bus and gives the environment back its own address (main thread, after the windows).
void stop_web_bus();
// A launch context giving what the program starts itself the program's own session bus, or null
// when the environment holds it already (any thread; the caller unrefs it).
GAppLaunchContext* own_launch_context();

// Evaluates `script` in the view of every live window, or of the one with `label` (main thread).
void evaluate_in_views(App& app, const std::string& script, std::string_view label = {});

// Marks the main loop's thread; run_on_main queues until then.
void set_main_thread();
// Queues fn on the main loop behind everything queued before, also when called on the main thread.
void post_to_main(std::function<void()> fn);

}  // namespace linux_desktop

}  // namespace velk::platform

#pragma once

// The in-process test backend: no display, no bus. It records what the program does to windows,
// events, the tray and the stores, and lets a test fire what a user or the desktop would.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace velk::platform::testing {

struct WindowState {
    WindowConfig config;
    bool exists = true;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool always_on_top = false;
    bool ignore_cursor = false;
    double width = 0, height = 0;
    WindowEventHandler handler;
};

struct RecordedEvent {
    std::string name;
    Json payload;
    std::size_t after_operations = 0;  // how many operations were recorded before it
};

struct TrayState {
    TrayIconSpec spec;        // as created; its menu and tooltip follow later changes
    std::vector<Menu> menus;  // every menu set, the first at creation
    std::vector<std::string> tooltips;
};

// Everything the test backend records and is told; each reset starts from a fresh one.
struct DesktopState {
    std::filesystem::path root;  // folders live below it
    std::map<std::string, WindowState> windows;
    std::vector<std::string> window_order;
    std::vector<std::string> operations;  // "pet.hide", "login.show", "tray.set_menu", ...
    std::vector<RecordedEvent> events;
    std::map<std::string, TrayState> trays;
    std::optional<std::string> fail_tray_create;
    std::optional<std::string> fail_tray_set_menu;

    // credential store
    std::map<std::string, std::string> secrets;  // "service\nuser" -> secret
    std::optional<std::string> fail_secret_setup, fail_secret_read, fail_secret_write, fail_secret_remove;
    int secret_setup_calls = 0;

    // launch at login
    bool autostart = false;
    std::optional<std::string> fail_autostart;
    std::optional<std::string> fail_autostart_query;  // only is_enabled() fails with this text

    // folders
    std::optional<std::string> fail_log_dir;  // log_dir() fails with this text

    std::vector<std::string> opened_urls;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> languages{"en-US"};
    std::optional<int> exit_code;

    AppConfig config;
    CommandHandler on_command;
    std::function<void(App&, const SecondLaunch&)> on_second_instance;
};

// The one desktop of the process; its mutex guards all of the state.
struct Desktop : DesktopState {
    std::mutex mutex;
};

// Resets the backend to a fresh desktop whose folders live under a new temporary root, with the
// windows of `config` created (hidden or shown as the table says). The calling thread becomes
// the main thread. Returns the application handle, alive until the next reset.
App& reset(AppConfig config = {});
App& app();
Desktop& desktop();
// Removes the folders of the last reset (the test programs' main calls it before exiting).
void remove_root();

// Runs what other threads queued for the main thread (call on the main thread).
std::size_t drain_main();
// Waits until the main queue is non-empty or the limit passes, then drains; returns items run.
std::size_t pump_main(std::chrono::milliseconds limit = std::chrono::milliseconds(200));

// Snapshots, taken under the desktop's mutex.
std::vector<std::string> operations();
std::vector<RecordedEvent> events();
std::vector<std::string> event_names();
void clear_records();
WindowState window_state(const std::string& label);

// Things a user or the desktop does.
bool request_close(const std::string& label);  // true when the handler refused the close
void focus_changed(const std::string& label, bool focused);
void click_tray_menu(const std::string& tray_id, const std::string& item_id);
void click_tray_icon(const std::string& tray_id, const TrayIconEvent& event);
void second_launch(const SecondLaunch& launch);
// A page's command, as the desktop backend would hand it over; returns the reply once it comes.
Result<InvokeReply> invoke(const std::string& command, std::variant<Json, Bytes> args,
                           const std::string& window_label = "pet",
                           std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace velk::platform::testing

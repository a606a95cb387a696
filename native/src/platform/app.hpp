#pragma once

// What the program needs of the desktop: windows, events, the tray, stores, folders and the
// services registered at start-up. One header states it; the backend is chosen when linking
// (platform/linux for the desktop, platform/testing for the tests).

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace velk::platform {

class App;
class SettingsStore;

// ---- Windows -------------------------------------------------------------------------------

struct WindowConfig {
    std::string label;
    std::string title;
    double width = 0, height = 0;  // logical pixels
    bool visible = true;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool focus = true;
    std::string url = "index.html";
};

enum class WindowEventKind { CloseRequested, Focused };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    bool focused = false;  // for Focused
};

// A close request is refused by calling refuse() on it.
struct CloseRequest {
    bool refused = false;
    void refuse() { refused = true; }
};

// What every backend answers for a label or an id it has no window or tray icon for.
inline std::string window_not_found_text(std::string_view label) {
    return "window not found: " + std::string(label);
}
inline std::string tray_not_found_text(std::string_view id) {
    return "tray not found: " + std::string(id);
}

class Window;
using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event, CloseRequest& close)>;

// A handle to one of the program's windows; cheap to copy. Errors are texts, and the callers
// treat most window operations as best effort.
class Window {
  public:
    Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    App& app() const { return *app_; }

    Status show();
    Status hide();
    Status close();  // asks to close: the window-event handler may refuse
    Status unminimize();
    Status set_focus();
    Result<bool> is_visible();
    Result<bool> is_focused();
    Status set_always_on_top(bool on);
    Status set_size(double width, double height);  // logical pixels
    Status set_ignore_cursor_events(bool ignore);
    Status start_dragging();
    void on_window_event(WindowEventHandler handler);

  private:
    App* app_;
    std::string label_;
};

// ---- Tray ----------------------------------------------------------------------------------

struct Icon {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct MenuItem {
    enum class Kind { Plain, Check, Submenu, Separator };
    Kind kind = Kind::Plain;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;            // Check items
    std::vector<MenuItem> children;  // Submenu items
};

struct Menu {
    std::vector<MenuItem> items;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Up;
};

struct TrayIconSpec {
    std::string id;
    Icon icon;
    std::string tooltip;
    Menu menu;
    bool menu_on_left_click = false;
    std::function<void(App& app, const std::string& item_id)> on_menu_event;
    std::function<void(App& app, const TrayIconEvent& event)> on_icon_event;
};

// A handle to a tray icon found by its id.
class Tray {
  public:
    Tray(App& app, std::string id) : app_(&app), id_(std::move(id)) {}
    const std::string& id() const { return id_; }
    Status set_menu(Menu menu);
    Status set_tooltip(std::string tooltip);
    // Sets the mark of a check item of the current menu.
    Status set_item_checked(const std::string& item_id, bool checked);

  private:
    App* app_;
    std::string id_;
};

// ---- Commands from the pages -----------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

struct InvokeRequest {
    std::string command;
    std::variant<Json, Bytes> args;  // the page's JSON arguments, or raw bytes
    std::string window_label;
};

using InvokeReply = std::variant<Json, Bytes>;

// Sends the one answer of a request; callable from any thread, once.
using Replier = std::function<void(Result<InvokeReply> reply)>;

// Returns false when the command is not the program's: the backend then answers
// "Command {} not found".
using CommandHandler = std::function<bool(App& app, InvokeRequest request, Replier reply)>;

// ---- Start-up --------------------------------------------------------------------------------

struct EmbeddedAsset {
    std::string_view path;
    std::string_view brotli;  // the stored stream
    std::string_view mime;
    std::string_view sha256_base64;  // scripts only, else empty
};

struct PermissionRequest {
    std::string origin;  // e.g. "velk://localhost"
    std::string window_label;
    std::string operation;  // e.g. "window.show", "opener.open_url"
    std::string url;        // for the opener
};

// The refusal of an operation the configuration does not grant.
inline std::string not_allowed_text(std::string_view operation) {
    return std::string(operation) + " not allowed";
}

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::vector<WindowConfig> windows;
    Icon default_icon;
    std::function<const EmbeddedAsset*(std::string_view path)> find_asset;
    std::function<Status(const PermissionRequest&)> check_permission;
};

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

struct RunOptions {
    AppConfig config;
    CommandHandler on_command;
    std::function<Status(App& app)> setup;
    std::function<void(App& app, const SecondLaunch& launch)> on_second_instance;
};

// Runs the event loop until exit() and returns the exit code. A second launch hands over to the
// running process and returns 0 before any window exists.
int run(RunOptions options);

// ---- The application -------------------------------------------------------------------------

class App {
  public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::optional<Window> window(std::string_view label);
    std::vector<Window> windows();

    // Queues delivery to every window on the main thread; never blocks.
    Status emit(std::string_view event, const Json& payload = nullptr);
    // The same for the one window `label`.
    Status emit_to(std::string_view label, std::string_view event, const Json& payload = nullptr);

    void exit(int code);

    const std::string& version() const;
    const std::string& identifier() const;
    const Icon& default_icon() const;

    // Per-application state by type, alive until the process ends.
    template <class T>
    bool manage(T value) {
        std::lock_guard lock(state_mutex_);
        return managed_.emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value))).second;
    }
    template <class T>
    T* state() {
        std::lock_guard lock(state_mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        return it == managed_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // Folders named after the identifier.
    Result<std::filesystem::path> cache_dir();  // clip cache lives below it
    Result<std::filesystem::path> log_dir();
    Result<std::filesystem::path> config_dir();  // holds settings.json

    // The one in-memory store of a file in config_dir(), shared with the pages.
    Result<std::shared_ptr<SettingsStore>> settings_store(std::string_view file_name);

    Status create_tray(TrayIconSpec spec);
    std::optional<Tray> tray_by_id(std::string_view id);

    // Launch at login for the current user.
    Status autostart_enable();
    Status autostart_disable();
    Result<bool> autostart_is_enabled();

    Status open_url(std::string_view url);
    Status reveal_in_folder(const std::filesystem::path& path);

    // The user's preferred interface languages, most preferred first (e.g. "zh-CN", "en").
    std::vector<std::string> preferred_languages();

    struct Backend;
    Backend& backend() { return *backend_; }

  private:
    std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> managed_;
    std::unique_ptr<Backend> backend_;
};

}  // namespace velk::platform

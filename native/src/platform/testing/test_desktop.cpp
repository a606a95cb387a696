/*
 * Implements the desktop, main-thread and secret-store functions over in-memory state, so that
 * code built on them can be driven and inspected without a window system. One Desktop record holds
 * windows, trays, events, secrets and an ordered log of operations; a separate queue with its own
 * mutex stands for the main thread. reset() must run before app() is used, since it creates the
 * App and makes the calling thread the main one. Handlers are copied under the desktop's lock and
 * called after its release, because they may call back in. Work posted from other threads waits
 * until the main thread drains the queue.
 */
#include "platform/testing/test_desktop.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "platform/page_bridge.hpp"
#include "platform/runtime.hpp"
#include "platform/secrets.hpp"
#include "platform/settings_store.hpp"

namespace velk::platform {

// An App carries no state of its own here, as its methods work on the one Desktop. The type must
// still be complete before the constructor and destructor that create and delete it.
struct App::Backend {};

App::App() : backend_(std::make_unique<Backend>()) {}
App::~App() = default;

}  // namespace velk::platform

namespace velk::platform::testing {
namespace {

// Functions posted from other threads wait in `items`, in order, under the mutex. `main_thread`
// starts as the thread that first touches the queue, until reset() sets it; it is atomic because
// run_on_main() and on_main_thread() read it without the lock.
struct MainQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> items;
    std::atomic<std::thread::id> main_thread{std::this_thread::get_id()};
};

MainQueue& main_queue() {
    static MainQueue value;
    return value;
}

Desktop& the_desktop() {
    static Desktop value;
    return value;
}

// Empty until the first reset(). Each later reset() destroys the previous App, so a reference to
// it must not be kept across one.
std::unique_ptr<App>& the_app() {
    static std::unique_ptr<App> value;
    return value;
}

// The random number keeps the folders of separate runs apart: 42 gives "velk-test-42" in the
// system's temporary folder.
std::filesystem::path fresh_root() {
    std::random_device device;
    auto base = std::filesystem::temp_directory_path() / ("velk-test-" + std::to_string(device()));
    std::filesystem::create_directories(base);
    return base;
}

void record(std::string op) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    d.operations.push_back(std::move(op));
}

// The check, the change and the log entry share one lock, so the log's order is the order in which
// the states changed. A missing or destroyed window fails and logs nothing; otherwise "show" on
// "main" logs "main.show".
Status window_op(const std::string& label, const std::string& what,
                 const std::function<void(WindowState&)>& change) {
    auto& d = the_desktop();
    {
        std::lock_guard lock(d.mutex);
        auto it = d.windows.find(label);
        if (it == d.windows.end() || !it->second.exists) return fail(window_not_found_text(label));
        change(it->second);
        d.operations.push_back(label + "." + what);
    }
    return {};
}

// The line feed keeps the two parts apart, as long as neither contains one: "ab" with "c" and "a"
// with "bc" give different keys.
std::string secret_key(std::string_view service, std::string_view user) {
    return std::string(service) + "\n" + std::string(user);
}

}  // namespace

Desktop& desktop() {
    return the_desktop();
}

// Removal errors are ignored and the path stays set, so a second call merely finds the folder
// gone. Before the first reset() there is no path and nothing is removed.
void remove_root() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    std::error_code ignored;
    if (!d.root.empty()) std::filesystem::remove_all(d.root, ignored);
}

App& app() {
    return *the_app();
}

App& reset(AppConfig config) {
    auto& d = the_desktop();
    {
        std::lock_guard lock(d.mutex);
        // The old folder has to go first, because its path is overwritten below.
        if (!d.root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(d.root, ec);
        }
        // Only the DesktopState part is replaced. The mutex, which is held here and cannot be
        // assigned, stays as it is.
        static_cast<DesktopState&>(d) = DesktopState{};
        d.root = fresh_root();
        for (const auto& w : config.windows) {
            WindowState state;
            state.config = w;
            state.visible = w.visible;
            // A window that starts hidden starts without focus, even when its config asks for it.
            state.focused = w.visible && w.focus;
            state.always_on_top = w.always_on_top;
            state.width = w.width;
            state.height = w.height;
            d.windows[w.label] = state;
            d.window_order.push_back(w.label);
        }
        // Moved last, since the loop above still reads the windows from it.
        d.config = std::move(config);
    }
    {
        auto& q = main_queue();
        std::lock_guard lock(q.mutex);
        // Functions left over from before are dropped without running, as they may refer to the
        // App that is destroyed below.
        q.items.clear();
        q.main_thread = std::this_thread::get_id();
    }
    the_app() = std::make_unique<App>();
    return *the_app();
}

// Runs queued functions on the calling thread until the queue is empty and returns how many ran.
// Each is taken out under the lock but run without it, so other threads can post meanwhile; what
// they add before the queue is found empty runs in the same call and is counted.
std::size_t drain_main() {
    auto& q = main_queue();
    std::size_t count = 0;
    for (;;) {
        std::function<void()> item;
        {
            std::lock_guard lock(q.mutex);
            if (q.items.empty()) return count;
            item = std::move(q.items.front());
            q.items.pop_front();
        }
        item();
        ++count;
    }
}

std::size_t pump_main(std::chrono::milliseconds limit) {
    auto& q = main_queue();
    {
        std::unique_lock lock(q.mutex);
        // The predicate returns at once when items are already queued and ignores spurious
        // wake-ups. After a time-out the drain simply finds nothing and returns 0.
        q.ready.wait_for(lock, limit, [&] { return !q.items.empty(); });
    }
    return drain_main();
}

std::vector<std::string> operations() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    return d.operations;
}

std::vector<RecordedEvent> events() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    return d.events;
}

std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (auto& e : events()) names.push_back(e.name);
    return names;
}

void clear_records() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    d.operations.clear();
    d.events.clear();
}

// Returns a copy, so the caller needs no lock. An unknown label gives a default state with
// `exists` false, and a destroyed window has `exists` false too, so callers need only that one
// test.
WindowState window_state(const std::string& label) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    auto it = d.windows.find(label);
    if (it != d.windows.end()) return it->second;
    WindowState missing;
    missing.exists = false;
    return missing;
}

// Asks the window's handler whether it may close and returns true when the handler refused. False
// means that the window was destroyed now or was not there to begin with.
bool request_close(const std::string& label) {
    WindowEventHandler handler;
    {
        auto& d = the_desktop();
        std::lock_guard lock(d.mutex);
        auto it = d.windows.find(label);
        if (it == d.windows.end() || !it->second.exists) return false;
        handler = it->second.handler;
    }
    CloseRequest close;
    Window window(app(), label);
    if (handler) handler(window, WindowEvent{WindowEventKind::CloseRequested, false}, close);
    if (!close.refused) {
        auto& d = the_desktop();
        std::lock_guard lock(d.mutex);
        // The entry is marked rather than erased: window_order still lists the label, and
        // App::windows() looks it up and skips it by this flag.
        d.windows[label].exists = false;
        d.windows[label].visible = false;
        d.operations.push_back(label + ".destroyed");
    }
    return close.refused;
}

// The new state is stored before the handler runs, so is_focused() called from inside it already
// gives the new value. set_focus(), by contrast, changes the flag without calling the handler.
void focus_changed(const std::string& label, bool focused) {
    WindowEventHandler handler;
    {
        auto& d = the_desktop();
        std::lock_guard lock(d.mutex);
        auto it = d.windows.find(label);
        if (it == d.windows.end()) return;
        it->second.focused = focused;
        handler = it->second.handler;
    }
    // The handler's signature demands a close request; for a focus event its answer is not read.
    CloseRequest unused;
    Window window(app(), label);
    if (handler) handler(window, WindowEvent{WindowEventKind::Focused, focused}, unused);
}

namespace {
// One of a tray's handlers, called outside the desktop's lock so that it may use the desktop.
template <class Handler, class Event>
void call_tray_handler(const std::string& tray_id, Handler TrayIconSpec::*handler, const Event& event) {
    // The member pointer selects which of the spec's handlers to copy, so menu and icon events
    // share this lookup. An unknown tray or an unset handler makes the call do nothing.
    Handler callback;
    {
        auto& d = the_desktop();
        std::lock_guard lock(d.mutex);
        auto it = d.trays.find(tray_id);
        if (it == d.trays.end()) return;
        callback = it->second.spec.*handler;
    }
    if (callback) callback(app(), event);
}
}  // namespace

void click_tray_menu(const std::string& tray_id, const std::string& item_id) {
    call_tray_handler(tray_id, &TrayIconSpec::on_menu_event, item_id);
}

void click_tray_icon(const std::string& tray_id, const TrayIconEvent& event) {
    call_tray_handler(tray_id, &TrayIconSpec::on_icon_event, event);
}

void second_launch(const SecondLaunch& launch) {
    std::function<void(App&, const SecondLaunch&)> callback;
    {
        auto& d = the_desktop();
        std::lock_guard lock(d.mutex);
        callback = d.on_second_instance;
    }
    if (callback) callback(app(), launch);
}

// Sends a command and waits for its reply. Call it from the main thread, because the wait drains
// the main queue on the calling thread. A handler that returns false has not recognised the
// command; one that returns true may reply at once or later from another thread.
Result<InvokeReply> invoke(const std::string& command, std::variant<Json, Bytes> args,
                           const std::string& window_label, std::chrono::milliseconds limit) {
    CommandHandler handler;
    {
        auto& d = the_desktop();
        std::lock_guard lock(d.mutex);
        handler = d.on_command;
    }
    if (!handler) return fail("no command handler");
    // Shared with the replier, which may still be called after a time-out has ended this function.
    auto promise = std::make_shared<std::promise<Result<InvokeReply>>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Replier reply = [promise, answered](Result<InvokeReply> value) {
        // Only the first reply counts. A second set_value() on the promise would throw.
        if (answered->exchange(true)) return;
        promise->set_value(std::move(value));
    };
    InvokeRequest request{command, std::move(args), window_label};
    if (!handler(app(), std::move(request), reply)) return fail(bridge::not_found_text(command));
    // Counted from the handler's return, so time spent inside the handler itself is not part of
    // the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Keep the main queue moving while an async command runs: its body may post to the main thread.
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        drain_main();
        // Checked only between drains: with a limit of 50 ms, a queued item that runs for 200 ms
        // delays this failure until it ends.
        if (std::chrono::steady_clock::now() > deadline) return fail("no reply within the limit");
    }
    return future.get();
}

}  // namespace velk::platform::testing

// ---- The seam, implemented over the recorded desktop ------------------------------------------

namespace velk::runtime {

// On the main thread fn runs inside this call, ahead of items that other threads have already
// queued. No lock is held then, so fn may post or drain itself.
void run_on_main(std::function<void()> fn) {
    auto& q = platform::testing::main_queue();
    if (std::this_thread::get_id() == q.main_thread.load()) {
        fn();
        return;
    }
    {
        std::lock_guard lock(q.mutex);
        q.items.push_back(std::move(fn));
    }
    // The item was added under the lock, so a waiting pump_main() cannot miss it; notifying after
    // the release spares the woken thread a wait for the mutex.
    q.ready.notify_all();
}

bool on_main_thread() {
    return std::this_thread::get_id() == platform::testing::main_queue().main_thread.load();
}

}  // namespace velk::runtime

namespace velk::platform {

using testing::record;
using testing::the_desktop;
using testing::window_op;

Status Window::show() {
    return window_op(label_, "show", [](auto& w) { w.visible = true; });
}
Status Window::hide() {
    // Hiding also takes the focus away, and show() does not give it back.
    return window_op(label_, "hide", [](auto& w) {
        w.visible = false;
        w.focused = false;
    });
}
// Goes through request_close(), so the window's handler can refuse; the result is success even
// then. A close that goes through logs "main.close" and then "main.destroyed", a refused one only
// the first.
Status Window::close() {
    if (!testing::window_state(label_).exists) return fail(window_not_found_text(label_));
    record(label_ + ".close");
    testing::request_close(label_);
    return {};
}
Status Window::unminimize() {
    return window_op(label_, "unminimize", [](auto& w) { w.minimized = false; });
}
Status Window::set_focus() {
    return window_op(label_, "set_focus", [](auto& w) { w.focused = true; });
}
Result<bool> Window::is_visible() {
    auto state = testing::window_state(label_);
    if (!state.exists) return fail(window_not_found_text(label_));
    return state.visible;
}
Result<bool> Window::is_focused() {
    auto state = testing::window_state(label_);
    if (!state.exists) return fail(window_not_found_text(label_));
    return state.focused;
}
Status Window::set_always_on_top(bool on) {
    return window_op(label_, std::string("set_always_on_top(") + (on ? "true" : "false") + ")",
                     [on](auto& w) { w.always_on_top = on; });
}
Status Window::set_size(double width, double height) {
    // Only the logged text loses the fraction: 320.7 by 200.2 is logged as "set_size(320x200)",
    // while the change below gets the full values.
    return window_op(label_,
                     "set_size(" + std::to_string(static_cast<long>(width)) + "x" +
                         std::to_string(static_cast<long>(height)) + ")",
                     [=](auto& w) {
                         w.width = width;
                         w.height = height;
                     });
}
Status Window::set_ignore_cursor_events(bool ignore) {
    return window_op(label_, std::string("set_ignore_cursor_events(") + (ignore ? "true" : "false") + ")",
                     [ignore](auto& w) { w.ignore_cursor = ignore; });
}
Status Window::start_dragging() {
    // There is no state to change, but the call is logged and still fails for a missing window.
    return window_op(label_, "start_dragging", [](auto&) {});
}
// Keeps one handler per window, so a later call replaces the earlier one. An unknown label is
// ignored, as there is no status to report it with.
void Window::on_window_event(WindowEventHandler handler) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    auto it = d.windows.find(label_);
    if (it != d.windows.end()) it->second.handler = std::move(handler);
}

std::optional<Window> App::window(std::string_view label) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    auto it = d.windows.find(std::string(label));
    if (it == d.windows.end() || !it->second.exists) return std::nullopt;
    return Window(*this, std::string(label));
}

std::vector<Window> App::windows() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    std::vector<Window> out;
    // Follows the order of the config's window list, whatever order the map keeps, and leaves out
    // destroyed windows.
    for (const auto& label : d.window_order)
        if (d.windows[label].exists) out.emplace_back(*this, label);
    return out;
}

Status App::emit(std::string_view event, const Json& payload) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    // The number of operations so far places the event in the log: an event that carries 3 was
    // emitted after the first three operations.
    d.events.push_back({std::string(event), payload, d.operations.size()});
    return {};
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    auto it = d.windows.find(std::string(label));
    if (it == d.windows.end() || !it->second.exists) return fail(window_not_found_text(label));
    // Recorded before its own log entry, so the stored number is that entry's index: after three
    // operations the event carries 3 and operations[3] is the emit.
    d.events.push_back({std::string(event), payload, d.operations.size()});
    d.operations.push_back(std::string(label) + ".emit(" + std::string(event) + ")");
    return {};
}

// Only records the code and returns to the caller. run() ends when its loop next looks at the
// code.
void App::exit(int code) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    d.exit_code = code;
    d.operations.push_back("exit(" + std::to_string(code) + ")");
}

const std::string& App::version() const {
    return the_desktop().config.version;
}
const std::string& App::identifier() const {
    return the_desktop().config.identifier;
}
const Icon& App::default_icon() const {
    return the_desktop().config.default_icon;
}

// Names a path under the current root without creating the folder; reset() creates only the root
// itself.
Result<std::filesystem::path> App::cache_dir() {
    return the_desktop().root / "cache";
}
Result<std::filesystem::path> App::log_dir() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    if (d.fail_log_dir) return fail(*d.fail_log_dir);
    return d.root / "data" / "logs";
}
Result<std::filesystem::path> App::config_dir() {
    return the_desktop().root / "config";
}

Result<std::shared_ptr<SettingsStore>> App::settings_store(std::string_view file_name) {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    // The same file name gives the same store until reset() changes the root, after which the
    // path, and with it the store, is a new one.
    return open_shared_store(*dir / std::string(file_name));
}

Status App::create_tray(TrayIconSpec spec) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    if (d.fail_tray_create) return fail(*d.fail_tray_create);
    auto& tray = d.trays[spec.id];
    // Both histories start with the spec's own values, copied before the spec is moved. Creating a
    // tray under an existing id starts them again.
    tray.menus = {spec.menu};
    tray.tooltips = {spec.tooltip};
    tray.spec = std::move(spec);
    d.operations.push_back("tray.create");
    return {};
}

std::optional<Tray> App::tray_by_id(std::string_view id) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    if (!d.trays.contains(std::string(id))) return std::nullopt;
    return Tray(*this, std::string(id));
}

Status Tray::set_menu(Menu menu) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    if (d.fail_tray_set_menu) return fail(*d.fail_tray_set_menu);
    auto it = d.trays.find(id_);
    if (it == d.trays.end()) return fail(tray_not_found_text(id_));
    // The history takes a copy, while the spec holds the current menu, the one that
    // set_item_checked() edits.
    it->second.menus.push_back(menu);
    it->second.spec.menu = std::move(menu);
    d.operations.push_back("tray.set_menu");
    return {};
}

Status Tray::set_tooltip(std::string tooltip) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    auto it = d.trays.find(id_);
    if (it == d.trays.end()) return fail(tray_not_found_text(id_));
    it->second.tooltips.push_back(tooltip);
    it->second.spec.tooltip = std::move(tooltip);
    d.operations.push_back("tray.set_tooltip");
    return {};
}

namespace {
// Searches depth first and changes the first check item with this id. An item of another kind with
// the same id is passed over, but its children are still searched.
bool set_checked_in(std::vector<MenuItem>& items, const std::string& id, bool checked) {
    for (auto& item : items) {
        if (item.id == id && item.kind == MenuItem::Kind::Check) {
            item.checked = checked;
            return true;
        }
        if (set_checked_in(item.children, id, checked)) return true;
    }
    return false;
}
}  // namespace

Status Tray::set_item_checked(const std::string& item_id, bool checked) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    auto it = d.trays.find(id_);
    if (it == d.trays.end()) return fail(tray_not_found_text(id_));
    // Changes only the current menu; the menus kept in the history stay as they were given.
    if (!set_checked_in(it->second.spec.menu.items, item_id, checked))
        return fail("menu item not found: " + item_id);
    d.operations.push_back("tray.set_checked(" + item_id + "," + (checked ? "true" : "false") + ")");
    return {};
}

namespace {
// A configured failure returns before the change, so the stored state and the log stay as they
// were.
Status switch_autostart(bool on) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    if (d.fail_autostart) return fail(*d.fail_autostart);
    d.autostart = on;
    d.operations.push_back(on ? "autostart.enable" : "autostart.disable");
    return {};
}
}  // namespace

Status App::autostart_enable() {
    return switch_autostart(true);
}

Status App::autostart_disable() {
    return switch_autostart(false);
}

Result<bool> App::autostart_is_enabled() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    // This text fails enabling, disabling and asking alike; the next one fails only the question.
    if (d.fail_autostart) return fail(*d.fail_autostart);
    if (d.fail_autostart_query) return fail(*d.fail_autostart_query);
    return d.autostart;
}

Status App::open_url(std::string_view url) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    d.opened_urls.emplace_back(url);
    return {};
}

Status App::reveal_in_folder(const std::filesystem::path& path) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    d.revealed.push_back(path);
    return {};
}

std::vector<std::string> App::preferred_languages() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    return d.languages;
}

// Resets the desktop, which makes the calling thread the main one, then pumps the main queue until
// an exit code is set. The handlers are stored before setup runs, so that setup can already cause
// commands to arrive.
int run(RunOptions options) {
    auto& app = testing::reset(options.config);
    {
        auto& d = the_desktop();
        std::lock_guard lock(d.mutex);
        d.on_command = options.on_command;
        d.on_second_instance = options.on_second_instance;
    }
    if (options.setup) {
        // A failed setup ends the run with 101 before the loop starts.
        if (auto ok = options.setup(app); !ok) return 101;
    }
    for (;;) {
        // The wait is bounded so that an exit code set by another thread, which queues nothing, is
        // noticed after about 20 ms at most when the queue is idle. The desktop's lock is not held
        // while items run.
        testing::pump_main(std::chrono::milliseconds(20));
        auto& d = the_desktop();
        std::lock_guard lock(d.mutex);
        if (d.exit_code) return *d.exit_code;
    }
}

}  // namespace velk::platform

namespace velk::platform::secrets {

using testing::the_desktop;

Status setup() {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    // Counted before the failure check, so failed attempts show in the count as well.
    ++d.secret_setup_calls;
    if (d.fail_secret_setup) return fail(*d.fail_secret_setup);
    return {};
}

Result<std::optional<std::string>> read(std::string_view service, std::string_view user) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    if (d.fail_secret_read) return fail(*d.fail_secret_read);
    auto it = d.secrets.find(testing::secret_key(service, user));
    // A secret that was not stored is a success with an empty optional; an error is returned only
    // for a configured failure.
    if (it == d.secrets.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

// The label is ignored, and writing to an existing service and user replaces the secret.
Status write(std::string_view service, std::string_view user, std::string_view, std::string_view secret) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    if (d.fail_secret_write) return fail(*d.fail_secret_write);
    d.secrets[testing::secret_key(service, user)] = std::string(secret);
    return {};
}

Status remove(std::string_view service, std::string_view user) {
    auto& d = the_desktop();
    std::lock_guard lock(d.mutex);
    if (d.fail_secret_remove) return fail(*d.fail_secret_remove);
    // Removing a secret that is not there succeeds too.
    d.secrets.erase(testing::secret_key(service, user));
    return {};
}

}  // namespace velk::platform::secrets

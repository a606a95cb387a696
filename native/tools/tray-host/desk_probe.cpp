// velk-desk-probe: the desktop backend's tray, credential store, settings store and desktop
// services driven the way the program drives them, for the end-to-end rig. It writes one
// "DESK <json>" line on standard output for everything a check waits for.
//
//   velk-desk-probe tray       a tray icon "main-tray" with the program's kind of menu, and one
//                              window whose page shares settings.json with the native side
//   velk-desk-probe secrets    write, read, replace, refuse an over-long secret, delete
//   velk-desk-probe secrets-after-failed-setup   a failed set-up is not tried again
//   velk-desk-probe services   folders, languages and launch at login, then exit
//   velk-desk-probe open URL   the URL opener
//   velk-desk-probe open-with-window URL  the URL opener of a running program with a web view,
//                              which then runs until SIGTERM
//   velk-desk-probe reveal PATH  show a file in its folder

#include <glib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "config/app_config.hpp"
#include "host_support.hpp"
#include "platform/app.hpp"
#include "platform/runtime.hpp"
#include "platform/secrets.hpp"
#include "platform/settings_store.hpp"

namespace velk::desk_probe {
namespace {

using platform::MenuItem;

void print(const Json& line) {
    host::print_line("DESK", line.dump());
}

// The script reads nativeKey first, then writes and saves pageKey, and reports last. handle()
// looks up pageKey when that report arrives, so the set has to be finished by then. A step that
// fails jumps to the catch block, and the check gets a pageError line in place of pageSaw.
constexpr std::string_view page_html = R"PAGE(<!doctype html>
<html><head><meta charset="utf-8"><title>desk probe</title>
<style>html, body { margin: 0; background: #2a7; color: #fff; font: bold 18px sans-serif; }</style></head>
<body><div id="state">desk probe</div>
<script>
(async function () {
  async function invoke(name, args) {
    const r = await fetch('velk://localhost/ipc/' + encodeURIComponent(name), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args ?? null) });
    const text = new TextDecoder().decode(await r.arrayBuffer());
    if (r.status !== 200) throw text;
    return text === '' ? null : JSON.parse(text);
  }
  const report = (what) => invoke('report', what);
  try {
    const seen = await invoke('plugin:store|get', { path: 'settings.json', key: 'nativeKey' });
    await invoke('plugin:store|set', { path: 'settings.json', key: 'pageKey', value: 'from the page' });
    await invoke('plugin:store|save', { path: 'settings.json' });
    document.getElementById('state').textContent = 'store: ' + JSON.stringify(seen);
    await report({ pageSaw: seen });
  } catch (e) {
    await report({ pageError: String(e) });
  }
})();
</script></body></html>
)PAGE";

// The requested path is ignored: whatever is asked for, the answer is the one probe page. Both
// statics are built on the first call, in this order because page is initialised from stored. The
// page is therefore packed once, and the returned pointer stays valid until the program ends.
const platform::EmbeddedAsset* find_asset(std::string_view) {
    static const std::string stored = host::brotli_pack(page_html);
    static const platform::EmbeddedAsset page{"/index.html", stored, "text/html; charset=utf-8", ""};
    return &page;
}

// Fields not set here, such as children, keep MenuItem's own defaults. The checked flag is stored
// for every kind, though the callers pass it only for Check items.
MenuItem item(MenuItem::Kind kind, std::string id, std::string text, bool checked = false) {
    MenuItem out;
    out.kind = kind;
    out.id = std::move(id);
    out.text = std::move(text);
    out.checked = checked;
    return out;
}

// Builds the complete menu on each call. Only the text of show_hide depends on renamed; the ids
// stay the same, so on_menu() recognises its items before and after a rename.
platform::Menu tray_menu(bool renamed, bool autostart) {
    auto pets = item(MenuItem::Kind::Submenu, "current_pet", "当前宠物");
    pets.children = {item(MenuItem::Kind::Check, "pet:7", "Mimi（Cat）", true),
                     item(MenuItem::Kind::Check, "pet:8", "my_dog", false),
                     item(MenuItem::Kind::Separator, "", ""),
                     item(MenuItem::Kind::Plain, "refresh_pets", "刷新宠物列表")};
    // The submenu is copied into this list, so its children must be complete before this point.
    return platform::Menu{{
        item(MenuItem::Kind::Plain, "show_hide", renamed ? "Show / Hide Pet" : "显示 / 隐藏宠物"),
        item(MenuItem::Kind::Separator, "", ""),
        pets,
        item(MenuItem::Kind::Plain, "logout", "退出登录"),
        item(MenuItem::Kind::Separator, "", ""),
        item(MenuItem::Kind::Check, "autostart", "开机自启", autostart),
        item(MenuItem::Kind::Plain, "rename", "rename"),
        item(MenuItem::Kind::Separator, "", ""),
        item(MenuItem::Kind::Plain, "quit", "退出"),
    }};
}

const char* button_name(platform::MouseButton button) {
    switch (button) {
        case platform::MouseButton::Left:
            return "left";
        case platform::MouseButton::Right:
            return "right";
        case platform::MouseButton::Middle:
            return "middle";
    }
    // Reached only for a value outside the three named buttons.
    return "?";
}

// The id is printed before anything is looked up, so a click on an item without an action here,
// such as logout or pet:8, still gives a check its line.
void on_menu(platform::App& app, const std::string& id) {
    print(Json{{"menu", id}, {"onMainThread", runtime::on_main_thread()}});
    auto tray = app.tray_by_id("main-tray");
    if (!tray) return;
    if (id == "autostart") {
        // The wanted state is the opposite of the current one. An error while reading the state
        // counts as off, so the click then tries to enable.
        const bool on = !app.autostart_is_enabled().value_or(false);
        auto changed = on ? app.autostart_enable() : app.autostart_disable();
        auto marked = tray->set_item_checked("autostart", on);
        // ok needs both results: the launch-at-login change and the check mark in the menu.
        print(Json{{"autostart", on}, {"ok", changed.has_value() && marked.has_value()}});
    } else if (id == "rename") {
        // The whole menu is replaced, so the autostart state is read again to carry its check mark
        // over into the new one.
        auto menu = tray->set_menu(tray_menu(true, app.autostart_is_enabled().value_or(false)));
        auto tip = tray->set_tooltip("Renamed tip");
        print(Json{{"renamed", menu.has_value() && tip.has_value()}});
    } else if (id == "quit") {
        app.exit(0);
    }
}

void on_icon(platform::App&, const platform::TrayIconEvent& event) {
    // Other kinds of icon event are dropped without a line. A click is printed with its button and
    // state, and any state other than Up is reported as down.
    if (event.kind != platform::TrayIconEvent::Kind::Click) return;
    print(Json{{"icon", "click"},
               {"button", button_name(event.button)},
               {"state", event.state == platform::MouseButtonState::Up ? "up" : "down"},
               {"onMainThread", runtime::on_main_thread()}});
}

bool handle(platform::App& app, platform::InvokeRequest request, platform::Replier reply) {
    // Returning false leaves reply unused and marks the command as not handled here. That includes
    // the plugin:store commands the page sends before its report.
    if (request.command != "report") return false;
    // The arguments are a variant; a request that carries something other than JSON is printed as
    // null.
    Json line = std::holds_alternative<Json>(request.args) ? std::get<Json>(request.args) : Json(nullptr);
    print(line);
    // The page's save went through the same in-memory store the native side holds.
    if (auto store = app.settings_store("settings.json")) {
        // Prints null when the key is absent, for example when the page failed before it could set
        // pageKey.
        print(Json{{"nativeSaw", (*store)->get("pageKey").value_or(Json(nullptr))}});
    }
    // The answer goes out after both lines are printed, so the page's await on its report ends
    // only then.
    reply(platform::InvokeReply(Json(nullptr)));
    return true;
}

// Any step that fails returns its error at once, so the ready line appears only when the store was
// saved and the tray was created.
Status tray_setup(platform::App& app) {
    auto store = app.settings_store("settings.json");
    if (!store) return fail(store.error());
    (*store)->set("nativeKey", "from the native side");
    if (auto saved = (*store)->save(); !saved) return saved;

    platform::TrayIconSpec spec;
    spec.id = "main-tray";
    spec.icon = app.default_icon();
    spec.tooltip = "Quorral";
    spec.menu = tray_menu(false, app.autostart_is_enabled().value_or(false));
    spec.on_menu_event = on_menu;
    spec.on_icon_event = on_icon;
    if (auto created = app.create_tray(std::move(spec)); !created) return created;
    print(Json{{"ready", "tray"}, {"pid", static_cast<long>(getpid())}});
    return {};
}

// Success gives {"ok":true}; failure gives {"ok":false} together with the error text.
Json status_json(const Status& status) {
    return status ? Json{{"ok", true}} : Json{{"ok", false}, {"error", status.error()}};
}

// Runs without an event loop or a window. A failing step does not stop the sequence: each result
// goes into one object, printed at the end. The exit code is 0 either way, so a check has to read
// the JSON.
int secrets_mode() {
    namespace secrets = platform::secrets;
    const std::string service = "com.quorral.velk-orrin", user = "login-credential";
    const std::string label = user + "." + service;
    Json out = Json::object();
    out["setup"] = status_json(secrets::setup());
    out["writeFirst"] =
        status_json(secrets::write(service, user, label, R"({"tokenValue":"one","nick":"宠物"})"));
    auto first = secrets::read(service, user);
    // Three outcomes stay distinguishable: the stored text, "(none)" when the read worked but
    // found no entry, and "error: ..." when the read itself failed.
    out["readFirst"] = first ? Json(first->value_or("(none)")) : Json("error: " + first.error());
    // Same service and user as the first write, so readSecond tells whether the value was
    // replaced.
    out["writeSecond"] = status_json(secrets::write(service, user, label, "second 秘密"));
    auto second = secrets::read(service, user);
    out["readSecond"] = second ? Json(second->value_or("(none)")) : Json("error: " + second.error());
    // 1281 bytes is one more than the 1280 written further down. The read that follows shows
    // whether the second secret is still there after this attempt.
    out["writeTooLong"] = status_json(secrets::write(service, user, label, std::string(1281, 'x')));
    auto after_long = secrets::read(service, user);
    out["readAfterTooLong"] =
        after_long ? Json(after_long->value_or("(none)")) : Json("error: " + after_long.error());
    out["writeLimit"] = status_json(secrets::write(service, user, label, std::string(1280, 'y')));
    auto at_limit = secrets::read(service, user);
    // Only the length is printed, 1280 when the secret came back whole. An error and a missing
    // entry both give null.
    out["limitLength"] = at_limit && *at_limit ? Json((*at_limit)->size()) : Json(nullptr);
    // Unset and empty mean the same: the entry is removed at the end. Any other value is written
    // as the secret and left in the store after the probe exits.
    if (const char* keep = std::getenv("DESK_PROBE_KEEP_SECRET"); keep && *keep) {
        out["kept"] = status_json(secrets::write(service, user, label, keep));
    } else {
        out["remove"] = status_json(secrets::remove(service, user));
        auto gone = secrets::read(service, user);
        out["readAfterRemove"] = gone ? Json(gone->value_or("(none)")) : Json("error: " + gone.error());
        // Removes an entry that the previous remove should already have taken away, to record how
        // the store answers for an absent one.
        out["removeAgain"] = status_json(secrets::remove(service, user));
    }
    print(out);
    return 0;
}

// The first set-up fails (no bus at that address); the store must not try again later, even
// when the bus would now answer.
int secrets_after_failed_setup() {
    namespace secrets = platform::secrets;
    const char* real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied into a string because the setenv call below may invalidate the pointer getenv
    // returned.
    const std::string saved = real ? real : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velk-no-bus", 1);
    Json out = Json::object();
    out["setup"] = status_json(secrets::setup());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    // By now the saved address is back in the environment, so this result and the write below
    // depend on what the store remembers of the first failure.
    out["setupAgain"] = status_json(secrets::setup());
    out["write"] = status_json(secrets::write("com.quorral.velk-orrin", "login-credential", "", "late"));
    print(out);
    return 0;
}

Status services_setup(platform::App& app) {
    Json out = Json::object();
    auto path_json = [](const Result<std::filesystem::path>& p) {
        return p ? Json(p->string()) : Json("error: " + p.error());
    };
    out["cacheDir"] = path_json(app.cache_dir());
    out["logDir"] = path_json(app.log_dir());
    out["configDir"] = path_json(app.config_dir());
    out["languages"] = app.preferred_languages();
    auto before = app.autostart_is_enabled();
    out["autostartBefore"] = before ? Json(*before) : Json("error: " + before.error());
    // The state is read before, during and after the change, so the output shows the effect of
    // each call and not just its return value.
    out["enable"] = status_json(app.autostart_enable());
    auto during = app.autostart_is_enabled();
    out["autostartDuring"] = during ? Json(*during) : Json("error: " + during.error());
    // With a non-empty variable the disable step is skipped and launch at login stays enabled
    // after the probe exits; disable and autostartAfter are then missing from the output.
    if (const char* keep = std::getenv("DESK_PROBE_KEEP_AUTOSTART"); !keep || !*keep) {
        out["disable"] = status_json(app.autostart_disable());
        auto after = app.autostart_is_enabled();
        out["autostartAfter"] = after ? Json(*after) : Json("error: " + after.error());
    }
    print(out);
    // The exit is queued for the main loop, so set-up can return first. The lambda captures
    // nothing, as a GLib callback is a plain function pointer, and gets the app through the data
    // argument.
    g_idle_add(
        [](gpointer data) -> gboolean {
            static_cast<platform::App*>(data)->exit(0);
            // Removes the idle source, so the callback runs once.
            return G_SOURCE_REMOVE;
        },
        &app);
    return {};
}

// Carries the URL from main() to open_with_window_setup(), whose signature leaves room for the app
// alone. It must be filled before platform::run() starts.
std::string& url_to_open() {
    static std::string url;
    return url;
}

Status open_with_window_setup(platform::App& app) {
    // Installed before the line with the pid is printed, so whoever reads that pid can send
    // SIGTERM straight away.
    host::exit_on_sigterm(app);
    auto done = app.open_url(url_to_open());
    print(done ? Json{{"open", true}, {"pid", static_cast<long>(getpid())}}
               : Json{{"open", false}, {"error", done.error()}});
    // Set-up succeeds even when the URL could not be opened; the failure shows only in the printed
    // line, and the program keeps running.
    return {};
}

}  // namespace
}  // namespace velk::desk_probe

int main(int argc, char** argv) {
    using namespace velk;
    const std::string mode = argc > 1 ? argv[1] : "tray";
    if (mode == "secrets") return desk_probe::secrets_mode();
    if (mode == "secrets-after-failed-setup") return desk_probe::secrets_after_failed_setup();
    // Without a URL or path these two modes skip this block, match none of the modes below and end
    // at the usage text with code 2.
    if ((mode == "open" || mode == "reveal") && argc > 2) {
        platform::App app;
        auto done = mode == "open" ? app.open_url(argv[2]) : app.reveal_in_folder(argv[2]);
        // Printed before the wait below. For reveal this is the immediate result of the call, and
        // the exit code is taken from the same value.
        desk_probe::print(done ? Json{{mode, true}} : Json{{mode, false}, {"error", done.error()}});
        // The file manager answers a reveal later, on the main loop: keep it running past the
        // call's 3 s time-out, so that the answer or the fallback to the folder happens.
        if (mode == "reveal") {
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            g_timeout_add_seconds(
                4,
                [](gpointer l) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(l));
                    return G_SOURCE_REMOVE;
                },
                loop);
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
        }
        return done ? 0 : 1;
    }

    platform::RunOptions options;
    options.config = config::build_app_context({});
    options.config.find_asset = desk_probe::find_asset;
    options.on_command = desk_probe::handle;
    if (mode == "tray" || mode == "open-with-window") {
        // A copy, because the assignment to windows below replaces the vector it comes from. The
        // configuration must hold at least one window, as front() on an empty vector is undefined.
        auto pet = options.config.windows.front();
        pet.width = 240;
        pet.height = 80;
        pet.transparent = false;
        options.config.windows = {pet};
        // The default for both modes; open-with-window replaces it below and so creates no tray.
        options.setup = desk_probe::tray_setup;
        if (mode == "open-with-window") {
            if (argc < 3) return 2;
            desk_probe::url_to_open() = argv[2];
            options.setup = desk_probe::open_with_window_setup;
        }
    } else if (mode == "services") {
        // This mode needs no page: its set-up prints the results and queues the exit.
        options.config.windows.clear();
        options.setup = desk_probe::services_setup;
    } else {
        std::cerr
            << "usage: velk-desk-probe tray|secrets|services|open URL|open-with-window URL|reveal PATH\n";
        return 2;
    }
    const int code = platform::run(std::move(options));
    // Goes to standard error, which keeps standard output to the DESK lines.
    std::cerr << "[desk-probe] exit " << code << "\n";
    return code;
}

/*
 * Supplies the compiled-in configuration the platform layer starts with, and decides which
 * built-in operations a page may call. build_app_context copies the identity, the window table and
 * the icon, then installs two callbacks: one looks a page up in the embedded table, the other is
 * check_permission. That function keeps no state; it holds a request against the constant lists
 * below, and the first test that fails supplies the error text. The getters hand out spans over
 * those same lists, so what they report is what is enforced.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <array>

#include "config/pages.hpp"

namespace velk::config {

namespace {

// These labels must equal the ones in window_table letter for letter. A window added there is
// refused every built-in operation until its label is added here too.
constexpr std::array<std::string_view, 3> windows_granted{"login", "pet", "settings"};

// The count is part of the type: with fewer names the remaining entries would be empty views, with
// more the build fails.
constexpr std::array<std::string_view, 5> icon_files{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// Consulted for "opener.open_url" alone; the other operations are decided without looking at a
// URL.
constexpr std::array<std::string_view, 4> url_patterns{"mailto:*", "tel:*", "http://*", "https://*"};

// One grant for the three windows. Operations a page uses are in it, and so is the toolkit's
// standard read-only and helper set; moving, minimizing, maximizing, retitling, creating and
// destroying windows are not.
constexpr std::string_view operations[] = {
    // window control
    "window.show",
    "window.hide",
    "window.close",
    "window.set_focus",
    "window.set_size",
    "window.set_always_on_top",
    "window.set_ignore_cursor_events",
    "window.start_dragging",
    // window queries
    "window.get_all_windows",
    "window.is_visible",
    "window.is_focused",
    "window.is_maximized",
    "window.is_minimized",
    "window.is_fullscreen",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_enabled",
    "window.is_always_on_top",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.scale_factor",
    "window.theme",
    "window.title",
    "window.current_monitor",
    "window.primary_monitor",
    "window.available_monitors",
    "window.monitor_from_point",
    "window.cursor_position",
    "window.activity_name",
    "window.scene_identifier",
    "window.internal_toggle_maximize",
    // web views
    "webview.get_all_webviews",
    "webview.webview_position",
    "webview.webview_size",
    "webview.internal_toggle_devtools",
    // events
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    // application
    "app.version",
    "app.name",
    "app.identifier",
    "app.bundle_type",
    "app.toolkit_version",
    "app.supports_multiple_windows",
    "app.register_listener",
    "app.remove_listener",
    // settings store: everything
    "store.load",
    "store.get_store",
    "store.get",
    "store.set",
    "store.has",
    "store.delete",
    "store.clear",
    "store.reset",
    "store.keys",
    "store.values",
    "store.entries",
    "store.length",
    "store.reload",
    "store.save",
    // URL opener (open_url also needs a URL pattern)
    "opener.open_url",
    "opener.reveal_item_in_dir",
    // launch at login
    "autostart.enable",
    "autostart.disable",
    "autostart.is_enabled",
    // images
    "image.new",
    "image.from_bytes",
    "image.from_path",
    "image.rgba",
    "image.size",
    // menus
    "menu.new",
    "menu.append",
    "menu.prepend",
    "menu.insert",
    "menu.remove",
    "menu.remove_at",
    "menu.items",
    "menu.get",
    "menu.popup",
    "menu.create_default",
    "menu.set_as_app_menu",
    "menu.set_as_window_menu",
    "menu.text",
    "menu.set_text",
    "menu.is_enabled",
    "menu.set_enabled",
    "menu.set_accelerator",
    "menu.is_checked",
    "menu.set_checked",
    "menu.set_icon",
    // tray
    "tray.new",
    "tray.get_by_id",
    "tray.remove_by_id",
    "tray.set_icon",
    "tray.set_menu",
    "tray.set_tooltip",
    "tray.set_title",
    "tray.set_visible",
    "tray.set_show_menu_on_left_click",
    // paths
    "path.resolve_directory",
    "path.resolve",
    "path.normalize",
    "path.join",
    "path.dirname",
    "path.basename",
    "path.extname",
    "path.is_absolute",
    // resources
    "resources.close",
};

// Exact, case-sensitive search from front to back; an empty item is found only if the list holds
// an empty entry.
bool contains(std::span<const std::string_view> list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// A pattern is a literal text ending in "*", which stands for any rest (the empty rest included).
bool url_matches(std::string_view url, std::string_view pattern) {
    // "mailto:*" is cut to the 7 characters "mailto:", so "mailto:" alone matches and "MAILTO:a"
    // does not. Ending in "*" means at least one character, so size() - 1 cannot wrap. A "*" in
    // any other place is an ordinary character.
    if (pattern.ends_with('*')) return url.starts_with(pattern.substr(0, pattern.size() - 1));
    // The four present patterns all end in "*"; this serves a pattern without one, which must
    // equal the whole URL.
    return url == pattern;
}

// Sets only what the three windows have in common. Visibility, placement, frame, transparency,
// stacking, taskbar entry and shadow keep the defaults of WindowConfig until the caller sets them.
platform::WindowConfig window(std::string_view label, std::string_view title, double width, double height) {
    platform::WindowConfig w;
    w.label = label;
    w.title = title;
    w.width = width;
    w.height = height;
    w.resizable = false;
    w.maximizable = false;
    w.minimizable = true;
    w.closable = true;
    w.focus = true;
    // The windows all load the same document; label, title and size are what differ at this point.
    w.url = "index.html";
    return w;
}

// The sign-in and the settings window: hidden until asked for, centred, framed, with a shadow and
// a taskbar entry.
platform::WindowConfig dialog_window(std::string_view label, std::string_view title, double width,
                                     double height) {
    auto w = window(label, title, width, height);
    w.visible = false;
    w.center = true;
    w.decorations = true;
    w.transparent = false;
    w.always_on_top = false;
    w.skip_taskbar = false;
    w.shadow = true;
    return w;
}

}  // namespace

// The object is built on the first call and lives until the program ends, so callers may keep the
// reference. Its views point at constants.
const PackageInfo& package_info() {
    // The version stands here as numbers and in `version` as the text "1.0.0"; a release has to
    // change both.
    static const PackageInfo info{
        .name = product_name,
        .version = {.major = 1, .minor = 0, .patch = 0, .pre_release = {}, .build = {}},
        .description = "Velk Orrin",
        .authors = "quorral",
        .package_name = "velk-orrin",
    };
    return info;
}

// Builds a new vector at each call, so a caller may change its copy without touching the next one.
std::vector<platform::WindowConfig> window_table() {
    auto pet = window("pet", "Quorral", 260, 200);
    // The seven flags from here on are each the opposite of what dialog_window sets: shown at
    // once, not centred, frameless, transparent, on top, without taskbar entry or shadow.
    pet.visible = true;
    pet.center = false;
    pet.decorations = false;
    pet.transparent = true;
    pet.always_on_top = true;
    pet.skip_taskbar = true;
    pet.shadow = false;

    return {pet, dialog_window("login", "登录Quorral", 400, 450),
            dialog_window("settings", "Quorral设置", 820, 680)};
}

// This span and the three below view constants with static storage, so they stay valid for the
// whole run.
std::span<const std::string_view> bundle_icons() {
    return icon_files;
}

std::span<const std::string_view> granted_operations() {
    return operations;
}
std::span<const std::string_view> opener_url_patterns() {
    return url_patterns;
}
std::span<const std::string_view> granted_windows() {
    return windows_granted;
}

Status check_permission(const platform::PermissionRequest& request) {
    // The whole origin has to be equal; one that merely starts with app_origin is refused.
    if (request.origin != app_origin) return fail("origin not allowed: " + request.origin);
    if (!contains(windows_granted, request.window_label)) {
        return fail("window not allowed: " + request.window_label);
    }
    if (!contains(operations, request.operation)) return fail(platform::not_allowed_text(request.operation));
    // Being in the list is not enough for this operation. A URL starting with "file:" passes the
    // three tests above and fails here, because none of the patterns covers it.
    if (request.operation == "opener.open_url") {
        const bool allowed =
            std::any_of(url_patterns.begin(), url_patterns.end(),
                        [&](std::string_view pattern) { return url_matches(request.url, pattern); });
        if (!allowed) return fail("opener.open_url not allowed for this url: " + request.url);
    }
    // An empty Status is success; it is reached only when no test has objected.
    return {};
}

platform::AppConfig build_app_context(std::span<const platform::EmbeddedAsset> pages) {
    platform::AppConfig config;
    config.identifier = identifier;
    config.product_name = product_name;
    config.version = version;
    config.windows = window_table();
    config.default_icon = default_window_icon();
    // The lambda copies the span, not the assets. The table must therefore outlive the
    // configuration, and the pointer find_page returns points into that table.
    config.find_asset = [pages](std::string_view path) { return find_page(pages, path); };
    config.check_permission = check_permission;
    return config;
}

}  // namespace velk::config

// Folders, launch at login, the opener and the preferred languages of the Linux desktop.

#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/app.hpp"
#include "platform/desktop_rules.hpp"
#include "platform/files.hpp"
#include "platform/linux/backend.hpp"
#include "platform/linux/gerror.hpp"
#include "platform/log.hpp"
#include "platform/settings_store.hpp"

namespace velk::platform {
namespace {

// Enabling, disabling and querying all take the path from here, so they act on the same entry as
// long as the identifier stays the same.
Result<std::filesystem::path> autostart_file(const App& app) {
    auto config = desktop::xdg_base(desktop::BaseDir::Config);
    if (!config) return fail(config.error());
    return *config / "autostart" / desktop::autostart_file_name(app.identifier());
}

// Written beside the target and renamed over it, so a reader never sees half an entry and a
// crash leaves the old one or the whole new one.
Status write_file_atomically(const std::filesystem::path& file, std::string_view text) {
    std::error_code ec;
    // The autostart folder may not exist yet; one that is already there is not an error.
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail("cannot create " + file.parent_path().string() + ": " + ec.message());
    auto temp = file;
    // Staying in the target's folder keeps the rename within one file system, and the process id
    // keeps two running programs off each other's staging file: process 4242 writes the target's
    // name plus ".tmp-4242".
    temp += ".tmp-" + std::to_string(::getpid());
    auto replaced = files::replace_file({.staging = temp, .target = file}, text);
    if (!replaced) {
        if (replaced.error().step == files::Step::Write) return fail("cannot write " + temp.string());
        return fail("cannot replace " + file.string() + ": " + replaced.error().text);
    }
    return {};
}

// The context decides which session bus the launched program sees: while the web processes' proxy
// is active it restores the address this program started with; otherwise it is null and the
// environment is inherited as it is.
Status launch_default(const std::string& uri) {
    GError* error = nullptr;
    GAppLaunchContext* context = linux_desktop::own_launch_context();
    const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    // The context is a new reference owned here, and null has to be skipped because g_object_unref
    // does not accept it.
    if (context) g_object_unref(context);
    if (!launched) {
        return fail("cannot open " + uri + ": " +
                    linux_desktop::take_error(error, "no application handles it"));
    }
    return {};
}

std::string file_uri(const std::filesystem::path& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return "file://" + path.string();
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

// What one reveal needs once the file manager has answered (or has not).
struct Reveal {
    // Both are worked out before the first asynchronous call, since the caller's path may be gone
    // when a callback runs. A single heap object passes from callback to callback, and the last
    // one to hold it frees it.
    std::string item_uri;
    std::string folder_uri;
};

// The result can only be logged: reveal_in_folder has long returned by now.
void open_folder(const Reveal& reveal) {
    if (auto opened = launch_default(reveal.folder_uri); !opened)
        log::error_line("[opener] " + opened.error());
}

void on_show_items_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // No reply covers a missing file manager, a refused call and the timeout alike; each ends in
    // opening the folder.
    if (!reply) {
        g_clear_error(&error);
        return open_folder(*reveal);
    }
    g_variant_unref(reply);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_clear_error(&error);
        return open_folder(*reveal);
    }
    // The "^as" format reads up to the null entry and copies the strings, so this local array need
    // not outlive the call.
    const gchar* uris[] = {reveal->item_uri.c_str(), nullptr};
    // Without auto-start, a file manager that is not running makes the call fail rather than being
    // launched, and one that stays silent is given up after 3000 ms; both lead to the folder
    // fallback. release() hands the Reveal to the reply callback, which must free it.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, on_show_items_reply,
                           reveal.release());
    // Drops only the reference from g_bus_get_finish; the pending call holds its own.
    g_object_unref(bus);
}

// Asks the file manager to show the item selected, and opens its folder instead when none
// answers on the session bus. Nothing here waits: a busy file manager must not hold the main
// loop (the tray and the windows) until it answers; the outcome arrives on the main loop.
void show_items_or_open_folder(const std::filesystem::path& path) {
    auto reveal = std::make_unique<Reveal>(Reveal{file_uri(path), file_uri(path.parent_path())});
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, reveal.release());
}

}  // namespace

Result<std::filesystem::path> App::cache_dir() {
    auto base = desktop::xdg_base(desktop::BaseDir::Cache);
    if (!base) return fail(base.error());
    return *base / identifier();
}

Result<std::filesystem::path> App::log_dir() {
    auto base = desktop::xdg_base(desktop::BaseDir::Data);
    if (!base) return fail(base.error());
    return *base / identifier() / "logs";
}

Result<std::filesystem::path> App::config_dir() {
    auto base = desktop::xdg_base(desktop::BaseDir::Config);
    if (!base) return fail(base.error());
    return *base / identifier();
}

// Pass a relative name: joining an absolute one would replace the configuration folder altogether.
Result<std::shared_ptr<SettingsStore>> App::settings_store(std::string_view file_name) {
    auto dir = config_dir();
    if (!dir) return fail(dir.error());
    return open_shared_store(*dir / std::string(file_name));
}

Status App::autostart_enable() {
    auto file = autostart_file(*this);
    if (!file) return fail(file.error());
    std::error_code ec;
    // The kernel's link gives the running binary's full path, whatever the working folder or
    // argv[0]. The entry keeps that path, so a program moved later has to be enabled again.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find this program's path: " + ec.message());
    const auto& product = backend().config.product_name;
    const std::string name = product.empty() ? identifier() : product;
    return write_file_atomically(*file, desktop::autostart_entry_text(name, executable));
}

Status App::autostart_disable() {
    auto file = autostart_file(*this);
    if (!file) return fail(file.error());
    std::error_code ec;
    std::filesystem::remove(*file, ec);  // an entry that is not there is already off
    if (ec) return fail("cannot remove " + file->string() + ": " + ec.message());
    return {};
}

Result<bool> App::autostart_is_enabled() {
    auto file = autostart_file(*this);
    if (!file) return fail(file.error());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*file, ec)) {
        // Only a missing file counts as off; another error, such as a denied permission, is
        // reported because the state is unknown.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail(file->string() + ": " + ec.message());
        return false;
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) return fail("cannot read " + file->string());
    std::ostringstream text;
    text << in.rdbuf();
    // An existing file does not settle it: the entry's text decides whether it is on.
    return desktop::autostart_entry_enabled(text.str());
}

Status App::open_url(std::string_view url) {
    // GLib needs a null-terminated string, which a string_view does not promise, hence the copy.
    return launch_default(std::string(url));
}

// Success means only that the request was started; later failures go to the log.
Status App::reveal_in_folder(const std::filesystem::path& path) {
    show_items_or_open_folder(path);
    return {};
}

std::vector<std::string> App::preferred_languages() {
    std::vector<std::string> names;
    // GLib owns this null-terminated list, ordered by preference, so the names are copied and
    // nothing is freed.
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) names.emplace_back(*name);
    return desktop::language_tags(names);
}

}  // namespace velk::platform

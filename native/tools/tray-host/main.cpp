// velk-tray-host: a tray host for tests, on the session bus.
//
//   velk-tray-host serve                 own org.kde.StatusNotifierWatcher, register as host, print
//                                        "registered <item>" / "unregistered <item>" lines until killed
//   velk-tray-host wait [SECONDS]        wait until an item is registered; print its address
//   velk-tray-host show                  print the first item as JSON: id, title, tooltip, icon, menu
//   velk-tray-host click LABEL[>LABEL]   send "clicked" to the menu item found by its labels
//   velk-tray-host file-manager          own org.freedesktop.FileManager1 and print
//                                        "ShowItems <uri> ..." for every call until killed
//   velk-tray-host file-manager-held FILE
//                                        the same, but every call is answered only once FILE
//                                        exists (a busy file manager); prints "answered"
//   velk-tray-host activate | secondary-activate | context-menu
//                                        call that method of the item, as a left, middle or
//                                        right click on the icon would
//
// Every command exits 0 on success and 1 with a line on standard error otherwise.

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Serves as both the bus name and the interface name of the watcher, on the serving side and in
// the client calls.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

// GLib checks incoming calls against this description before it calls the handlers, so
// watcher_method() can rely on both methods carrying exactly one string. A member added here needs
// a branch in watcher_method() or watcher_property().
constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// Being noreturn, it lets callers use a reply right after their null check without an else branch.
[[noreturn]] void die(const std::string& text) {
    std::cerr << "velk-tray-host: " << text << "\n";
    std::exit(1);
}

// Consumes the error: the message is copied before the error is freed, so the caller must not
// touch it afterwards. Null is accepted and gives a general text.
std::string take(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Returns a usable connection or ends the process. The reference is kept until exit, so callers do
// not release it.
GDBusConnection* session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) die("no session bus: " + take(error));
    return bus;
}

// ---- serve ---------------------------------------------------------------------------------

struct Watcher {
    GDBusConnection* bus = nullptr;
    // In order of registration and without duplicates. The clients take the front entry as "the
    // first item".
    std::vector<std::string> items;                      // "bus-name/object/path"
    std::vector<std::pair<std::string, guint>> watches;  // bus name -> name watch
};

// The null destination makes it a broadcast. A freshly made args value is floating and is taken
// over by the call, so callers do not release it.
void emit_watcher(Watcher& w, const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(w.bus, nullptr, watcher_path, watcher_name, signal, args, nullptr);
}

// Called when a bus name vanishes. One connection can have registered several objects, so the loop
// goes on after the first match.
void drop_item_of(Watcher& w, const std::string& bus_name) {
    for (auto it = w.items.begin(); it != w.items.end();) {
        // A bus name has no slash, so the first one ends it: ":1.42/StatusNotifierItem" belongs to
        // ":1.42". Comparing the whole name keeps ":1.4" from matching ":1.42".
        if (it->substr(0, it->find('/')) == bus_name) {
            std::cout << "unregistered " << *it << std::endl;
            // Printed and signalled before the erase, since both read the string that the erase
            // destroys.
            emit_watcher(w, "StatusNotifierItemUnregistered", g_variant_new("(s)", it->c_str()));
            // erase() invalidates the iterator and returns the next one, so this branch must not
            // advance it again.
            it = w.items.erase(it);
        } else {
            ++it;
        }
    }
}

// Handles both registration methods. Whatever the method, the invocation has to be answered
// exactly once, or the caller waits until its time-out.
void watcher_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto& w = *static_cast<Watcher*>(data);
    const gchar* arg = nullptr;
    // The "&" borrows the string from params, so it is valid during this call; service below makes
    // its own copy.
    g_variant_get(params, "(&s)", &arg);
    const std::string name(method);
    // A host is acknowledged and not recorded, which fits the property that reports a host as
    // present at all times.
    if (name == "RegisterStatusNotifierHost") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // An item names its bus name (its object is then at /StatusNotifierItem) or its object path
    // (on the caller's own connection).
    std::string service(arg), path = "/StatusNotifierItem";
    // An object path always starts with a slash and a bus name cannot. So "/tray/1" sent by
    // ":1.42" becomes ":1.42/tray/1", while "org.example.Item" becomes
    // "org.example.Item/StatusNotifierItem".
    if (!service.empty() && service.front() == '/') {
        path = service;
        service = sender;
    }
    const std::string address = service + path;
    // Answered before the duplicate check, so registering twice succeeds both times but gives one
    // entry, one printed line and one signal.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    for (const auto& known : w.items)
        if (known == address) return;
    w.items.push_back(address);
    std::cout << "registered " << address << std::endl;
    emit_watcher(w, "StatusNotifierItemRegistered", g_variant_new("(s)", address.c_str()));
    // Ties the entry to the life of its owner, so an item that crashes without saying goodbye is
    // still removed. GLib also calls the vanished handler when the name has no owner at the start,
    // so a registration under an unowned name is soon dropped again. With two items on one name,
    // the first handler removes both and the second finds nothing.
    guint watch = g_bus_watch_name_on_connection(
        w.bus, service.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar* gone, gpointer data) {
            drop_item_of(*static_cast<Watcher*>(data), gone);
        },
        &w, nullptr);
    w.watches.emplace_back(service, watch);
}

// Returns a new value for GLib to take over, or null with error set; GLib needs one or the other.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer data) {
    auto& w = *static_cast<Watcher*>(data);
    const std::string name(property);
    if (name == "RegisteredStatusNotifierItems") {
        GVariantBuilder builder;
        // The explicit type matters when no item is registered: an empty array has no element from
        // which its type could be worked out.
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& item : w.items) g_variant_builder_add(&builder, "s", item.c_str());
        return g_variant_builder_end(&builder);
    }
    // True from the start, because items may hide their icon or fall back to another kind when
    // they see no host.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// Exports the object first, then takes the names and runs the loop. The handlers hold a pointer to
// w on this stack frame, which stays valid because nothing here quits the loop; the process ends
// by being killed or through die().
int serve() {
    Watcher w;
    w.bus = session_bus();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {watcher_method, watcher_property, nullptr, {nullptr}};
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(w.bus, watcher_path, info->interfaces[0], &vtable, &w, nullptr,
                                           &error))
        die("cannot export the watcher: " + take(error));
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The watcher's name is taken last, so that an item that sees it can register at once.
    const std::string host_name = "org.kde.StatusNotifierHost-" + std::to_string(::getpid());
    // The pid sets this host's name apart from that of another one running on the same bus.
    g_bus_own_name_on_connection(w.bus, host_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    // With DO_NOT_QUEUE a second watcher is refused instead of waiting in line, and GLib reports
    // that through the name-lost handler, which ends the process. "watching" is printed once the
    // name is held, so a script can wait for that line before it starts an item.
    g_bus_own_name_on_connection(
        w.bus, watcher_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) { std::cout << "watching" << std::endl; },
        [](GDBusConnection*, const gchar*, gpointer) { die("another StatusNotifierWatcher owns the name"); },
        nullptr, nullptr);
    g_main_loop_run(loop);
    return 0;
}

// ---- file manager ------------------------------------------------------------------------------

constexpr const char* file_manager_xml = R"xml(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg name="uris" type="as" direction="in"/><arg name="startup" type="s" direction="in"/></method>
    <method name="ShowFolders"><arg name="uris" type="as" direction="in"/><arg name="startup" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// With a path: calls are held until that file exists.
std::filesystem::path held_until;

// Exports the object before it takes the name, so a caller that sees the name finds the methods in
// place. One handler serves ShowItems and ShowFolders, which have the same arguments; the printed
// method name tells them apart.
int file_manager() {
    GDBusConnection* bus = session_bus();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(file_manager_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer) {
            // "as" hands out an iterator that must be freed here, while the strings are borrowed
            // from params and need no release.
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &uris, &startup);
            std::cout << method;
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) std::cout << " " << uri;
            std::cout << std::endl;
            g_variant_iter_free(uris);
            // The call is printed before this point, so a test sees that it arrived even while the
            // answer is held back.
            if (held_until.empty()) return g_dbus_method_invocation_return_value(invocation, nullptr);
            // Polls from the main loop rather than sleeping, so further calls are still received
            // and printed while this one waits. Each held call has its own timer. The invocation's
            // reference passes to the timer and is used up by the answer, so it must be answered
            // once and then left alone.
            g_timeout_add(
                20,
                [](gpointer data) -> gboolean {
                    // Checked first after 20 ms, so a call that arrives when the file already
                    // exists is answered one tick later, not at once.
                    if (!std::filesystem::exists(held_until)) return G_SOURCE_CONTINUE;
                    g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(data), nullptr);
                    std::cout << "answered" << std::endl;
                    return G_SOURCE_REMOVE;
                },
                invocation);
        },
        nullptr,
        nullptr,
        {nullptr}};
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                           nullptr, nullptr, &error))
        die("cannot export the file manager: " + take(error));
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer) { std::cout << "file manager" << std::endl; },
        [](GDBusConnection*, const gchar*, gpointer) { die("another file manager owns the name"); }, nullptr,
        nullptr);
    // Nothing keeps the loop, as nothing quits it.
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

// ---- client side -------------------------------------------------------------------------------

GVariant* get_property(GDBusConnection* bus, const std::string& service, const std::string& path,
                       const char* interface, const char* property) {
    // The value returned at the end belongs to the caller, who must release it. A failed read ends
    // the process, so callers need no null check.
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) die(std::string("cannot read ") + property + ": " + take(error));
    // "v" unwraps the variant and takes a reference of its own, so the value outlives the reply
    // released below.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// Ends the process when no watcher answers; wait_for_item() therefore asks the bus whether the
// name is owned before it calls this.
std::vector<std::string> registered_items(GDBusConnection* bus) {
    GError* error = nullptr;
    // NO_AUTO_START keeps the bus from launching a watcher service just because it was asked,
    // which would change the session under test.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    if (!reply) die("no tray watcher answers: " + take(error));
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::vector<std::string> items;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
    // Released after the loop, because the strings in it are borrowed from value; emplace_back has
    // copied them by now.
    g_variant_unref(value);
    g_variant_unref(reply);
    return items;
}

// A registered entry split into the two parts a call needs: the bus name, and the object path with
// its leading slash.
struct Address {
    std::string service, path;
};

// The commands act on the oldest registration, so a test with several items reaches just that one.
Address first_item(GDBusConnection* bus) {
    auto items = registered_items(bus);
    if (items.empty()) die("no tray item is registered");
    // ":1.42/StatusNotifierItem" has its first slash at 5, giving ":1.42" and
    // "/StatusNotifierItem". Later slashes stay in the path.
    const auto slash = items.front().find('/');
    return {items.front().substr(0, slash), items.front().substr(slash)};
}

// Takes over the reference, so it can wrap get_property() directly; the text is copied before the
// release.
std::string string_of(GVariant* value) {
    std::string out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return out;
}

// What a person reads: dbusmenu marks a mnemonic with "_" and writes a literal one as "__".
std::string shown_label(std::string_view label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_') {
            // In "my__dog" the check at index 2 sees a second underscore, writes one and skips
            // past the pair, giving "my_dog". In "_Quit" the single one is dropped, giving "Quit".
            // The length test keeps a trailing underscore from reading past the end.
            if (i + 1 < label.size() && label[i + 1] == '_') out += '_', ++i;
            continue;
        }
        out += label[i];
    }
    return out;
}

// Turns one layout node and, by recursion, everything below it into JSON. The node stays the
// caller's; the references taken here are released at the end.
Json menu_node(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // "@" takes each container whole, with a reference of its own, instead of unpacking it.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    Json out = Json::object();
    out["id"] = id;
    // dbusmenu leaves out properties that have their default value, so a node without a type is a
    // standard one.
    std::string type = "standard";
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // Collected apart so that id, label and type come first in the output: this JSON type keeps
    // the order of insertion.
    Json extra = Json::object();
    // The key is borrowed but each value is a new reference, released at the end of the body.
    // Values other than strings, booleans and 32-bit integers, such as icon data, are left out of
    // the JSON.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        const std::string k(key);
        if (k == "label") {
            out["label"] = shown_label(g_variant_get_string(value, nullptr));
        } else if (k == "type") {
            type = g_variant_get_string(value, nullptr);
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
            extra[k] = g_variant_get_string(value, nullptr);
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            extra[k] = static_cast<bool>(g_variant_get_boolean(value));
        } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
            extra[k] = g_variant_get_int32(value);
        }
        g_variant_unref(value);
    }
    out["type"] = type;
    for (auto& [k, v] : extra.items()) out[k] = v;
    Json kids = Json::array();
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Each child is wrapped in a variant of its own; "v" removes the wrapper, so the recursive
    // call gets a plain node.
    while (g_variant_iter_next(&iter, "v", &child)) {
        kids.push_back(menu_node(child));
        g_variant_unref(child);
    }
    // A leaf gets no "children" key at all, so readers must allow for its absence, as
    // menu_layout() and click() do.
    if (!kids.empty()) out["children"] = kids;
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}

Json menu_layout(GDBusConnection* bus, const std::string& service, const std::string& path) {
    GError* error = nullptr;
    // An empty list of property names asks for all properties.
    const gchar* none[] = {nullptr};
    // Parent 0 is the root of the menu and depth -1 asks for all levels, so one call fetches every
    // submenu.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), menu_interface, "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) die("cannot read the menu: " + take(error));
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    Json out = menu_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    // The root is just a container, so its children are returned as the top level; an empty menu
    // gives an empty array.
    return out.contains("children") ? out["children"] : Json::array();
}

// Reads the properties one by one. If any of them cannot be read the process ends, so the JSON is
// printed complete or not at all.
Json show(GDBusConnection* bus) {
    const auto item = first_item(bus);
    Json out = Json::object();
    out["service"] = item.service + item.path;
    out["id"] = string_of(get_property(bus, item.service, item.path, item_interface, "Id"));
    out["title"] = string_of(get_property(bus, item.service, item.path, item_interface, "Title"));
    out["status"] = string_of(get_property(bus, item.service, item.path, item_interface, "Status"));

    GVariant* tooltip = get_property(bus, item.service, item.path, item_interface, "ToolTip");
    const gchar* tip_title = nullptr;
    // The tooltip is a structure of icon name, icon pixmaps, title and text, so index 2 is the
    // title. The string is borrowed and must be copied into the JSON before the tooltip is
    // released.
    g_variant_get_child(tooltip, 2, "&s", &tip_title);
    out["tooltip"] = tip_title;
    g_variant_unref(tooltip);

    GVariant* pixmaps = get_property(bus, item.service, item.path, item_interface, "IconPixmap");
    Json icons = Json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, pixmaps);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
        gsize n = 0;
        // The element size of 1 makes n a count of bytes. The pointer leads into bytes, so it is
        // used before the release below.
        const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
        std::size_t opaque = 0;
        // Pixels are four bytes each in ARGB order, and the bound skips an incomplete last one:
        // with 8 bytes it looks at 0 and 4, with 6 bytes at 0 alone. A half-transparent pixel
        // counts too, so zero means that the icon cannot be seen at all.
        for (gsize i = 0; i + 3 < n; i += 4) opaque += data[i] != 0;  // alpha comes first
        icons.push_back({{"width", w}, {"height", h}, {"bytes", n}, {"visiblePixels", opaque}});
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
    out["icons"] = icons;

    GVariant* is_menu = get_property(bus, item.service, item.path, item_interface, "ItemIsMenu");
    out["itemIsMenu"] = static_cast<bool>(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);

    // The menu is a separate object on the same connection; this property holds its path.
    GVariant* menu_path = get_property(bus, item.service, item.path, item_interface, "Menu");
    const std::string menu = g_variant_get_string(menu_path, nullptr);
    g_variant_unref(menu_path);
    out["menuPath"] = menu;
    out["menu"] = menu_layout(bus, item.service, menu);
    return out;
}

// Splits at each ">" and trims spaces around the parts, so "Pets > Mimi" gives "Pets" and "Mimi".
// Text without ">" gives one part, and the result is never empty, which click() depends on.
std::vector<std::string> split_labels(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find('>', start);
        auto part = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        while (!part.empty() && part.back() == ' ') part.pop_back();
        parts.push_back(part);
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// Walks down the menu one label at a time and sends the event to the last node found. The labels
// are compared as a person reads them, after shown_label() has removed the mnemonic marks.
int click(GDBusConnection* bus, const std::string& labels) {
    const auto item = first_item(bus);
    GVariant* menu_path = get_property(bus, item.service, item.path, item_interface, "Menu");
    const std::string menu = g_variant_get_string(menu_path, nullptr);
    g_variant_unref(menu_path);
    Json level = menu_layout(bus, item.service, menu);
    std::optional<int> target;
    for (const auto& label : split_labels(labels)) {
        // Points into level, so it is used up before level is replaced at the end of the body. If
        // two nodes share a label, the first in menu order wins.
        const Json* found = nullptr;
        for (const auto& node : level)
            if (!found && node.value("label", "") == label) found = &node;
        if (!found) die("no menu item labelled " + label);
        target = (*found)["id"].get<int>();
        // value() returns a copy, so replacing the array that found points into does no harm. A
        // leaf gives an empty array, and a further label then ends in the "no menu item" error.
        level = found->value("children", Json::array());
    }
    GError* error = nullptr;
    // The event carries the node's id, the event name, an unused data value and a timestamp.
    // target is set by now, since there was at least one label and each was found or ended the
    // process.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, item.service.c_str(), menu.c_str(), menu_interface, "Event",
                                    g_variant_new("(isvu)", *target, "clicked", g_variant_new_int32(0),
                                                  static_cast<guint32>(time(nullptr))),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) die("the click was refused: " + take(error));
    g_variant_unref(reply);
    return 0;
}

// The two zeros are the screen position that these methods take. A method the item does not
// implement comes back as an error and ends the process with code 1.
int call_item(GDBusConnection* bus, const char* method) {
    const auto item = first_item(bus);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, item.service.c_str(), item.path.c_str(),
                                                  item_interface, method, g_variant_new("(ii)", 0, 0),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) die(std::string(method) + " was refused: " + take(error));
    g_variant_unref(reply);
    return 0;
}

// Polls until an item shows up, so it can be started before the watcher or the program under test.
int wait_for_item(GDBusConnection* bus, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        GError* error = nullptr;
        // Asks the bus itself whether the watcher's name is owned, because registered_items()
        // would end the process while there is no watcher yet.
        GVariant* owner = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            &error);
        gboolean has_owner = FALSE;
        if (owner) {
            g_variant_get(owner, "(b)", &has_owner);
            g_variant_unref(owner);
        } else {
            // A failed question counts as "not yet" and is asked again in the next round; the
            // error still has to be freed.
            g_clear_error(&error);
        }
        if (has_owner) {
            auto items = registered_items(bus);
            if (!items.empty()) {
                std::cout << items.front() << "\n";
                return 0;
            }
        }
        // Checked after an attempt, so even a wait of 0 seconds looks once. With 0.12 s and quick
        // answers the looks come at about 0, 50, 100 and 150 ms, and the last one gives up.
        if (std::chrono::steady_clock::now() > deadline) die("no tray item registered in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// The serving commands come first and open the bus themselves; the others share the connection
// opened further down.
int main(int argc, char** argv) {
    if (argc < 2)
        die("usage: velk-tray-host serve|wait [s]|show|click "
            "LABELS|activate|secondary-activate|context-menu");
    const std::string command = argv[1];
    if (command == "serve") return serve();
    if (command == "file-manager") return file_manager();
    if (command == "file-manager-held") {
        if (argc < 3) die("file-manager-held needs the file that releases the calls");
        // Must be set before file_manager() runs, since its handler reads this to choose between
        // answering at once and holding the call.
        held_until = argv[2];
        return file_manager();
    }
    GDBusConnection* bus = session_bus();
    // atof gives 0 for text that is not a number, which leaves a single look instead of the
    // default ten seconds.
    if (command == "wait") return wait_for_item(bus, argc > 2 ? std::atof(argv[2]) : 10.0);
    if (command == "show") {
        std::cout << show(bus).dump(2) << "\n";
        return 0;
    }
    if (command == "click") {
        if (argc < 3) die("click needs the item's labels");
        return click(bus, argv[2]);
    }
    if (command == "activate") return call_item(bus, "Activate");
    if (command == "secondary-activate") return call_item(bus, "SecondaryActivate");
    if (command == "context-menu") return call_item(bus, "ContextMenu");
    // Comes after the connection is opened, so without a session bus an unknown command reports
    // the missing bus instead.
    die("unknown command " + command);
}

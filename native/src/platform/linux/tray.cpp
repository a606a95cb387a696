// The tray icon as a StatusNotifierItem on the session bus, its menu exported with
// libdbusmenu-glib. A host calls Activate for a left click and opens the exported menu itself on
// a right click, so the program sees both kinds of click. Everything here runs on the main thread;
// the callbacks are queued on the main loop so that a callback may replace the very menu whose
// item called it.

#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/app.hpp"
#include "platform/desktop_rules.hpp"
#include "platform/linux/gerror.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace velk::platform {
namespace {

// Publishes a tray icon and its menu on the session bus and turns the host's calls into the
// program's click and menu events. Creating a tray puts an item in a shared registry, exports it
// and then builds its menu; the item announces itself to the watcher once its bus name is owned
// and the watcher is present, in whichever order that happens. Later changes find the item by id
// and update both the stored spec and what is exported. Bus and menu callbacks hold raw pointers
// to the item, so it must stay in the registry while they can still fire.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description: a method or property not listed here never
// reaches the handlers below. The types returned by on_get_property must match the signatures
// given here; a(iiay), for instance, is an array of width, height and pixel bytes.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One icon: what the program asked for and its state on the bus. Property reads are answered from
// spec, so the setters must keep it current. The address is given to callbacks, which is why the
// registry holds items by pointer and never moves them.
struct TrayItem {
    App* app = nullptr;
    TrayIconSpec spec;
    std::vector<std::uint8_t> pixmap;  // the icon as ARGB32, network byte order
    // Becomes part of the bus name and the menu path. Only the icon with serial 1 is exported.
    int serial = 0;

    // Bus side; all empty when there is no session bus (the icon then exists for the program only).
    GDBusConnection* bus = nullptr;
    std::string bus_name;
    std::string menu_path;
    // For this id and the next two, zero means that nothing is registered.
    guint name_owner = 0;
    guint object_registration = 0;
    guint watcher_watch = 0;
    // This flag and the next must both be true before the icon is registered with the host.
    bool name_acquired = false;
    bool watcher_present = false;
    bool said_no_watcher = false;
    DbusmenuServer* server = nullptr;
    // Holds one reference, given up when the next menu takes its place.
    DbusmenuMenuitem* root = nullptr;
    // Borrowed pointers into the tree under root, so the two have to be replaced together.
    std::map<std::string, DbusmenuMenuitem*> check_items;  // program id -> item of the current menu
};

struct Trays {
    // Guards the map and the counter, not the contents of the items.
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<TrayItem>> items;
    int next_serial = 1;
};

Trays& trays() {
    static Trays value;
    return value;
}

// The lock covers the lookup only. The pointer stays good afterwards because an item leaves the
// map only when its own creation fails.
TrayItem* find_tray(std::string_view id) {
    auto& t = trays();
    std::lock_guard lock(t.mutex);
    auto it = t.items.find(std::string(id));
    return it == t.items.end() ? nullptr : it->second.get();
}

GDBusNodeInfo* item_info() {
    // Parsed on first use and kept for the life of the process.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    return info;
}

// Runs fn from the main loop's next turn: a callback then never runs inside the signal emission
// or method call that caused it.
void later(std::function<void()> fn) {
    using Call = std::function<void()>;
    // A C callback carries only a pointer, so the closure moves to the heap. Closures queued here
    // run in the order they were added, and the default priority, above that of ordinary idle
    // work, puts them ahead of pending redraws.
    auto heap = std::make_unique<Call>(std::move(fn));
    // The idle source owns the closure from here on and frees it when it is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Call*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap.release(), [](gpointer data) { std::unique_ptr<Call> owned(static_cast<Call*>(data)); });
}

void deliver_click(TrayItem* tray, TrayIconEvent::Kind kind, MouseButton button) {
    // The handler and the app are copied out, so the queued closure holds no pointer to the tray
    // item.
    auto handler = tray->spec.on_icon_event;
    if (!handler) return;
    App* app = tray->app;
    later([app, handler, kind, button] {
        // One call from the host is a whole click: the press, then the release.
        handler(*app, TrayIconEvent{kind, button, MouseButtonState::Down});
        handler(*app, TrayIconEvent{kind, button, MouseButtonState::Up});
    });
}

// Gives an array with one entry, or an empty one when there is no pixmap. At four bytes a pixel, a
// 22 by 22 icon carries 22 * 22 * 4 = 1936 bytes.
GVariant* pixmap_variant(const TrayItem& tray) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (!tray.pixmap.empty()) {
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, tray.pixmap.data(), tray.pixmap.size(), 1);
        // The @ puts the finished byte array in as it is and takes over its floating reference.
        g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(tray.spec.icon.width),
                              static_cast<gint32>(tray.spec.icon.height), bytes);
    }
    return g_variant_builder_end(&builder);
}

GVariant* empty_pixmaps() {
    // With no elements to infer it from, the element type has to be given.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* tray = static_cast<TrayItem*>(data);
    const std::string_view name(method);
    // Replies first, for every method, since none of them returns a value and the host may be
    // waiting. Scroll gets this empty reply and nothing more.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
        deliver_click(tray, TrayIconEvent::Kind::Click, MouseButton::Left);
    } else if (name == "SecondaryActivate") {
        deliver_click(tray, TrayIconEvent::Kind::Click, MouseButton::Middle);
    } else if (name == "ContextMenu") {
        deliver_click(tray, TrayIconEvent::Kind::Click, MouseButton::Right);
    }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
    auto* tray = static_cast<TrayItem*>(data);
    const std::string_view name(property);
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(tray->spec.id.c_str());
    if (name == "Title") return g_variant_new_string(tray->spec.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // Empty names leave the pixels in IconPixmap as the icon's only source.
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName")
        return g_variant_new_string("");
    if (name == "IconPixmap") return pixmap_variant(*tray);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "ToolTip") {
        // The four fields are icon name, icon pixels, title and description; the tooltip goes in
        // as the title.
        return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tray->spec.tooltip.c_str(), "");
    }
    // False tells the host that the item handles activation itself, so a left click should call
    // Activate instead of opening the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(tray->menu_path.c_str());
    // Reached only by a property that is in the XML but has no answer above. GDBus expects the
    // error to be set whenever null is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

// The third entry, the property setter, is null because the XML declares each property read-only.
const GDBusInterfaceVTable item_vtable = {on_method, on_get_property, nullptr, {nullptr}};

// Does nothing for an icon that is not exported. The signals sent here carry no value: the host
// reads the property again, so spec must be changed before the call.
void emit_item_signal(TrayItem* tray, const char* signal) {
    if (!tray->bus || tray->object_registration == 0) return;
    g_dbus_connection_emit_signal(tray->bus, nullptr, item_path, "org.kde.StatusNotifierItem", signal,
                                  nullptr, nullptr);
}

void register_with_watcher(TrayItem* tray) {
    // Both name callbacks call this. The first to arrive finds the other flag still false and
    // returns; the second sends the registration. When a host restarts, the name is still owned,
    // so its return alone registers the icon again.
    if (!tray->name_acquired || !tray->watcher_present) return;
    // The reply handler gets no pointer to the tray: it only logs a refusal or a timeout after
    // 5000 ms.
    g_dbus_connection_call(
        tray->bus, watcher_name, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", tray->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) {
                g_variant_unref(reply);
            } else {
                log::error_line(std::string("[tray] the tray host refused the icon: ") +
                                (error ? error->message : ""));
                g_clear_error(&error);
            }
        },
        nullptr);
}

void on_menu_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* tray = static_cast<TrayItem*>(data);
    // The signal passes only the menu item, so the program's id is read from the data that
    // build_item attached.
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velk-item-id"));
    auto handler = tray->spec.on_menu_event;
    if (!id || !handler) return;
    App* app = tray->app;
    // The id is copied because the menu may be replaced before the closure runs, which would free
    // the item and its string.
    later([app, handler, item_id = std::string(id)] { handler(*app, item_id); });
}

// Builds an item and, by recursion, everything below it. The caller receives one reference and
// must drop it after appending the item to a parent.
DbusmenuMenuitem* build_item(TrayItem* tray, const desktop::MenuNode& node,
                             std::map<std::string, DbusmenuMenuitem*>& check_items) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    for (const auto& [key, value] : node.properties) {
        if (auto* text = std::get_if<std::string>(&value)) {
            dbusmenu_menuitem_property_set(item, key.c_str(), text->c_str());
        } else if (auto* flag = std::get_if<bool>(&value)) {
            dbusmenu_menuitem_property_set_bool(item, key.c_str(), *flag);
        } else {
            dbusmenu_menuitem_property_set_int(item, key.c_str(), std::get<int>(value));
        }
    }
    // An item without an id gets no handler, so activating it reports nothing.
    if (!node.item_id.empty()) {
        g_object_set_data_full(G_OBJECT(item), "velk-item-id", g_strdup(node.item_id.c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item_activated),
                         tray);
        // The toggle type marks the items that set_item_checked may change. If two share an id,
        // the one built last is kept.
        if (node.properties.contains(DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE)) check_items[node.item_id] = item;
    }
    for (const auto& child : node.children) {
        DbusmenuMenuitem* built = build_item(tray, child, check_items);
        dbusmenu_menuitem_child_append(item, built);
        // The parent took its own reference when the child was appended. Dropping this one makes
        // the parent the owner, so releasing the root frees the whole tree.
        g_object_unref(built);
    }
    return item;
}

// Builds the menu's items and puts them on the exported menu in one step.
void install_menu(TrayItem* tray, const Menu& menu) {
    // Gathered apart and stored along with the new root, so the tray's map never points into a
    // tree that is gone.
    std::map<std::string, DbusmenuMenuitem*> check_items;
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& node : desktop::dbusmenu_layout(menu)) {
        DbusmenuMenuitem* built = build_item(tray, node, check_items);
        dbusmenu_menuitem_child_append(root, built);
        g_object_unref(built);
    }
    DbusmenuMenuitem* old = tray->root;
    tray->root = root;
    tray->check_items = std::move(check_items);
    // There is no server for a hidden icon or without a session bus. The tree is built all the
    // same, so check items can still be found and set.
    if (tray->server) dbusmenu_server_set_root(tray->server, root);
    // Released last, once neither the tray nor the server uses the old root.
    if (old) g_object_unref(old);
}

// Exports the item and its menu; no session bus is not a failure (the icon then stays local).
Status connect_to_bus(TrayItem* tray) {
    GError* error = nullptr;
    tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!tray->bus) {
        // Start-up has said already that the tray is unavailable without a session bus; the icon
        // still exists for the program, which keeps setting its menu and tooltip.
        g_clear_error(&error);
        return {};
    }
    // Process 4321 with serial 1 gets the name org.kde.StatusNotifierItem-4321-1 and the menu path
    // /MenuBar/1.
    tray->bus_name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(tray->serial);
    tray->menu_path = "/MenuBar/" + std::to_string(tray->serial);
    // The object is exported before the name is requested, so a host that learns the name finds an
    // object that can answer.
    tray->object_registration = g_dbus_connection_register_object(
        tray->bus, item_path, item_info()->interfaces[0], &item_vtable, tray, nullptr, &error);
    if (tray->object_registration == 0) {
        std::string text = "cannot export the tray icon: " +
                           linux_desktop::take_error(std::exchange(error, nullptr), "unknown error");
        g_clear_object(&tray->bus);
        return fail(std::move(text));
    }
    tray->server = dbusmenu_server_new(tray->menu_path.c_str());
    // The callbacks of this call and the next come from the main loop, not from within the calls.
    // On the main thread, create_tray has therefore installed the menu before a host hears of the
    // icon.
    tray->name_owner = g_bus_own_name_on_connection(
        tray->bus, tray->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* t = static_cast<TrayItem*>(data);
            t->name_acquired = true;
            register_with_watcher(t);
        },
        nullptr, tray, nullptr);
    tray->watcher_watch = g_bus_watch_name_on_connection(
        tray->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* t = static_cast<TrayItem*>(data);
            t->watcher_present = true;
            register_with_watcher(t);
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* t = static_cast<TrayItem*>(data);
            // GDBus also reports a name as vanished when it had no owner to begin with. The flag
            // tells the cases apart: true means that a host was there and left, false that none
            // has appeared yet, which is logged once.
            if (t->watcher_present) {
                log::error_line(
                    "[tray] the tray host left the session bus; the icon shows again when it is back");
            } else if (!t->said_no_watcher) {
                log::error_line("[tray] no tray host on the session bus yet; the icon shows when one starts");
                t->said_no_watcher = true;
            }
            t->watcher_present = false;
        },
        tray, nullptr);
    return {};
}

}  // namespace

Status App::create_tray(TrayIconSpec spec) {
    auto& t = trays();
    auto tray = std::make_unique<TrayItem>();
    TrayItem* raw = tray.get();
    {
        // Checking the id and inserting the item under one lock keeps two creations with the same
        // id from both succeeding. The raw pointer stays valid, since only the owning pointer
        // moves into the map.
        std::lock_guard lock(t.mutex);
        if (t.items.contains(spec.id)) return fail("a tray icon with the id " + spec.id + " exists already");
        raw->serial = t.next_serial++;
        t.items.emplace(spec.id, std::move(tray));
    }
    raw->app = this;
    // Converted while spec still holds the icon; the next line moves it away.
    raw->pixmap = desktop::argb_pixmap(spec.icon);
    raw->spec = std::move(spec);
    if (raw->serial > 1) {
        // The item object lives at one path per connection, so only the first icon is exported.
        log::error_line("[tray] only one tray icon is shown on this desktop; " + raw->spec.id +
                        " is kept hidden");
    } else if (auto exported = connect_to_bus(raw); !exported) {
        // A copy, because erasing the entry destroys the item that holds the original id.
        const std::string id = raw->spec.id;
        std::lock_guard lock(t.mutex);
        t.items.erase(id);
        return exported;
    }
    // Comes after the export, so that the menu server exists and receives this root.
    install_menu(raw, raw->spec.menu);
    return {};
}

std::optional<Tray> App::tray_by_id(std::string_view id) {
    if (!find_tray(id)) return std::nullopt;
    // The handle is made from the id, not from the item, and its methods look the item up again on
    // each call.
    return Tray(*this, std::string(id));
}

namespace {

// The tray is a main-thread object; a call from elsewhere is handed over and reports success.
template <class Fn>
bool handed_to_main(Fn fn) {
    // False means that nothing was queued and the caller does the work itself. Otherwise the same
    // method runs again on the main thread, passes this test and goes on to its body; its Status
    // is dropped there, so an unknown id goes unreported.
    if (runtime::on_main_thread()) return false;
    runtime::run_on_main([fn = std::move(fn)]() mutable { (void)fn(); });
    return true;
}

}  // namespace

Status Tray::set_menu(Menu menu) {
    // The closure is built before the thread is known, so it copies the menu. Moving it in would
    // leave nothing for the direct path below.
    if (handed_to_main([self = *this, menu]() mutable { return self.set_menu(std::move(menu)); })) return {};
    TrayItem* tray = find_tray(id_);
    if (!tray) return fail("no tray icon " + id_);
    tray->spec.menu = std::move(menu);
    install_menu(tray, tray->spec.menu);
    return {};
}

Status Tray::set_tooltip(std::string tooltip) {
    if (handed_to_main([self = *this, tooltip]() mutable { return self.set_tooltip(std::move(tooltip)); }))
        return {};
    TrayItem* tray = find_tray(id_);
    if (!tray) return fail("no tray icon " + id_);
    tray->spec.tooltip = std::move(tooltip);
    // ToolTip and Title are both answered from the tooltip, so both are announced.
    emit_item_signal(tray, "NewToolTip");
    emit_item_signal(tray, "NewTitle");
    return {};
}

Status Tray::set_item_checked(const std::string& item_id, bool checked) {
    if (handed_to_main(
            [self = *this, item_id, checked]() mutable { return self.set_item_checked(item_id, checked); }))
        return {};
    TrayItem* tray = find_tray(id_);
    if (!tray) return fail("no tray icon " + id_);
    auto it = tray->check_items.find(item_id);
    // An ordinary item fails here just like an unknown id, since only items with a toggle type are
    // in the map.
    if (it == tray->check_items.end()) return fail("the tray menu has no check item " + item_id);
    // Changes the exported item in place, without rebuilding the menu.
    dbusmenu_menuitem_property_set_int(it->second, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, checked ? 1 : 0);
    // The stored menu gets the same mark, at the top level and one level below.
    for (auto& item : tray->spec.menu.items) {
        if (item.id == item_id) item.checked = checked;
        for (auto& child : item.children)
            if (child.id == item_id) child.checked = checked;
    }
    return {};
}

}  // namespace velk::platform

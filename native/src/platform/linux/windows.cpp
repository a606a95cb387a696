// The program's windows: GTK top-levels with one web view each, built from the window table.

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/linux/backend.hpp"
#include "platform/log.hpp"
#include "platform/page_bridge.hpp"
#include "platform/runtime.hpp"
#include "platform/startup_stamps.hpp"

// Last, and without the Xlib macro that would rename the platform's own Status.
#include <gdk/gdkx.h>
#undef Status

namespace velk::platform {

App::App() : backend_(std::make_unique<Backend>()) {}
App::~App() = default;

namespace linux_desktop {
namespace {

void pin_size(GtkWindow* window, int width, int height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

bool on_wayland(GtkWidget* widget) {
    return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget));
}

// Where a window cannot stay above the others (an xdg-shell window; an X window manager that
// does not keep windows above, as weston's for XWayland) the user learns it once, not with every try.
void tell_no_keep_above(App& app, const char* why) {
    auto& b = app.backend();
    if (b.told_no_keep_above) return;
    b.told_no_keep_above = true;
    log::error_line(std::string("[window] always-on-top is not available in this session: ") + why);
}

// Asking an X window manager to keep a window above, said once when it cannot.
void keep_above_on_x11(App& app, GtkWindow* window, bool on) {
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
    if (on && GDK_IS_X11_SCREEN(screen) &&
        !gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE")))
        tell_no_keep_above(app, "the window manager does not keep windows above others");
    gtk_window_set_keep_above(window, on);
}

// The layer that keeps the window above every other, or the one under ordinary windows: the
// protocol has no layer of its own for them.
GtkLayerShellLayer layer_for(bool always_on_top) {
    return always_on_top ? GTK_LAYER_SHELL_LAYER_OVERLAY : GTK_LAYER_SHELL_LAYER_BOTTOM;
}

// The output a layer surface is on: the one it was given, else the display's first.
GdkMonitor* layer_monitor(GtkWindow* window) {
    if (GdkMonitor* monitor = gtk_layer_get_monitor(window)) return monitor;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// The work area of an output in the space of its margins (from the output's top left corner).
GdkRectangle margin_space(GdkMonitor* monitor) {
    GdkRectangle geometry{}, area{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &area);
    return {area.x - geometry.x, area.y - geometry.y, area.width, area.height};
}

// Margins that keep a surface of width x height inside area, as near to (left, top) as it fits;
// one larger than the area keeps its top left corner on it.
std::pair<int, int> inside(const GdkRectangle& area, int width, int height, int left, int top) {
    return {std::clamp(left, area.x, area.x + std::max(0, area.width - width)),
            std::clamp(top, area.y, area.y + std::max(0, area.height - height))};
}

void set_margins(GtkWindow* window, std::pair<int, int> margins) {
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, margins.first);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, margins.second);
}

// The layer shell has no placement of its own: a surface of width x height goes where a window
// manager would put a new window, the middle of its output's work area; once it keeps its place
// (dragged, or shown again where it was hidden), it stays there, as far as the new size still
// fits. A hidden one is shown again at the place this gives it, not at the one it had before.
void place_layer_surface(WindowSlot& slot, int width, int height) {
    auto* window = GTK_WINDOW(slot.window);
    GdkMonitor* monitor = layer_monitor(window);
    if (!monitor) return;
    const GdkRectangle area = margin_space(monitor);
    const auto margins =
        slot.keeps_layer_place
            ? inside(area, width, height, gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_LEFT),
                     gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_TOP))
            : inside(area, width, height, area.x + (area.width - width) / 2,
                     area.y + (area.height - height) / 2);
    set_margins(window, margins);
    if (slot.place.kept) slot.place = {true, margins.first, margins.second};
}

// Makes the window a layer surface on one output, anchored to its top left corner and placed
// by its margins. Tied to no output, the compositor would choose one, and margins meant for one
// output could put the surface off another.
void make_layer_surface(WindowSlot& slot) {
    const auto& c = slot.config;
    auto* window = GTK_WINDOW(slot.window);
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "velk-orrin");
    gtk_layer_set_layer(window, layer_for(c.always_on_top));
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    // Version 4 lets a layer surface take the keyboard when clicked, as a window does.
    if (gtk_layer_get_protocol_version() >= 4)
        gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
    if (GdkMonitor* monitor = layer_monitor(window)) gtk_layer_set_monitor(window, monitor);
    place_layer_surface(slot, static_cast<int>(c.width), static_cast<int>(c.height));
}

// While a drag of a layer surface runs, each motion keeps the pointer's place in the surface
// and the margins on screen when it came; once a frame the surface moves to bring the pressed
// point back under the latest of them. A move asked in one frame is taken to be on screen by
// the next: pointer positions that come before that are read against the margins before it.
gboolean on_layer_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    auto& drag = slot->layer_drag;
    if (!drag.active || !slot->window) return FALSE;
    // A motion without the button means its release went elsewhere. The surface made anew on
    // another output never saw the press, so its motions carry no button: its release ends it.
    if (!(event->state & GDK_BUTTON1_MASK) && !drag.surface_remade) {
        drag.active = false;
        return FALSE;
    }
    GdkWindow* surface = gtk_widget_get_window(slot->window);
    if (!surface) return TRUE;
    // The motion's own place, not the pointer's latest: GDK hands over a frame's motions after
    // it has read everything the compositor sent, and what came after them (sway's motion of the
    // release, against the moved surface) would stand in for them.
    double x = event->x, y = event->y;
    for (GdkWindow* w = event->window; w && w != surface; w = gdk_window_get_parent(w))
        gdk_window_coords_to_parent(w, x, y, &x, &y);
    drag.x = x;
    drag.y = y;
    drag.base_left = drag.shown_left;
    drag.base_top = drag.shown_top;
    drag.moved = true;
    return TRUE;
}

// Moves the dragged surface to the last pointer position taken; over another output, the
// surface goes to that output.
void follow_layer_drag(WindowSlot& slot) {
    auto& drag = slot.layer_drag;
    if (!drag.moved) return;
    drag.moved = false;
    auto* window = GTK_WINDOW(slot.window);
    GdkMonitor* monitor = layer_monitor(window);
    if (!monitor) return;
    // Compositors differ in what they report while the button is held: some keep positions
    // relative to where the surface was when pressed (sway), others to where it is now (KWin).
    // In the first the pointer seems to wander off by as much as the surface moved; in the
    // second it stays near the pressed point, since the surface follows it.
    const double ux = drag.x - drag.press_x, uy = drag.y - drag.press_y;
    const double ax = drag.base_left - drag.start_left, ay = drag.base_top - drag.start_top;
    const bool from_press = std::hypot(ux - ax, uy - ay) < std::hypot(ux, uy);
    const int left = static_cast<int>(std::lround((from_press ? drag.start_left : drag.base_left) + ux));
    const int top = static_cast<int>(std::lround((from_press ? drag.start_top : drag.base_top) + uy));
    const int width = gtk_widget_get_allocated_width(slot.window);
    const int height = gtk_widget_get_allocated_height(slot.window);
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // Where the pointer is on the desktop as a whole decides the output.
    GdkMonitor* under = gdk_display_get_monitor_at_point(gtk_widget_get_display(slot.window),
                                                         geometry.x + left + static_cast<int>(drag.press_x),
                                                         geometry.y + top + static_cast<int>(drag.press_y));
    if (under && under != monitor) {
        GdkRectangle next{};
        gdk_monitor_get_geometry(under, &next);
        const auto margins =
            inside(margin_space(under), width, height, geometry.x + left - next.x, geometry.y + top - next.y);
        set_margins(window, margins);
        slot.keeps_layer_place = true;
        // The surface is made anew on that output; the drag goes on from there.
        gtk_layer_set_monitor(window, under);
        drag.start_left = drag.base_left = drag.shown_left = margins.first;
        drag.start_top = drag.base_top = drag.shown_top = margins.second;
        drag.surface_remade = true;
        return;
    }
    const auto margins = inside(margin_space(monitor), width, height, left, top);
    if (margins.first == gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_LEFT) &&
        margins.second == gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_TOP))
        return;
    set_margins(window, margins);
    slot.keeps_layer_place = true;
}

gboolean on_layer_drag_frame(GtkWidget*, GdkFrameClock*, gpointer data) {
    auto& slot = *static_cast<WindowSlot*>(data);
    auto& drag = slot.layer_drag;
    if (!drag.active) {
        drag.frame_callback = 0;
        return G_SOURCE_REMOVE;
    }
    // The move asked in the frame before is on screen by now.
    drag.shown_left = gtk_layer_get_margin(GTK_WINDOW(slot.window), GTK_LAYER_SHELL_EDGE_LEFT);
    drag.shown_top = gtk_layer_get_margin(GTK_WINDOW(slot.window), GTK_LAYER_SHELL_EDGE_TOP);
    follow_layer_drag(slot);
    return G_SOURCE_CONTINUE;
}

// The release ends the drag where the last motion went, even when that motion came after the
// last frame.
gboolean on_layer_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& slot = *static_cast<WindowSlot*>(data);
    if (event->button != 1 || !slot.layer_drag.active) return FALSE;
    follow_layer_drag(slot);
    slot.layer_drag.active = false;
    return FALSE;
}

void start_layer_drag(WindowSlot& slot, GdkDevice* pointer) {
    GdkWindow* surface = gtk_widget_get_window(slot.window);
    if (!surface) return;
    auto& drag = slot.layer_drag;
    // A press soon after a release finds the last drag's frame callback still there: it carries on.
    const guint frame_callback = drag.frame_callback;
    drag = {};
    drag.frame_callback = frame_callback;
    gdk_window_get_device_position_double(surface, pointer, &drag.press_x, &drag.press_y, nullptr);
    drag.start_left = gtk_layer_get_margin(GTK_WINDOW(slot.window), GTK_LAYER_SHELL_EDGE_LEFT);
    drag.start_top = gtk_layer_get_margin(GTK_WINDOW(slot.window), GTK_LAYER_SHELL_EDGE_TOP);
    drag.base_left = drag.shown_left = drag.start_left;
    drag.base_top = drag.shown_top = drag.start_top;
    drag.active = true;
    if (drag.frame_callback == 0)
        drag.frame_callback = gtk_widget_add_tick_callback(slot.window, on_layer_drag_frame, &slot, nullptr);
}

// The area two rectangles share.
int overlap(const GdkRectangle& a, const GdkRectangle& b) {
    GdkRectangle shared{};
    return gdk_rectangle_intersect(&a, &b, &shared) ? shared.width * shared.height : 0;
}

// An X window left partly off the monitors (a window manager lets a move carry it past the
// screens' edges) goes back whole onto the monitor that shows most of it; one the monitors show
// whole, across two of them too, stays.
void keep_on_monitors(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkRectangle frame{};
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
    int shown = 0, best = 0;
    GdkMonitor* nearest =
        gdk_display_get_monitor_at_point(display, frame.x + frame.width / 2, frame.y + frame.height / 2);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const int on_it = overlap(frame, area);
        shown += on_it;
        if (on_it > best) {
            best = on_it;
            nearest = monitor;
        }
    }
    if (!nearest || shown >= frame.width * frame.height) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(nearest, &area);
    const auto [x, y] = inside(area, frame.width, frame.height, frame.x, frame.y);
    gtk_window_move(window, x, y);
}

// A move the window manager runs ends with the button's release, which goes to the window
// manager: each frame looks whether the button is still down.
gboolean on_x11_move_frame(GtkWidget* widget, GdkFrameClock*, gpointer data) {
    auto& slot = *static_cast<WindowSlot*>(data);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkModifierType state{};
    if (pointer) gdk_device_get_state(pointer, gtk_widget_get_window(widget), nullptr, &state);
    if (pointer && (state & GDK_BUTTON1_MASK)) return G_SOURCE_CONTINUE;
    keep_on_monitors(GTK_WINDOW(widget));
    slot.x11_move_callback = 0;
    return G_SOURCE_REMOVE;
}

void keep_on_monitors_after_move(WindowSlot& slot) {
    if (slot.x11_move_callback == 0)
        slot.x11_move_callback = gtk_widget_add_tick_callback(slot.window, on_x11_move_frame, &slot, nullptr);
}

void deliver_focus(App& app, WindowSlot& slot, bool focused) {
    slot.focused = focused;
    if (slot.handler) {
        Window window(app, slot.config.label);
        CloseRequest unused;
        slot.handler(window, WindowEvent{WindowEventKind::Focused, focused}, unused);
    }
    if (slot.alive && slot.view)
        webkit_web_view_evaluate_javascript(slot.view,
                                            bridge::dispatch_script(bridge::focus_event, focused).c_str(), -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A close asked by the user or by the program: the handler may refuse it, else the window goes.
// Returns whether the window stays.
bool request_close(App& app, WindowSlot& slot) {
    CloseRequest close;
    if (slot.handler) {
        Window window(app, slot.config.label);
        slot.handler(window, WindowEvent{WindowEventKind::CloseRequested, false}, close);
    }
    if (close.refused || !slot.alive) return true;
    slot.alive = false;
    slot.visible = false;
    slot.focused = false;
    GtkWidget* widget = slot.window;
    slot.window = nullptr;
    slot.view = nullptr;
    if (widget) gtk_widget_destroy(widget);
    return false;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    request_close(*slot->app, *slot);
    return TRUE;  // the window is destroyed by request_close when the close stands
}

// A window can also be destroyed from outside (another client destroying its X window makes
// GTK destroy the widget): the slot must forget it then, or later calls would use a dead widget.
void on_destroy(GtkWidget* widget, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    if (slot->window != widget) return;  // a close of ours, already forgotten
    slot->alive = false;
    slot->visible = false;
    slot->focused = false;
    slot->window = nullptr;
    slot->view = nullptr;
}

void on_active(GObject* object, GParamSpec*, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    if (!slot->alive) return;
    deliver_focus(*slot->app, *slot, gtk_window_is_active(GTK_WINDOW(object)));
}

void on_visibility(GtkWidget* widget, gpointer data) {
    static_cast<WindowSlot*>(data)->visible = gtk_widget_get_visible(widget);
}

// The window's click-through state on its surface: an empty input shape lets every click through
// to what lies below.
void apply_input_shape(WindowSlot& slot) {
    GdkWindow* gdk = slot.window ? gtk_widget_get_window(slot.window) : nullptr;
    if (!gdk) return;
    if (slot.ignore_cursor) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
}

// Each map gets the state again: a Wayland surface made for a show has no input region of its own.
void on_map(GtkWidget*, gpointer data) {
    apply_input_shape(*static_cast<WindowSlot*>(data));
}

// The view's presses and releases, seen before the page's handlers (and so before a drag it asks for).
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;  // a double click's extra event repeats its press
    static_cast<WindowSlot*>(data)->press = {event->button, event->time, event->x_root, event->y_root, true};
    return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& press = static_cast<WindowSlot*>(data)->press;
    if (event->button == press.button) press.held = false;
    return FALSE;
}

// Whether the last press is a left press still down: its release has not come, and the pointer
// agrees (on X11 that asks the server, which may have a release still on its way to us). A drag
// follows the left button only; the end of a window manager's move and the layer surface's drag
// both watch that button.
bool press_held(WindowSlot& slot, GdkDevice* pointer) {
    const auto& press = slot.press;
    if (!press.held || press.button != 1) return false;
    GdkWindow* gdk = gtk_widget_get_window(slot.window);
    if (!gdk) return false;
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gdk, nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

// A window without a place of the table's (the centred ones keep being centred) goes back where it
// was hidden: shown again, it would otherwise be placed afresh by the window manager.
void keep_place(WindowSlot& slot) {
    auto* window = GTK_WINDOW(slot.window);
    if (slot.config.center || !gtk_widget_get_visible(slot.window)) return;
    if (slot.layer_surface) {
        slot.place = {true, gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_LEFT),
                      gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_TOP)};
    } else if (!on_wayland(slot.window)) {  // an xdg-shell window has no position of its own to keep
        slot.place.kept = true;
        gtk_window_get_position(window, &slot.place.x, &slot.place.y);
    }
}

void restore_place(WindowSlot& slot) {
    if (!slot.place.kept || gtk_widget_get_visible(slot.window)) return;
    auto* window = GTK_WINDOW(slot.window);
    if (slot.layer_surface) {
        set_margins(window, {slot.place.x, slot.place.y});
        slot.keeps_layer_place = true;  // a new size no longer moves it to the middle
    } else {
        gtk_window_move(window, slot.place.x, slot.place.y);
    }
}

// A page never leaves the program's own origin, neither in its own view nor in a new one.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(navigation);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !bridge::navigation_allowed(uri)) {
        log::error_line(std::string("[window] navigation refused: ") + (uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_realize(GtkWidget* widget, gpointer data) {
    auto* slot = static_cast<WindowSlot*>(data);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return;
    if (!slot->config.maximizable || !slot->config.resizable) {
        int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
        if (slot->config.minimizable) functions |= GDK_FUNC_MINIMIZE;
        if (slot->config.resizable) functions |= GDK_FUNC_RESIZE;
        if (slot->config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
    }
    if (!slot->config.shadow && !on_wayland(widget)) {
        // X compositors (picom) draw no shadow for a window that asks for none this way.
        const gulong none = 0;
        gdk_property_change(gdk, gdk_atom_intern_static_string("_COMPTON_SHADOW"),
                            gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(&none), 1);
    }
}

WebKitWebView* make_view(WindowSlot& slot, WebKitWebView* related) {
    slot.content = webkit_user_content_manager_new();
    auto* script = webkit_user_script_new(bridge::label_script(slot.config.label).c_str(),
                                          WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(slot.content, script);
    webkit_user_script_unref(script);
    if (stamps::enabled()) {
        auto* stamps_script =
            webkit_user_script_new(stamps::page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(slot.content, stamps_script);
        webkit_user_script_unref(stamps_script);
    }

    // Views related to the first one share its web process, so three windows cost about one.
    GtkWidget* widget =
        related
            ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                      slot.content, nullptr))
            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                      "user-content-manager", slot.content, nullptr));
    auto* view = WEBKIT_WEB_VIEW(widget);
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The pages' start-up stamps are console lines; the web process writes them to its stdout.
    if (stamps::enabled()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    return view;
}

void build_window(App& app, WindowSlot& slot, WebKitWebView* related) {
    const auto& c = slot.config;
    slot.app = &app;
    gpointer data = &slot;  // slots live as long as the process
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    slot.window = window;
    auto* win = GTK_WINDOW(window);
    gtk_window_set_title(win, c.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
    // A window the user may not resize is still resizable for GTK, held at one size by its
    // hints: GTK 3 keeps a non-resizable window at least as large as its default size and as
    // the web view's natural size (the page's last layout), so it could grow but never shrink.
    gtk_window_set_resizable(win, TRUE);
    if (!c.resizable) pin_size(win, static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_window_set_decorated(win, c.decorations);
    if (c.always_on_top && on_wayland(window)) {
        if (gtk_layer_is_supported()) {
            slot.layer_surface = true;
            make_layer_surface(slot);
        } else {
            tell_no_keep_above(app, "the Wayland compositor offers no layer-shell");
        }
    }
    keep_above_on_x11(app, win, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
    gtk_window_set_focus_on_map(win, c.focus);
    gtk_window_set_deletable(win, c.closable);
    // GTK centres a window on the monitor under the pointer: a session without a seat has no
    // pointer to ask (and a Wayland compositor places windows itself anyway).
    if (c.center && gdk_display_get_default_seat(gtk_widget_get_display(window)))
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (c.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    slot.view = make_view(slot, related);
    // The window's size is the view's: a window that cannot be resized takes its child's request.
    gtk_widget_set_size_request(GTK_WIDGET(slot.view), static_cast<int>(c.width), static_cast<int>(c.height));
    if (c.transparent) {
        // Before the first load, so the page never flashes a white background.
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(slot.view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(slot.view));
    gtk_widget_show(GTK_WIDGET(slot.view));

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), data);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), data);
    g_signal_connect(window, "show", G_CALLBACK(on_visibility), data);
    g_signal_connect(window, "hide", G_CALLBACK(on_visibility), data);
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), data);
    g_signal_connect_after(window, "map", G_CALLBACK(on_map), data);
    g_signal_connect(slot.view, "button-press-event", G_CALLBACK(on_button_press), data);
    g_signal_connect(slot.view, "button-release-event", G_CALLBACK(on_button_release), data);
    g_signal_connect(slot.view, "decide-policy", G_CALLBACK(on_decide_policy), data);
    if (slot.layer_surface) {
        // Ahead of the view's own handlers, which take every pointer event.
        g_signal_connect(slot.view, "motion-notify-event", G_CALLBACK(on_layer_motion), data);
        g_signal_connect(slot.view, "button-release-event", G_CALLBACK(on_layer_release), data);
    }

    if (!app.backend().config.default_icon.rgba.empty()) {
        const auto& icon = app.backend().config.default_icon;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    // Hidden windows exist on the display too (realized, unmapped), so they can be found.
    gtk_widget_realize(window);
    const std::string url =
        std::string(bridge::own_origin) + "/" + (c.url.starts_with('/') ? c.url.substr(1) : c.url);
    webkit_web_view_load_uri(slot.view, url.c_str());
    if (c.visible) gtk_widget_show(window);
}

}  // namespace

WindowSlot* find_slot(App& app, std::string_view label) {
    for (auto& slot : app.backend().windows)
        if (slot->config.label == label && slot->alive) return slot.get();
    return nullptr;
}

WindowSlot* slot_of_view(App& app, WebKitWebView* view) {
    for (auto& slot : app.backend().windows)
        if (slot->alive && slot->view == view) return slot.get();
    return nullptr;
}

void create_windows(App& app) {
    auto& b = app.backend();
    for (const auto& config : b.config.windows) {
        auto slot = std::make_unique<WindowSlot>();
        slot->config = config;
        b.windows.push_back(std::move(slot));
    }
    WebKitWebView* first = nullptr;
    for (auto& slot : b.windows) {
        build_window(app, *slot, first);
        if (!first) first = slot->view;
    }
}

void destroy_windows(App& app) {
    for (auto& slot : app.backend().windows) {
        if (!slot->alive) continue;
        slot->alive = false;
        if (slot->window) gtk_widget_destroy(slot->window);
        slot->window = nullptr;
        slot->view = nullptr;
    }
}

void evaluate_in_views(App& app, const std::string& script, std::string_view label) {
    for (auto& slot : app.backend().windows) {
        if (!slot->alive || !slot->view) continue;
        if (!label.empty() && slot->config.label != label) continue;
        webkit_web_view_evaluate_javascript(slot->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace linux_desktop

// ---- Window operations: at once on the main thread, else queued there in order -------------------

namespace {

using linux_desktop::WindowSlot;

Status on_window(const Window& window, std::function<void(App&, WindowSlot&)> op) {
    App& app = window.app();
    if (!linux_desktop::find_slot(app, window.label())) return fail(window_not_found_text(window.label()));
    runtime::run_on_main([&app, label = window.label(), op = std::move(op)] {
        if (auto* slot = linux_desktop::find_slot(app, label); slot && slot->window) op(app, *slot);
    });
    return {};
}

GtkWindow* gtk_of(WindowSlot& slot) {
    return GTK_WINDOW(slot.window);
}

}  // namespace

Status Window::show() {
    return on_window(*this, [](App&, WindowSlot& s) {
        linux_desktop::restore_place(s);
        gtk_widget_show(s.window);
    });
}

Status Window::hide() {
    return on_window(*this, [](App&, WindowSlot& s) {
        linux_desktop::keep_place(s);
        gtk_widget_hide(s.window);
    });
}

Status Window::close() {
    return on_window(*this, [](App& app, WindowSlot& s) { linux_desktop::request_close(app, s); });
}

Status Window::unminimize() {
    return on_window(*this, [](App&, WindowSlot& s) { gtk_window_deiconify(gtk_of(s)); });
}

Status Window::set_focus() {
    return on_window(*this, [](App&, WindowSlot& s) {
        // Focus goes to a window on screen; a hidden one keeps waiting for its show.
        if (gtk_widget_get_visible(s.window)) gtk_window_present_with_time(gtk_of(s), GDK_CURRENT_TIME);
    });
}

Result<bool> Window::is_visible() {
    auto* slot = linux_desktop::find_slot(*app_, label_);
    if (!slot) return fail(window_not_found_text(label_));
    if (runtime::on_main_thread() && slot->window)
        return static_cast<bool>(gtk_widget_get_visible(slot->window));
    return slot->visible.load();
}

Result<bool> Window::is_focused() {
    auto* slot = linux_desktop::find_slot(*app_, label_);
    if (!slot) return fail(window_not_found_text(label_));
    if (runtime::on_main_thread() && slot->window)
        return static_cast<bool>(gtk_window_is_active(gtk_of(*slot)));
    return slot->focused.load();
}

Status Window::set_always_on_top(bool on) {
    return on_window(*this, [on](App& app, WindowSlot& s) {
        if (s.layer_surface) {
            gtk_layer_set_layer(gtk_of(s), linux_desktop::layer_for(on));
            return;
        }
        if (on && linux_desktop::on_wayland(s.window))
            linux_desktop::tell_no_keep_above(app, "the Wayland compositor offers no layer-shell");
        linux_desktop::keep_above_on_x11(app, gtk_of(s), on);
    });
}

Status Window::set_size(double width, double height) {
    return on_window(*this, [width, height](App&, WindowSlot& s) {
        const int w = static_cast<int>(width + 0.5), h = static_cast<int>(height + 0.5);
        gtk_widget_set_size_request(GTK_WIDGET(s.view), w, h);
        gtk_window_set_default_size(gtk_of(s), w, h);
        if (!s.config.resizable) linux_desktop::pin_size(gtk_of(s), w, h);
        gtk_window_resize(gtk_of(s), w, h);
        if (s.layer_surface) linux_desktop::place_layer_surface(s, w, h);
    });
}

Status Window::set_ignore_cursor_events(bool ignore) {
    return on_window(*this, [ignore](App&, WindowSlot& s) {
        s.ignore_cursor = ignore;
        linux_desktop::apply_input_shape(s);
    });
}

Status Window::start_dragging() {
    return on_window(*this, [](App&, WindowSlot& s) {
        // A session without a seat has no pointer to drag with (and GDK complains when asked).
        GdkDisplay* display = gtk_widget_get_display(s.window);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        // A quick click is over before the page's request arrives: a move started then would
        // follow the pointer with no button held. Each press starts one move at most.
        if (!linux_desktop::press_held(s, pointer)) return;
        const auto press = s.press;
        s.press.held = false;
        if (s.layer_surface) {
            linux_desktop::start_layer_drag(s, pointer);
            return;
        }
        gtk_window_begin_move_drag(gtk_of(s), static_cast<int>(press.button), static_cast<int>(press.root_x),
                                   static_cast<int>(press.root_y), press.time);
        // An xdg-shell window has no position of its own: its compositor keeps it on screen.
        if (!linux_desktop::on_wayland(s.window)) linux_desktop::keep_on_monitors_after_move(s);
    });
}

void Window::on_window_event(WindowEventHandler handler) {
    runtime::run_on_main([&app = *app_, label = label_, handler = std::move(handler)]() mutable {
        if (auto* slot = linux_desktop::find_slot(app, label)) slot->handler = std::move(handler);
    });
}

// ---- The application ---------------------------------------------------------------------------

std::optional<Window> App::window(std::string_view label) {
    if (!linux_desktop::find_slot(*this, label)) return std::nullopt;
    return Window(*this, std::string(label));
}

std::vector<Window> App::windows() {
    std::vector<Window> out;
    for (auto& slot : backend_->windows)
        if (slot->alive) out.emplace_back(*this, slot->config.label);
    return out;
}

// Events always go through the main queue, from the main thread too, so that the pages see them
// in the order they were emitted whichever thread emitted them.
Status App::emit(std::string_view event, const Json& payload) {
    linux_desktop::post_to_main([this, script = bridge::dispatch_script(event, payload)] {
        linux_desktop::evaluate_in_views(*this, script);
    });
    return {};
}

Status App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    if (!linux_desktop::find_slot(*this, label)) return fail(window_not_found_text(label));
    linux_desktop::post_to_main(
        [this, label = std::string(label), script = bridge::dispatch_script(event, payload)] {
            linux_desktop::evaluate_in_views(*this, script, label);
        });
    return {};
}

void App::exit(int code) {
    runtime::run_on_main([this, code] {
        backend_->exit_code = code;
        if (backend_->application) g_application_quit(G_APPLICATION(backend_->application));
    });
}

const std::string& App::version() const {
    return backend_->config.version;
}
const std::string& App::identifier() const {
    return backend_->config.identifier;
}
const Icon& App::default_icon() const {
    return backend_->config.default_icon;
}

}  // namespace velk::platform

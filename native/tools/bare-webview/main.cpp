// The bare web view: a window of the pet window's kind (undecorated, transparent, kept above,
// no shadow) holding one WebKitGTK view with the same settings, showing one page and nothing
// else. The benchmarks run it beside the program to tell what the stack itself costs.
//
//   velk-bare-webview URL WIDTH HEIGHT
//
// The window's title follows the page's, so a benchmark can read what the page reports.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velk::bare {
namespace {

void on_title(WebKitWebView* view, GParamSpec*, gpointer window) {
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(window), title ? title : "");
}

void on_realize(GtkWidget* widget, gpointer) {
    const gulong none = 0;
    gdk_property_change(gtk_widget_get_window(widget), gdk_atom_intern_static_string("_COMPTON_SHADOW"),
                        gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                        reinterpret_cast<const guchar*>(&none), 1);
}

int run(const char* url, int width, int height) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* win = GTK_WINDOW(window);
    gtk_window_set_default_size(win, width, height);
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);

    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), window);
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

}  // namespace
}  // namespace velk::bare

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: velk-bare-webview URL WIDTH HEIGHT\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    return velk::bare::run(argv[1], std::atoi(argv[2]), std::atoi(argv[3]));
}

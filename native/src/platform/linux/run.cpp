// The event loop and the single instance: a GtkApplication on the session bus. The first
// process builds the windows and runs the set-up step; a later launch hands its command line
// and working folder to the first and ends with exit code 0 before it makes any window.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/linux/backend.hpp"
#include "platform/linux/gerror.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/startup_stamps.hpp"

namespace velk::platform {
namespace {

// The process's own arguments, as the kernel has them.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) args.push_back(std::move(current));
    if (args.empty()) args.push_back("velk-orrin");
    return args;
}

void start(App& app) {
    auto& b = app.backend();
    b.started = true;
    if (b.has_session_bus && !b.config.windows.empty()) linux_desktop::start_web_bus(b.config.identifier);
    linux_desktop::register_scheme(app);
    linux_desktop::create_windows(app);
    stamps::stamp("windows built, pages asked for");
    if (b.setup) {
        if (auto ok = b.setup(app); !ok) {
            log::error_line("the set-up step failed: " + ok.error());
            std::abort();
        }
    }
    stamps::stamp("set-up step done");
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    App& app = *static_cast<App*>(data);
    auto& b = app.backend();
    if (!g_application_command_line_get_is_remote(command_line) && !b.started) {
        start(app);
        return 0;
    }
    SecondLaunch launch;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
    g_strfreev(argv);
    if (const gchar* cwd = g_application_command_line_get_cwd(command_line)) launch.cwd = cwd;
    if (b.on_second_instance) b.on_second_instance(app, launch);
    return 0;
}

}  // namespace

int run(RunOptions options) {
    // Mesa's software renderer (llvmpipe, used where there is no GPU) splits each frame over one
    // thread per core; for a pet window the hand-offs cost more than they save (a fifth to a third
    // of the web process's CPU at 520x400). The web processes inherit this; a user's own choice stays.
    setenv("LP_NUM_THREADS", "2", 0);
    // Every new media pipeline starts streaming threads, and glibc gives each thread its own heap
    // arena that it rarely hands back: with two arenas the web process stops growing clip by clip.
    setenv("MALLOC_ARENA_MAX", "2", 0);
    auto app = std::make_unique<App>();
    auto& b = app->backend();
    b.config = std::move(options.config);
    b.on_command = std::move(options.on_command);
    b.setup = std::move(options.setup);
    b.on_second_instance = std::move(options.on_second_instance);
    linux_desktop::set_main_thread();
    // A Wayland session that also offers an X display (XWayland) runs the program as an X client:
    // there the pet can stay above the others, be placed and be clicked through on any desktop.
    // A backend the user chose with GDK_BACKEND stands.
    if (!g_getenv("GDK_BACKEND")) gdk_set_allowed_backends("x11,wayland");

    const std::string id = g_application_id_is_valid(b.config.identifier.c_str()) ? b.config.identifier : "";
    GtkApplication* application =
        gtk_application_new(id.empty() ? nullptr : id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    b.application = application;
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), app.get());

    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
        log::error_line(std::string("running the application failed: ") +
                        linux_desktop::take_error(error, "unknown error"));
        std::abort();
    }
    stamps::stamp("GTK up (application registered)");
    const bool remote = g_application_get_is_remote(G_APPLICATION(application));
    b.has_session_bus = g_application_get_dbus_connection(G_APPLICATION(application)) != nullptr;
    if (!b.has_session_bus)
        log::error_line("[app] no session bus: single instance and the tray are unavailable");
    // The windows are not added to the application, so it would quit when set-up returns.
    if (!remote) g_application_hold(G_APPLICATION(application));

    auto args = own_arguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status =
        g_application_run(G_APPLICATION(application), static_cast<int>(args.size()), argv.data());
    if (remote) {
        g_object_unref(application);
        return status;
    }
    for (auto& fn : b.on_shutdown) fn();
    linux_desktop::destroy_windows(*app);
    linux_desktop::stop_web_bus();
    const int code = b.exit_code;
    b.application = nullptr;
    g_object_unref(application);
    // Work queued for the main thread after this point has no loop to run on; the App stays
    // alive (leaked on purpose) so late callers from worker threads never touch freed memory.
    static_cast<void>(app.release());
    return code;
}

}  // namespace velk::platform

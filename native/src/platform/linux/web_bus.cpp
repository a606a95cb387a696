// The session bus the web processes see. WebKitGTK registers every playing media element as an
// MPRIS player on the session bus, and desktop shells then list the pet's muted clip among their
// media controls; no WebKit setting prevents it. So the web processes get a filtered proxy of the
// bus (xdg-dbus-proxy) that lets them talk only to what WebKit needs (the desktop portal and
// GLib's proxy auto-configuration) and refuses them every name. The program's own connection,
// opened before, stays on the real bus, and so does whatever the program starts itself.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/linux/backend.hpp"
#include "platform/linux/gerror.hpp"
#include "platform/log.hpp"

namespace velk::platform::linux_desktop {
namespace {

// How long the proxy may take to listen before the web views go without it.
constexpr int proxy_ready_ms = 5000;

struct WebBus {
    GSubprocess* proxy = nullptr;  // main thread
    // Our end of the proxy's lifeline: xdg-dbus-proxy stops once this end is closed, which the
    // kernel also does when the program dies.
    int lifeline = -1;
    std::string socket;  // where the proxy listens
    // DBUS_SESSION_BUS_ADDRESS as the program found it (unset: nullopt); set before `active`.
    std::optional<std::string> own_address;
    std::atomic<bool> active{false};  // read from any thread
};

WebBus& web_bus() {
    static WebBus state;
    return state;
}

void end_proxy(WebBus& bus) {
    if (bus.lifeline >= 0) ::close(bus.lifeline);
    bus.lifeline = -1;
    if (bus.proxy) {
        g_subprocess_force_exit(bus.proxy);
        g_subprocess_wait(bus.proxy, nullptr, nullptr);
        g_object_unref(bus.proxy);
        bus.proxy = nullptr;
    }
    // A proxy that ends by itself takes its socket with it; one forced to exit first leaves it.
    if (!bus.socket.empty()) ::unlink(bus.socket.c_str());
    bus.socket.clear();
}

Status start_proxy(WebBus& bus, const std::string& identifier) {
    GError* error = nullptr;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!found) return fail(take_error(error, "no session bus address"));
    const std::string address = found;
    g_free(found);

    bus.socket =
        std::string(g_get_user_runtime_dir()) + "/" + identifier + "-web-bus-" + std::to_string(::getpid());
    const std::string& socket = bus.socket;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(std::string("no pipe: ") + std::strerror(errno));
    bus.lifeline = ends[0];
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_take_fd(launcher, ends[1], 3);
    bus.proxy = g_subprocess_launcher_spawn(
        launcher, &error, "xdg-dbus-proxy", "--fd=3", address.c_str(), socket.c_str(), "--filter",
        "--talk=org.freedesktop.portal.Desktop", "--talk=org.gtk.GLib.PACRunner", nullptr);
    g_object_unref(launcher);  // closes our copy of the proxy's end
    if (!bus.proxy) {
        end_proxy(bus);
        return fail("cannot start xdg-dbus-proxy: " + take_error(error, "unknown error"));
    }
    // The proxy writes one byte once it listens. A signal that cuts the wait short is no answer.
    pollfd ready{bus.lifeline, POLLIN, 0};
    char byte = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(proxy_ready_ms);
    int polled = 0;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    } while (polled < 0 && errno == EINTR);
    if (polled != 1 || ::read(bus.lifeline, &byte, 1) != 1) {
        end_proxy(bus);
        return fail("xdg-dbus-proxy did not start listening");
    }

    if (const char* own = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus.own_address = own;
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    const std::string proxied = std::string("unix:path=") + escaped;
    g_free(escaped);
    // Every web process starts with the environment of the moment it is launched.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", proxied.c_str(), 1);
    bus.active = true;
    return {};
}

}  // namespace

void start_web_bus(const std::string& identifier) {
    auto& bus = web_bus();
    if (bus.active) return;
    if (auto started = start_proxy(bus, identifier); !started)
        log::error_line(
            "[app] the web views see the whole session bus, so a playing clip may be listed "
            "as a media player: " +
            started.error());
}

// The environment keeps the proxy's address: nothing is launched any more, and rewriting it now
// would race the worker threads still reading it (the HTTP client's proxy variables, name
// look-ups). What the program starts itself still gets its own bus from own_launch_context.
void stop_web_bus() {
    auto& bus = web_bus();
    if (bus.active) end_proxy(bus);
}

GAppLaunchContext* own_launch_context() {
    const auto& bus = web_bus();
    if (!bus.active) return nullptr;
    GAppLaunchContext* context = g_app_launch_context_new();
    if (bus.own_address)
        g_app_launch_context_setenv(context, "DBUS_SESSION_BUS_ADDRESS", bus.own_address->c_str());
    else
        g_app_launch_context_unsetenv(context, "DBUS_SESSION_BUS_ADDRESS");
    return context;
}

}  // namespace velk::platform::linux_desktop

// Counts the draws of one X window over a span: every change of its content reaches the display
// as damage, whichever toolkit or browser drew it, so the benchmarks can tell a window that
// plays its clip from one that stands still.
//
//   velk-draw-counter WINDOW_ID SECONDS     prints "draws N per-second F"
//
// Damage that arrives in one burst (a frame drawn in several steps) counts as one draw.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velk::draws {
namespace {

int count(Display* display, Window window, double seconds) {
    int event_base = 0;
    int error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        std::fprintf(stderr, "velk-draw-counter: the display has no DAMAGE extension\n");
        return -1;
    }
    const Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
    XSync(display, False);
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::duration<double>(seconds);
    // A web view's frame can reach the display as damage in two steps a few milliseconds apart;
    // frames themselves come 16 ms (an animation frame) or more apart.
    const auto burst = std::chrono::milliseconds(12);
    auto last = clock::time_point{};
    int draws = 0;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    while (clock::now() < end) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != event_base + XDamageNotify) continue;
            XDamageSubtract(display, damage, None, None);
            const auto now = clock::now();
            if (now - last > burst) ++draws;
            last = now;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left > 0) poll(&fd, 1, static_cast<int>(left < 100 ? left : 100));
    }
    XDamageDestroy(display, damage);
    return draws;
}

}  // namespace
}  // namespace velk::draws

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velk-draw-counter WINDOW_ID SECONDS\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "velk-draw-counter: cannot open the display\n");
        return 1;
    }
    const auto window = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
    const double seconds = std::atof(argv[2]);
    const int draws = velk::draws::count(display, window, seconds);
    XCloseDisplay(display);
    if (draws < 0) return 1;
    std::printf("draws %d per-second %.1f\n", draws, draws / seconds);
    return 0;
}

/*
 * Turns clock readings into one stderr line per start-up phase, with a locked set of phase names
 * that drops repeats, and builds a page script that carries the difference between the monotonic
 * and the wall clock.
 */
#include "platform/startup_stamps.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace velk::platform::stamps {
namespace {

double ms_of(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Written {
    std::mutex mutex;
    std::set<std::string, std::less<>> phases;
};

Written& written() {
    static Written value;
    return value;
}

}  // namespace

bool enabled() {
    static const bool on = std::getenv("VELK_STARTUP_STAMPS") != nullptr;
    return on;
}

double monotonic_ms() {
    return ms_of(CLOCK_MONOTONIC);
}

std::string stamp_line(std::string_view phase, double ms) {
    char number[32];
    std::snprintf(number, sizeof number, "%.1f", ms);
    return "[startup] " + std::string(phase) + " " + number;
}

void stamp(std::string_view phase) {
    if (!enabled()) return;
    // Read before taking the lock, so that waiting for another thread does not add to the phase's
    // time.
    const double ms = monotonic_ms();
    auto& state = written();
    {
        std::lock_guard lock(state.mutex);
        if (!state.phases.emplace(phase).second) return;
    }
    const std::string line = stamp_line(phase, ms) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string page_script() {
    if (!enabled()) return {};
    char script[64];
    // Adding this offset to a wall-clock time gives monotonic time: monotonic 1200 ms at wall 5000
    // ms yields -3800.000.
    std::snprintf(script, sizeof script, "window.__velkStartupOffset = %.3f;",
                  monotonic_ms() - ms_of(CLOCK_REALTIME));
    return script;
}

}  // namespace velk::platform::stamps

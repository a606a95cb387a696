#pragma once

// Start-up timing for the program bench: with VELK_STARTUP_STAMPS set, each phase of the start
// writes "[startup] <phase> <ms>" to standard error, ms on CLOCK_MONOTONIC (the clock of
// /proc/PID/stat and /proc/uptime). Unset, nothing is written and nothing is kept.

#include <string>
#include <string_view>

namespace velk::platform::stamps {

// Whether VELK_STARTUP_STAMPS was set when the process started; read once.
bool enabled();

// CLOCK_MONOTONIC now, in milliseconds.
double monotonic_ms();

// Writes the phase's line when stamps are on; only the first stamp of a phase is written.
void stamp(std::string_view phase);

// The line stamp writes (without its line feed), for a phase reached at `ms`.
std::string stamp_line(std::string_view phase, double ms);

// A script for the pages' document start: with stamps on, it gives the page the offset from its
// wall clock (performance.timeOrigin + performance.now()) to CLOCK_MONOTONIC, so that the page
// stamps its own phases on the same clock; empty when stamps are off.
std::string page_script();

}  // namespace velk::platform::stamps

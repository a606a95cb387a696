#pragma once

// The test programs' log sink: the product's lines come here instead of the real streams. Every
// standard-error line is kept for log_lines(); a line passes through to its real stream unless a
// capture of that stream is open, as GoogleTest's CaptureStderr and CaptureStdout would take it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

// Puts the record in place of the real streams (the test programs' main does it once).
void install_log_record();

// Standard error from now on is kept, not shown, until captured_log() returns it.
void capture_log();
std::string captured_log();
// The same for standard output.
void capture_output();
std::string captured_output();

// Every standard-error line (without its newline) since the last clear_log_lines().
std::vector<std::string> log_lines();
// Those of them that start with `prefix`, e.g. "[ws]".
std::vector<std::string> log_lines_starting(std::string_view prefix);
void clear_log_lines();

// Called with each standard-error line (without its newline) on the thread that writes it, before
// the line is kept; a hook that blocks holds that thread right there. Empty: none.
void set_line_hook(std::function<void(std::string_view line)> hook);

}  // namespace velk::testing

/*
 * Each log line reaches keep() through the sink, on the thread that wrote it. An error line goes
 * first to the hook and then into the kept lines; after that, a line of either stream is added to
 * that stream's open capture or, with none open, written to the real stream. The functions below
 * read and change the same record under its one mutex, so tests may call them while other threads
 * log.
 */
#include "support/log.hpp"

#include <mutex>
#include <optional>

#include "platform/log.hpp"

namespace velk::testing {
namespace {

struct Record {
    std::mutex mutex;
    std::vector<std::string> lines;          // standard error, newline removed
    std::optional<std::string> error_text;   // open capture of standard error
    std::optional<std::string> output_text;  // open capture of standard output
    std::function<void(std::string_view)> hook;
};

Record& RECORD() {
    static Record record;
    return record;
}

void keep(log::Stream stream, std::string_view line) {
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    auto& record = RECORD();
    if (stream == log::Stream::Error) {
        std::function<void(std::string_view)> hook;
        {
            // Copied under the lock but called without it, so a hook that blocks or calls
            // log_lines() itself doesn't hold up or deadlock the others.
            std::lock_guard lock(record.mutex);
            hook = record.hook;
        }
        if (hook) hook(text);
    }
    bool pass = false;
    {
        std::lock_guard lock(record.mutex);
        auto& capture = stream == log::Stream::Error ? record.error_text : record.output_text;
        if (stream == log::Stream::Error) record.lines.emplace_back(text);
        // The capture takes the line as written, newline included, unlike the kept lines.
        if (capture) {
            *capture += line;
        } else {
            pass = true;
        }
    }
    if (pass) log::write_to_stream(stream, line);
}

// The caller holds the record's mutex. Without an open capture the result is an empty string.
std::string take(std::optional<std::string>& capture) {
    std::string text = capture.value_or(std::string());
    capture.reset();
    return text;
}

}  // namespace

void install_log_record() {
    log::set_sink(keep);
}

void capture_log() {
    auto& record = RECORD();
    std::lock_guard lock(record.mutex);
    // Starts empty even when a capture was already open; the text gathered so far is dropped.
    record.error_text.emplace();
}

std::string captured_log() {
    auto& record = RECORD();
    std::lock_guard lock(record.mutex);
    return take(record.error_text);
}

void capture_output() {
    auto& record = RECORD();
    std::lock_guard lock(record.mutex);
    record.output_text.emplace();
}

std::string captured_output() {
    auto& record = RECORD();
    std::lock_guard lock(record.mutex);
    return take(record.output_text);
}

void set_line_hook(std::function<void(std::string_view line)> hook) {
    auto& record = RECORD();
    std::lock_guard lock(record.mutex);
    record.hook = std::move(hook);
}

std::vector<std::string> log_lines() {
    auto& record = RECORD();
    std::lock_guard lock(record.mutex);
    return record.lines;
}

std::vector<std::string> log_lines_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& line : log_lines())
        if (line.starts_with(prefix)) out.push_back(std::move(line));
    return out;
}

void clear_log_lines() {
    auto& record = RECORD();
    std::lock_guard lock(record.mutex);
    record.lines.clear();
}

}  // namespace velk::testing

/*
 * Both line functions take one path that adds the newline, then hands the text to the sink in
 * force or, when none is set, to the C streams.
 */
#include "platform/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace velk::log {
namespace {

struct SinkCell {
    std::mutex mutex;
    Sink sink;
};

SinkCell& SINK() {
    static SinkCell cell;
    return cell;
}

void write(Stream stream, std::string_view text) {
    std::string line(text);
    line += '\n';
    // The sink is copied under the lock but called after its release, so a sink that itself logs
    // or calls set_sink does not deadlock on the mutex.
    Sink sink;
    {
        auto& cell = SINK();
        std::lock_guard lock(cell.mutex);
        sink = cell.sink;
    }
    if (sink) {
        sink(stream, line);
    } else {
        write_to_stream(stream, line);
    }
}

}  // namespace

void error_line(std::string_view line) {
    write(Stream::Error, line);
}

void output_line(std::string_view line) {
    write(Stream::Output, line);
}

void write_to_stream(Stream stream, std::string_view line) {
    std::FILE* file = stream == Stream::Error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

void set_sink(Sink sink) {
    auto& cell = SINK();
    std::lock_guard lock(cell.mutex);
    cell.sink = std::move(sink);
}

}  // namespace velk::log

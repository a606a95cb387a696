#pragma once

// Every diagnostic line of the program goes through here: the modules' "[ws]", "[auth]", "[pets]",
// ... lines and the action log's echo to standard error, the clip cache's summaries to standard
// output. Each line is written with its newline in one write, so lines of two threads never mix.
// Tests put a sink of their own in place of the streams.

#include <functional>
#include <string_view>

namespace velk::log {

enum class Stream { Error, Output };

// Receives each line with its "\n" already appended.
using Sink = std::function<void(Stream stream, std::string_view line)>;

// One line to standard error; the newline is added here.
void error_line(std::string_view line);
// One line to standard output; the newline is added here.
void output_line(std::string_view line);

// The real streams: one fwrite of the line, then a flush.
void write_to_stream(Stream stream, std::string_view line);

// Puts `sink` in place of the real streams; an empty one restores them.
void set_sink(Sink sink);

}  // namespace velk::log

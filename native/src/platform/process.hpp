#pragma once

// The process-wide knobs that point the program elsewhere: which service environment every call
// uses, where "dev" lives, whose certificates are trusted and how long an exchange may take.
// The product leaves them as they start; tests turn them, and reset_for_testing() puts the whole
// process (these knobs and the state that modules register) back as it starts.

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace velk::process {

struct Settings {
    // The environment of every service call; none: the build's own.
    std::optional<std::string> env;
    // The "dev" API and socket bases; empty: the build's development host.
    std::string dev_api_base;
    std::string dev_ws_base;
    // A PEM file trusted in place of the system's store, for HTTPS and the channel's TLS alike.
    // Verification of the peer and its host name stays on either way.
    std::optional<std::filesystem::path> trusted_ca_file;
    // Shortens every exchange's total time-out that is longer; the product's values stay as written.
    std::optional<clock::Duration> timeout_cap;
    // How long the channel lets a close frame take to get out; none: its own bound.
    std::optional<clock::Duration> ws_close_limit;

    // Seams of the realtime channel; empty in the product. The pause is called where another start
    // or stop may come in between ("pet recorded" in start_ws before the new generation begins,
    // "attempt ended" in the task before it acts on the result), so a test can force that
    // interleaving. The name lookup takes the system resolver's place: it calls `done` once, from
    // any thread, with the addresses or the failure's text, or never (a lookup that hangs).
    std::function<void(std::string_view point)> channel_pause;
    std::function<void(
        const std::string& host, const std::string& port,
        std::function<void(std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>)> done)>
        name_lookup;
};

// A copy of the current knobs.
Settings settings();
// Changes the knobs under their lock.
void change_settings(const std::function<void(Settings&)>& change);

// Process state that lives above this layer says once how a fresh process has it.
void on_reset(std::function<void()> reset);

// The knobs as the product starts, then every registered reset, in registration order.
void reset_for_testing();

}  // namespace velk::process

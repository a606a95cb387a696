#pragma once

// The process settings as the tests turn them; a fixture starts from velk::process::reset_for_testing().

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace velk::testing {

// Every service call goes to "dev", at these bases (an empty one keeps the build's).
inline void use_dev_service(std::string api_base, std::string ws_base) {
    process::change_settings([&](process::Settings& settings) {
        settings.env = "dev";
        settings.dev_api_base = std::move(api_base);
        settings.dev_ws_base = std::move(ws_base);
    });
}

// Shortens every exchange's total time-out to at most `cap`; none: the product's own values.
inline void cap_timeouts(std::optional<clock::Duration> cap) {
    process::change_settings([&](process::Settings& settings) { settings.timeout_cap = cap; });
}

// Lets the channel's close frames take up to `limit` to get out; none: the channel's own bound.
inline void set_ws_close_limit(std::optional<clock::Duration> limit) {
    process::change_settings([&](process::Settings& settings) { settings.ws_close_limit = limit; });
}

// Trusts this PEM file in place of the system's store; none: the system's store.
inline void trust_ca_file(std::optional<std::filesystem::path> file) {
    process::change_settings(
        [&](process::Settings& settings) { settings.trusted_ca_file = std::move(file); });
}

// The channel calls `pause` at its named points; empty: nowhere.
inline void set_channel_pause(std::function<void(std::string_view point)> pause) {
    process::change_settings([&](process::Settings& settings) { settings.channel_pause = std::move(pause); });
}

// The channel's attempts look names up with `lookup`; empty: the system resolver.
inline void set_name_lookup(decltype(process::Settings::name_lookup) lookup) {
    process::change_settings([&](process::Settings& settings) { settings.name_lookup = std::move(lookup); });
}

}  // namespace velk::testing

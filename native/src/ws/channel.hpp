#pragma once

// Starting the realtime channel for one pet, and the connection task that owns the reconnect
// policy: pauses between attempts, the give-up after three failures in a row, and the sign-out
// when the service refuses or ends the sign-in.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace velk::ws {

inline constexpr std::chrono::seconds previous_task_limit{2};
inline constexpr std::chrono::milliseconds pause_after_closed{2000};
inline constexpr std::uint32_t give_up_after_failures = 3;

// The pause before the next attempt: 2 s after a closed connection (no failures in a row),
// else 2 s × 2^min(n, 5), at most 30 s.
std::chrono::milliseconds reconnect_pause(std::uint32_t failures_in_a_row);

// Records the pet, begins a new generation and spawns its connection task; the task waits (at
// most 2 s) for the previous one before it connects. Callable from any thread.
void start_ws(platform::App& app, std::string env, std::int64_t pet_id);

// Tests may pause the channel at named points: process::Settings::channel_pause.

// The connection task of one generation. Spawned only by start_ws.
boost::asio::awaitable<void> ws_task(platform::App& app, std::string env, std::int64_t pet_id,
                                     std::uint64_t generation, std::optional<runtime::Task<void>> previous);

}  // namespace velk::ws

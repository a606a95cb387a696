#pragma once

// Waiting in tests for what another thread does: polled every millisecond up to a limit, so a
// test waits only as long as the work takes.

#include <chrono>
#include <functional>
#include <thread>

namespace velk::testing {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace velk::testing

#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace velk::clock {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Every timer and every "now" of the program goes through this seam; tests swap in ManualClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime now() const = 0;
    virtual WallTime wall_now() const = 0;
    // Completes at the deadline; throws system_error(operation_aborted) when the task is cancelled.
    virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
};

// The process-wide clock: the system clocks unless a test installed another.
Clock& current();
std::shared_ptr<Clock> shared();
void install(std::shared_ptr<Clock> clock);
void install_system();

inline SteadyTime now() { return current().now(); }
inline WallTime wall_now() { return current().wall_now(); }
boost::asio::awaitable<void> sleep_for(Duration duration);

// A clock that moves only when told. Sleepers wake when advance() passes their deadline.
class ManualClock : public Clock {
public:
    ManualClock();
    ~ManualClock() override;
    SteadyTime now() const override;
    WallTime wall_now() const override;
    boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override;

    void advance(Duration by);
    void set_wall(WallTime at);
    std::size_t sleepers() const;
    // Blocks the calling (test) thread until at least n sleepers wait, or the real-time limit passes.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velk::clock

/*
 * Keeps the process-wide clock behind a mutex and supplies its two kinds. sleep_for() takes the
 * installed clock and waits on it: the system clock uses an asio timer, while ManualClock files
 * each sleeper under its deadline until advance() reaches it. The manual clock's time, sleepers
 * and condition variable sit in one shared State, guarded by its mutex.
 */
#include "platform/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/one_shot.hpp"

namespace velk::clock {
namespace {

namespace asio = boost::asio;

class SystemClock : public Clock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    asio::awaitable<void> sleep_until(SteadyTime deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
};

// A function-local static is built on first use, so the clock is ready even for code that runs
// during static initialization.
Installed& installed() {
    static Installed value;
    return value;
}

}  // namespace

std::shared_ptr<Clock> shared() {
    auto& value = installed();
    std::lock_guard lock(value.mutex);
    return value.clock;
}

// The reference does not own the clock: it is good only while that clock stays installed or is
// held elsewhere. Code that suspends should hold shared() instead, as sleep_for() does.
Clock& current() { return *shared(); }

void install(std::shared_ptr<Clock> clock) {
    auto& value = installed();
    std::lock_guard lock(value.mutex);
    value.clock = std::move(clock);
}

void install_system() { install(std::make_shared<SystemClock>()); }

asio::awaitable<void> sleep_for(Duration duration) {
    auto clock = shared();  // keeps the clock alive while this task sleeps on it
    co_await clock->sleep_until(clock->now() + duration);
}

struct ManualClock::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    SteadyTime now{std::chrono::hours(1)};
    WallTime wall = std::chrono::system_clock::now();
    std::multimap<SteadyTime, std::shared_ptr<runtime::OneShot>> sleepers;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
}

asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
    // A copy of the pointer keeps the state alive for the unregistering below, even if the clock
    // is destroyed during the wait.
    auto state = state_;
    auto wake = runtime::OneShot::make();
    std::multimap<SteadyTime, std::shared_ptr<runtime::OneShot>>::iterator entry;
    {
        std::lock_guard lock(state->mutex);
        // A deadline equal to the present time has already passed, so nothing is registered.
        if (deadline <= state->now) co_return;
        entry = state->sleepers.emplace(deadline, wake);
    }
    state->changed.notify_all();
    // Removes the entry when the wait ends by cancellation too. It searches by the wake object
    // because several sleepers may share a deadline; after advance() the entry is already gone and
    // nothing is found.
    struct Unregister {
        std::shared_ptr<State> state;
        std::shared_ptr<runtime::OneShot> wake;
        ~Unregister() {
            std::lock_guard lock(state->mutex);
            for (auto it = state->sleepers.begin(); it != state->sleepers.end(); ++it) {
                if (it->second == wake) {
                    state->sleepers.erase(it);
                    break;
                }
            }
        }
    } unregister{state, wake};
    co_await wake->wait();
}

void ManualClock::advance(Duration by) {
    std::vector<std::shared_ptr<runtime::OneShot>> due;
    {
        std::lock_guard lock(state_->mutex);
        state_->now += by;
        state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
        // Sleepers are ordered by deadline, so the loop stops at the first later one: with
        // deadlines 5 s and 10 s ahead, advancing by 5 s wakes only the first.
        for (auto it = state_->sleepers.begin(); it != state_->sleepers.end() && it->first <= state_->now;) {
            due.push_back(it->second);
            it = state_->sleepers.erase(it);
        }
    }
    // Set after the mutex is released, since a woken sleeper takes it to unregister.
    for (auto& wake : due) wake->set();
    state_->changed.notify_all();
}

// Moves wall time alone; deadlines are in steady time, so no sleeper wakes.
void ManualClock::set_wall(WallTime at) {
    std::lock_guard lock(state_->mutex);
    state_->wall = at;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleepers.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->sleepers.size() >= n; });
}

}  // namespace velk::clock

/*
 * Checks spawned coroutines, their waiting and aborting, and a one-time event. The clock tests
 * install a manual clock, wait until the expected number of sleepers is registered, and then
 * advance it, so hours pass without real delay. Advancing before a task sleeps would count its
 * deadline from the later time, and the task would hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <thread>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using velk::clock::ManualClock;

struct ManualClockFixture : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // The clock is global to the process, so TearDown puts the system clock back for tests outside
    // this fixture.
    void SetUp() override { velk::clock::install(clock); }
    void TearDown() override { velk::clock::install_system(); }
};

using RuntimeClock = ManualClockFixture;

TEST_F(RuntimeClock, SleepEndsOnlyWhenTheClockPassesTheDeadline) {
    auto task = velk::runtime::spawn<int>("sleeper", []() -> asio::awaitable<int> {
        co_await velk::clock::sleep_for(70s);
        co_return 7;
    }());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(69s);
    // Real time, to give a task that woke too early the chance to finish and be noticed. 69 of 70
    // seconds have passed here.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.done());
    clock->advance(1s);
    task.wait_blocking();
    EXPECT_EQ(task.result(), 7);
}

TEST_F(RuntimeClock, WaitForGivesUpAtTheLimitAndAbortEndsTheTask) {
    auto stuck = velk::runtime::spawn<void>("stuck", []() -> asio::awaitable<void> {
        co_await velk::clock::sleep_for(std::chrono::hours(24));
    }());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    auto waiter = velk::runtime::spawn<bool>("waiter", stuck.wait_for(2s));
    // The second sleeper is the limit inside wait_for, beside the stuck task's own sleep.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    clock->advance(2s);
    waiter.wait_blocking();
    EXPECT_FALSE(waiter.result());
    // Running into the limit does not end the awaited task; that takes the abort below.
    EXPECT_FALSE(stuck.done());

    stuck.abort();
    stuck.wait_blocking();
    EXPECT_TRUE(stuck.failed()) << "an aborted sleep ends with operation_aborted";
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(RuntimeClock, WaitForSeesATaskThatEndsInTime) {
    auto quick = velk::runtime::spawn<void>("quick", []() -> asio::awaitable<void> {
        co_await velk::clock::sleep_for(1s);
    }());
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    auto waiter = velk::runtime::spawn<bool>("waiter", quick.wait_for(2s));
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    // Reaches the task's end at 1s but not the 2s limit, so the result must come from the task.
    clock->advance(1s);
    waiter.wait_blocking();
    EXPECT_TRUE(waiter.result());
}

TEST(RuntimeOneShot, WakesEveryWaiterFromAnyThread) {
    auto event = velk::runtime::OneShot::make();
    std::vector<velk::runtime::Task<void>> waiters;
    // The event is passed as a parameter because the coroutine keeps a copy of it, while a capture
    // would vanish with the temporary lambda. Some waiters may start after set() and must complete
    // as well.
    for (int i = 0; i < 64; ++i)
        waiters.push_back(velk::runtime::spawn<void>("w", [](auto e) -> asio::awaitable<void> {
            co_await e->wait();
        }(event)));
    std::thread([&] { event->set(); }).join();
    for (auto& w : waiters) {
        w.wait_blocking();
        EXPECT_FALSE(w.failed());
    }
    // A late waiter completes at once.
    velk::runtime::block_on(event->wait());
}

TEST(RuntimeSpawn, KeepsWhatEscapedTheTask) {
    auto task = velk::runtime::spawn<int>("thrower", []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would
        // escape at the call, before any task existed.
        co_return 1;
    }());
    task.wait_blocking();
    EXPECT_TRUE(task.failed());
    // The stored exception is thrown again with its own type when the result is read.
    EXPECT_THROW(task.result(), std::runtime_error);
}

}  // namespace

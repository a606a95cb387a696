/*
 * Checks the connection state that the whole process shares: status, subscribed pet, generation
 * counter and stop flag. A status change shows up in the action log, in a `pet-ws-status` event
 * and in the status reply, and the tests compare these with each other. A stop raises the
 * generation, forgets the pet and reports itself. GenerationWatch is driven from threads and from
 * coroutines; a subscription has to be taken before the publish it is meant to notice.
 */
#include "ws/channel_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/runtime.hpp"
#include "platform/testing/test_desktop.hpp"
#include "ws_fixture.hpp"

namespace {

namespace ws = velk::ws;
namespace desk = velk::platform::testing;
using ::testing::ElementsAre;
using velk::Json;

using ChannelState = ws::testing::ChannelTest;

TEST(WsStatusJson, WritesStatusFirstAndLeavesOutAMissingReason) {
    struct Case {
        ws::WsStatus status;
        const char* reason;  // nullptr: none
        std::string json;
        std::string_view log_name;
    };
    for (const auto& c : std::vector<Case>{
             {ws::WsStatus::Disconnected, nullptr, R"({"status":"disconnected"})", "Disconnected"},
             {ws::WsStatus::Connecting, nullptr, R"({"status":"connecting"})", "Connecting"},
             {ws::WsStatus::Connected, "", R"({"status":"connected","reason":""})", "Connected"},
             {ws::WsStatus::Stopped, "未登录", R"({"status":"stopped","reason":"未登录"})", "Stopped"},
         }) {
        SCOPED_TRACE(c.json);
        ws::WsStatusPayload payload;
        payload.status = c.status;
        // An empty reason and no reason are different: "" is written as `"reason":""`, while
        // nullptr leaves the optional unset and the key out.
        if (c.reason) payload.reason = c.reason;
        EXPECT_EQ(ws::ws_status_json(payload), c.json);
        EXPECT_EQ(ws::fmt_ws_status(c.status), c.log_name);
    }
}

// Status and pet are process-wide, so this needs the fixture to begin each test with neither left
// over.
TEST_F(ChannelState, CommandsBeforeAnyStartAnswerDisconnectedAndNull) {
    EXPECT_EQ(ws::ws_status_reply().dump(), R"({"status":"disconnected"})");
    EXPECT_EQ(ws::ws_current_pet_reply(), Json(nullptr));
}

TEST_F(ChannelState, DisconnectWithoutATaskStillStopsAndReports) {
    // The counter is shared with other tests in the process, so only its growth is compared, not
    // its value.
    const auto before = ws::WS_GENERATION().load();
    EXPECT_EQ(ws::ws_disconnect_reply(*app_), Json(nullptr));
    EXPECT_EQ(ws::WS_GENERATION().load(), before + 1);
    EXPECT_TRUE(ws::WS_STOPPED().load());
    EXPECT_THAT(action_lines(), ElementsAre("[连接] Stopped（已退出登录）"));
    EXPECT_THAT(statuses(), ElementsAre("stopped（已退出登录）"));
    // `statuses` gives a shortened form; this checks the event's JSON itself, with the status
    // ahead of the reason.
    EXPECT_EQ(events_named("pet-ws-status").at(0).payload.dump(),
              R"({"status":"stopped","reason":"已退出登录"})");
    EXPECT_EQ(ws::ws_status_reply().dump(), R"({"status":"stopped","reason":"已退出登录"})");
    EXPECT_EQ(ws::ws_current_pet_reply(), Json(nullptr));
}

TEST_F(ChannelState, TwoStopsGiveTwoGenerationsTwoLinesAndTwoEvents) {
    // A pet is recorded first, so that the null reply at the end shows that stopping cleared it.
    ws::set_ws_subscribed_pet(42);
    EXPECT_EQ(ws::ws_current_pet_reply(), Json(42));
    const auto before = ws::WS_GENERATION().load();
    ws::stop_ws(*app_);
    // The second stop is not folded into the first, even though nothing is left to stop.
    ws::stop_ws(*app_);
    EXPECT_EQ(ws::WS_GENERATION().load(), before + 2);
    EXPECT_THAT(action_lines(), ElementsAre("[连接] Stopped（已退出登录）", "[连接] Stopped（已退出登录）"));
    EXPECT_THAT(statuses(), ElementsAre("stopped（已退出登录）", "stopped（已退出登录）"));
    EXPECT_EQ(ws::ws_current_pet_reply(), Json(nullptr));
}

TEST_F(ChannelState, EveryStatusChangeLogsOneLineAlsoWithoutAChange) {
    ws::set_ws_status(*app_, ws::WsStatus::Connecting, std::nullopt);
    ws::set_ws_status(*app_, ws::WsStatus::Connecting, std::nullopt);
    // An empty reason still counts as present: it prints as "（）" and stays in the reply, unlike
    // `std::nullopt` above.
    ws::set_ws_status(*app_, ws::WsStatus::Disconnected, std::string());
    EXPECT_THAT(action_lines(),
                ElementsAre("[连接] Connecting", "[连接] Connecting", "[连接] Disconnected（）"));
    EXPECT_THAT(statuses(), ElementsAre("connecting", "connecting", "disconnected（）"));
    EXPECT_EQ(ws::ws_status_reply().dump(), R"({"status":"disconnected","reason":""})");
}

TEST(GenerationWatch, WakesEverySubscriberOfEveryThreadWithoutLosingOne) {
    // Each round: many threads subscribe, then one publish must wake all of them, including the
    // ones that start waiting only after the publish happened.
    ws::GenerationWatch watch;
    constexpr int threads = 16;
    constexpr int rounds = 50;
    for (int round = 0; round < rounds; ++round) {
        std::vector<ws::GenerationWatch::Subscription> subscriptions;
        // All subscriptions are taken before any thread starts. The vector therefore no longer
        // grows while threads use its elements, and each subscription is older than the publish of
        // its round.
        for (int i = 0; i < threads; ++i) subscriptions.push_back(watch.subscribe());
        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < threads; ++i) {
            // `i` is captured by value because the loop goes on changing it while the thread runs.
            waiters.emplace_back([&, i] {
                subscriptions[i].wait_blocking();
                woken.fetch_add(1);
            });
        }
        std::thread publisher([&] { watch.publish(static_cast<std::uint64_t>(round + 1)); });
        // Once this join returns the publish is done, yet some waiters may not have begun to wait.
        // They must return at once; a lost wake-up would hang the joins below.
        publisher.join();
        for (auto& t : waiters) t.join();
        ASSERT_EQ(woken.load(), threads) << "round " << round;
        EXPECT_EQ(watch.latest(), static_cast<std::uint64_t>(round + 1));
    }
    // A subscription taken after the last publish has seen nothing yet.
    EXPECT_FALSE(watch.subscribe().has_changed());
}

TEST(GenerationWatch, CoroutineWaitersOnTheRuntimeAreWoken) {
    ws::GenerationWatch watch;
    constexpr int tasks = 64;
    std::vector<velk::runtime::Task<void>> handles;
    std::vector<ws::GenerationWatch::Subscription> subscriptions;
    for (int i = 0; i < tasks; ++i) subscriptions.push_back(watch.subscribe());
    for (int i = 0; i < tasks; ++i) {
        // The subscription is passed as a parameter and so is kept in the coroutine's frame. A
        // capture would live in the temporary lambda, which is gone once this statement ends,
        // while the coroutine may still be suspended.
        handles.push_back(velk::runtime::spawn<void>(
            "waiter", [](ws::GenerationWatch::Subscription s) -> boost::asio::awaitable<void> {
                co_await s.changed();
            }(subscriptions[i])));
    }
    // The tasks may or may not have reached their wait by now; both must wake.
    watch.publish(1);
    for (auto& h : handles) {
        h.wait_blocking();
        EXPECT_FALSE(h.failed());
    }
}

TEST_F(ChannelState, ConcurrentStartsAndStopsGetDistinctGenerations) {
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    const auto before = ws::WS_GENERATION().load();
    // One list per thread, all created up front, so the threads write without a lock.
    std::vector<std::vector<std::uint64_t>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) seen[t].push_back(ws::next_ws_generation());
        });
    }
    for (auto& w : workers) w.join();
    std::set<std::uint64_t> all;
    for (const auto& list : seen) {
        for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);  // only grows
        all.insert(list.begin(), list.end());
    }
    // Together with the two checks below this rules out duplicates and gaps: 8 threads with 500
    // calls each give 4000 numbers. With a counter at 10 before, they are exactly 11 to 4010, each
    // call returning the value it raised the counter to.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(ws::WS_GENERATION().load(), before + threads * per_thread);
    EXPECT_EQ(*all.rbegin(), before + threads * per_thread);
}

TEST(LineFormat, FillsEachPlaceholderInTurn) {
    // Mixes an unsigned number, a string and a negative number to show that the arguments fill the
    // braces from left to right whatever their type.
    EXPECT_EQ(ws::line_format("[ws] gen={} env={} petId={}", 3u, std::string("dev"), -7LL),
              "[ws] gen=3 env=dev petId=-7");
    EXPECT_EQ(ws::line_format("no args"), "no args");
}

}  // namespace

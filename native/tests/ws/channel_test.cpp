#include "ws/channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "auth/credential.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "ws/connection.hpp"
#include "ws_fixture.hpp"

namespace {

namespace ws = velk::ws;
namespace auth = velk::auth;
namespace desk = velk::platform::testing;
using pet_service::PushFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class Channel : public ws::testing::ChannelTest {
  protected:
    // The generation is read after the start, so it belongs to this start only if no other start
    // or stop runs at the same time.
    std::uint64_t start(std::int64_t pet = 7) {
        ws::start_ws(*app_, "dev", pet);
        return ws::WS_GENERATION().load();
    }

    // Waits until there are at least as many statuses as expected, then compares the whole history
    // since the records were last cleared. One status too many fails just as a wrong one does. A
    // later status that arrives after this returns is not noticed.
    bool statuses_are(const std::vector<std::string>& expected, std::chrono::milliseconds limit = 5s) {
        const bool ok = ws::testing::eventually([&] { return statuses().size() >= expected.size(); }, limit);
        EXPECT_EQ(statuses(), expected);
        return ok && statuses() == expected;
    }

    bool logged(const std::string& line) {
        return ws::testing::eventually([&] { return has_log_line(line); });
    }

    void expect_no_forced_abort() {
        for (const auto& line : velk::testing::log_lines_starting("[ws]"))
            EXPECT_THAT(line, Not(HasSubstr("强制中止")));
    }

    // A missing line gives the number of lines, which is larger than any real index. Used on the
    // right of a "less than" a missing line would pass, so such a line needs a check of its own.
    std::size_t log_index(const std::string& line) {
        const auto lines = velk::testing::log_lines_starting("[ws]");
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }

    std::size_t log_count(const std::string& line) {
        const auto lines = velk::testing::log_lines_starting("[ws]");
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    // Advances the clock by `by` once the task waits on it.
    void after(std::chrono::milliseconds by) {
        // Advancing too early would be lost: a sleep that begins afterwards counts from the new
        // time. If no sleeper comes, the assertion leaves only this helper and the clock stays
        // where it is.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        clock_->advance(by);
    }

    // The first connection ends by `end_connection`; the task pauses 2 s and connects again.
    void expect_reconnect_after_two_seconds(const std::function<bool()>& end_connection) {
        sign_in();
        const auto gen = start();
        EXPECT_TRUE(logged(ws::line_format("[ws] start gen={} env=dev petId=7", gen)));
        ASSERT_TRUE(statuses_are({"connecting", "connected"}));
        EXPECT_EQ(ws::ws_current_pet_reply(), velk::Json(7));
        ASSERT_TRUE(end_connection());
        ASSERT_TRUE(statuses_are({"connecting", "connected", "disconnected"}));
        EXPECT_TRUE(logged(ws::line_format("[ws] gen={} 连接关闭，准备重连", gen)));
        after(1999ms);
        ASSERT_TRUE(clock_->wait_for_sleepers(1));  // still pausing
        EXPECT_EQ(statuses().size(), 3u);
        clock_->advance(1ms);
        ASSERT_TRUE(statuses_are({"connecting", "connected", "disconnected", "connecting", "connected"}));
        EXPECT_EQ(push_->session_count(), 2u);
        EXPECT_EQ(log_count(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt=0", gen)), 2u);
        EXPECT_THAT(action_lines(),
                    ElementsAre("[连接] Connecting", "[连接] Connected", "[连接] Disconnected",
                                "[连接] Connecting", "[连接] Connected"));
        expect_no_token_anywhere();
    }

    // Keeps the order across different event names, and repeats too, which looking up one name at
    // a time cannot show.
    std::vector<std::string> event_names_of(std::initializer_list<std::string_view> names) {
        std::vector<std::string> out;
        for (const auto& event : desk::events()) {
            if (std::find(names.begin(), names.end(), event.name) != names.end()) out.push_back(event.name);
        }
        return out;
    }

    // A token could be logged as it is or percent-encoded as part of a URL, where its slash
    // becomes %2F, so both forms are looked for. The action lines must not even contain its first
    // letters.
    void expect_no_token_anywhere() {
        for (const auto& line : velk::testing::log_lines_starting("[ws]")) {
            EXPECT_THAT(line, Not(HasSubstr("tok%2F")));
            EXPECT_THAT(line, Not(HasSubstr(std::string(ws::testing::test_token))));
        }
        for (const auto& line : action_lines()) EXPECT_THAT(line, Not(HasSubstr("tok")));
    }
};

TEST_F(Channel, DroppedConnectionReconnectsAfterTwoSeconds) {
    expect_reconnect_after_two_seconds([this] { return push_->drop(); });
}

// Beast fails the connection on a text frame that is not UTF-8; the service reads on and never
// closes. The connection is given up at once all the same (this side closes it), and the next
// one comes 2 s later.
TEST_F(Channel, InvalidTextFrameEndsTheConnectionAndItReconnectsAfterTwoSeconds) {
    expect_reconnect_after_two_seconds([this] { return push_->send_invalid_text(); });
    EXPECT_TRUE(push_->wait_until([](const auto& sessions) { return !sessions.at(0).open; }));
}

TEST_F(Channel, UnreachableServicePausesFourThenEightSecondsThenSignsOut) {
    sign_in();
    // Only the push address is changed, to a port where no one is expected to listen. The API
    // address stays usable, as the sign-out at the end sends a request there.
    velk::testing::use_dev_service(api_->base_url(), "ws://127.0.0.1:1");
    const auto gen = start();
    ASSERT_TRUE(statuses_are({"connecting", "disconnected"}));
    // The failure has been counted before the pause is chosen, so the first one waits
    // `reconnect_pause(1)`, 4 s, and the second `reconnect_pause(2)`, 8 s. The third failure ends
    // the task without a pause.
    after(3999ms);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(statuses().size(), 2u);
    clock_->advance(1ms);
    ASSERT_TRUE(statuses_are({"connecting", "disconnected", "connecting", "disconnected"}));
    after(7999ms);
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(statuses().size(), 4u);
    clock_->advance(1ms);
    // Two stops are reported: the sign-out gives its general reason first, then the channel sets
    // the specific one. The order matters because the last status is the one that remains.
    ASSERT_TRUE(statuses_are({"connecting", "disconnected", "connecting", "disconnected", "connecting",
                              "disconnected", "stopped（已退出登录）",
                              "stopped（连接失败次数过多，请重新扫码登录）"}));
    ASSERT_TRUE(ws::testing::eventually([&] { return !events_named("pet-login-invalid").empty(); }));
    EXPECT_EQ(events_named("pet-login-invalid").at(0).payload,
              velk::Json("连接失败次数过多，请重新扫码登录"));
    // The invalid-login event comes after the final status, so whoever handles it already finds
    // the channel stopped with its reason.
    EXPECT_EQ(desk::events().back().name, "pet-login-invalid");
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_TRUE(
            has_log_line(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt={}", gen, attempt)));
    }
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 连续 3 次连不上，退回登录页", gen)));
    EXPECT_FALSE(auth::load_credential().has_value());
    EXPECT_EQ(ws::ws_current_pet_reply(), velk::Json(nullptr));
    EXPECT_TRUE(api_->wait_for_requests(1));  // the token is revoked
    expect_no_token_anywhere();
}

TEST_F(Channel, RefusalWithStatus403SignsOutAndOtherRefusalsRetry) {
    sign_in();
    push_->refuse_upgrades(403);
    const auto gen = start();
    ASSERT_TRUE(
        statuses_are({"connecting", "stopped（已退出登录）", "stopped（登录已过期，请重新扫码登录）"}));
    ASSERT_TRUE(ws::testing::eventually([&] { return !events_named("pet-login-invalid").empty(); }));
    EXPECT_EQ(events_named("pet-login-invalid").at(0).payload, velk::Json("登录已过期，请重新扫码登录"));
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 服务端要求停止：登录已过期，请重新扫码登录", gen)));
    EXPECT_FALSE(auth::load_credential().has_value());
    // Pins the whole order: connecting, the sign-out's stop, the two sign-out events, the stop
    // with the specific reason and last the invalid-login event.
    EXPECT_THAT(event_names_of({"pet-ws-status", "pet-logged-out", "pet-show-login", "pet-login-invalid"}),
                ElementsAre("pet-ws-status", "pet-ws-status", "pet-logged-out", "pet-show-login",
                            "pet-ws-status", "pet-login-invalid"));

    // A refusal with another status, even one whose text names "Forbidden", is only a failure.
    desk::clear_records();
    sign_in();
    // The text repeats what a 403 usually says, so this fails if the decision is made from the
    // message and not from the status number.
    push_->refuse_upgrades(500, std::nullopt, "Forbidden");
    const auto next = start();
    ASSERT_TRUE(statuses_are({"connecting", "disconnected"}));
    EXPECT_TRUE(logged(ws::line_format("[ws] gen={} 连接出错：HTTP error: 500 Forbidden", next)));
    EXPECT_TRUE(auth::load_credential().has_value());
    EXPECT_TRUE(events_named("pet-login-invalid").empty());
}

TEST_F(Channel, KickSignsOutWithTheServicesMessage) {
    sign_in();
    const auto gen = start();
    ASSERT_TRUE(statuses_are({"connecting", "connected"}));
    // The service's own message is passed on unchanged to the status, the event and the log line,
    // so the text here comes back in each check below.
    ASSERT_TRUE(push_->send_text(R"({"type":"kicked","msg":"已在另一台电脑登录了","reason":"login"})"));
    ASSERT_TRUE(statuses_are(
        {"connecting", "connected", "stopped（已退出登录）", "stopped（已在另一台电脑登录了）"}));
    ASSERT_TRUE(ws::testing::eventually([&] { return !events_named("pet-login-invalid").empty(); }));
    EXPECT_EQ(events_named("pet-login-invalid").at(0).payload, velk::Json("已在另一台电脑登录了"));
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 服务端要求停止：已在另一台电脑登录了", gen)));
    EXPECT_FALSE(auth::load_credential().has_value());
    EXPECT_THAT(action_lines(),
                ElementsAre("[连接] Connecting", "[连接] Connected", "[连接] Stopped（已退出登录）",
                            "[连接] Stopped（已在另一台电脑登录了）"));
}

TEST_F(Channel, RestartForTheSamePetEndsTheOldTaskFirst) {
    sign_in();
    const auto first = start();
    ASSERT_TRUE(statuses_are({"connecting", "connected"}));
    const auto second = start();
    // No "disconnected" or "stopped" stands between the two connections: a task that is replaced
    // ends without reporting a status.
    ASSERT_TRUE(statuses_are({"connecting", "connected", "connecting", "connected"}));
    // The old connection's close frame is sent, not awaited: it may arrive after the new one.
    EXPECT_TRUE(push_->wait_until([](const std::vector<pet_service::PushSession>& sessions) {
        return sessions.at(0).count(PushFrame::Kind::Close) == 1;
    }));
    const auto ended = log_index(ws::line_format("[ws] gen={} 被更新的连接接管，退出", first));
    const auto began = log_index(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt=0", second));
    EXPECT_LT(ended, began);
    // Shows that the second line was really found; without this a missing line would satisfy the
    // comparison above.
    EXPECT_LT(began, velk::testing::log_lines_starting("[ws]").size());
    for (const auto& line : velk::testing::log_lines_starting("[ws]"))
        EXPECT_THAT(line, Not(HasSubstr("强制中止")));
}

// Two starts at once, where the one that began its generation first is held before it goes on
// (at its start line): the newer generation's task is the one that keeps the channel, and no
// task waits for or aborts a newer one.
TEST_F(Channel, ConcurrentStartsLeaveTheNewestGenerationConnected) {
    sign_in();
    // Lets the held start go and waits for it, also when an assertion ends the test early.
    struct HeldStart {
        std::promise<void> let_go;
        std::thread thread{};
        bool released = false;
        void release() {
            if (!released) let_go.set_value();
            released = true;
            if (thread.joinable()) thread.join();
            velk::testing::set_line_hook({});
        }
        ~HeldStart() { release(); }
    } first;
    std::promise<void> holding;
    velk::testing::set_line_hook([held = std::make_shared<std::atomic<bool>>(false), &holding,
                                  released = first.let_go.get_future().share()](std::string_view line) {
        if (!line.starts_with("[ws] start gen=") || held->exchange(true)) return;
        holding.set_value();
        released.wait();
    });
    first.thread = std::thread([this] { ws::start_ws(*app_, "dev", 7); });
    holding.get_future().wait();
    const auto older = ws::WS_GENERATION().load();
    const auto newer = start();  // runs to its end meanwhile
    ASSERT_EQ(newer, older + 1);
    first.release();

    // The older task ends, at its first check or superseded in its attempt, before the newer one
    // connects. A task that still waits for another one sleeps on the clock: its 2 s run out.
    const auto ended = [&](std::uint64_t gen) {
        return has_log_line(ws::line_format("[ws] gen={} 退出：代次过期或已停止", gen)) ||
               has_log_line(ws::line_format("[ws] gen={} 被更新的连接接管，退出", gen));
    };
    ASSERT_TRUE(logged(ws::line_format("[ws] gen={} 握手成功 petId=7", newer)));
    ASSERT_TRUE(ws::testing::eventually([&] { return ended(older) || clock_->sleepers() >= 2; }));
    clock_->advance(ws::previous_task_limit);
    ASSERT_TRUE(ws::testing::eventually([&] { return ended(older); }));
    expect_no_forced_abort();

    // The newer task is alive: it reconnects a dropped connection.
    const auto last_status = [&] { return statuses().empty() ? std::string() : statuses().back(); };
    ASSERT_TRUE(ws::testing::eventually([&] { return last_status() == "connected"; }));
    ASSERT_TRUE(push_->drop());
    ASSERT_TRUE(ws::testing::eventually([&] { return last_status() == "disconnected"; }));
    after(2s);
    ASSERT_TRUE(ws::testing::eventually([&] { return last_status() == "connected"; }));
    EXPECT_EQ(log_count(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt=0", newer)), 2u);
}

TEST_F(Channel, HungPreviousTaskIsAbortedAfterTwoSeconds) {
    sign_in();
    // The old task hangs once its attempt has ended, until it is let go.
    std::promise<void> let_go;
    // A shared future can be waited on again and again, and stays ready once the promise is set.
    // The new task passes the same point later without hanging.
    velk::testing::set_channel_pause([released = let_go.get_future().share()](std::string_view point) {
        if (point == "attempt ended") released.wait();
    });
    const auto first = start();
    ASSERT_TRUE(statuses_are({"connecting", "connected"}));
    const auto started = clock_->now();
    const auto second = start();
    const std::string abort_line =
        ws::line_format("[ws] gen={} 上一个连接任务 2s 内未退出，强制中止", second);
    // The moment at which the new task starts its 2 s wait is not known, so the clock moves in
    // steps of 100 ms until the abort is logged. One jump of 2 s could come before that wait
    // begins.
    ASSERT_TRUE(ws::testing::eventually([&] {
        if (has_log_line(abort_line)) return true;
        clock_->advance(100ms);
        return false;
    }));
    EXPECT_GE(clock_->now() - started, 2s);
    EXPECT_EQ(statuses().size(), 2u);  // the new task waits until the aborted one has ended
    // The aborted task is still blocked inside the hook, where an abort cannot reach it. Only this
    // lets it end, and with it the new task begin.
    let_go.set_value();
    ASSERT_TRUE(statuses_are({"connecting", "connected", "connecting", "connected"}));
    EXPECT_EQ(log_count(abort_line), 1u);
    EXPECT_LT(log_index(abort_line),
              log_index(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt=0", second)));
    // Busy when the abort came, the old task ended once let go; the new one waited for that.
    const auto old_ended = log_index(ws::line_format("[ws] gen={} 被更新的连接接管，退出", first));
    EXPECT_LT(log_index(abort_line), old_ended);
    EXPECT_LT(old_ended, log_index(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt=0", second)));
}

TEST_F(Channel, StopDuringThePauseEndsTheTaskWithoutAnotherStatus) {
    sign_in();
    const auto gen = start();
    ASSERT_TRUE(statuses_are({"connecting", "connected"}));
    ASSERT_TRUE(push_->drop());
    ASSERT_TRUE(statuses_are({"connecting", "connected", "disconnected"}));
    // Makes sure the stop falls into the pause and not between the disconnect report and the start
    // of the sleep.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    ws::stop_ws(*app_);
    EXPECT_TRUE(logged(ws::line_format("[ws] gen={} 退出：代次过期或已停止", gen)));
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{"connecting", "connected", "disconnected", "stopped（已退出登录）"}));
    // Still the one session from before: the stop ended the pause without a further attempt.
    EXPECT_EQ(push_->session_count(), 1u);

    // A start after a stop connects normally.
    start();
    ASSERT_TRUE(statuses_are(
        {"connecting", "connected", "disconnected", "stopped（已退出登录）", "connecting", "connected"}));
}

TEST_F(Channel, StaleKickAfterANewerStartOnlyLogs) {
    sign_in();
    const auto first = start();
    ASSERT_TRUE(statuses_are({"connecting", "connected"}));
    // A newer start comes in after the old attempt ended with the kick, before its task acts on it.
    std::atomic<std::uint64_t> second{0};
    velk::testing::set_channel_pause([&](std::string_view point) {
        // The check for zero lets this happen once. The newer task passes the same point when its
        // attempt ends and would otherwise start yet another connection.
        if (point == "attempt ended" && second.load() == 0) second = start();
    });
    ASSERT_TRUE(push_->send_text(R"({"type":"kicked","msg":"旧的"})"));
    // The frame carries no reason, which the log shows as "-".
    ASSERT_TRUE(logged(ws::line_format("[ws] gen={} 被服务端踢下线 reason=- msg=旧的", first)));
    EXPECT_TRUE(logged(ws::line_format("[ws] gen={} 过期连接被踢（旧的），忽略", first)));
    ASSERT_TRUE(statuses_are({"connecting", "connected", "connecting", "connected"}));
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt=0", second.load())));
    // The kick was meant for the old connection. Acting on it would delete the credential the
    // newer connection is using, and forget its pet.
    EXPECT_TRUE(auth::load_credential().has_value());
    EXPECT_TRUE(events_named("pet-login-invalid").empty());
    EXPECT_EQ(ws::ws_current_pet_reply(), velk::Json(7));
}

// The service upgrades and then reads nothing more, so no close frame of this side is answered.
// Neither the next start nor the sign-out after a kick waits for that. The close may take ten
// minutes here, so anything that waited on it would miss every deadline below by far.
TEST_F(Channel, CloseThatIsNeverAnsweredHoldsNeitherTheNextStartNorTheSignOut) {
    velk::testing::set_ws_close_limit(std::chrono::minutes(10));
    const auto soon = 30s;
    sign_in();
    // Set before the first start, so that neither connection ever has its close frame read.
    push_->hold_reading(true);
    const auto first = start();
    ASSERT_TRUE(statuses_are({"connecting", "connected"}));
    const auto second = start();
    ASSERT_TRUE(statuses_are({"connecting", "connected", "connecting", "connected"}, soon));
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 被更新的连接接管，退出", first)));
    expect_no_forced_abort();

    // The client sees its handshake done a moment before the stand-in has the session open; a
    // push sent before that would reach the superseded connection.
    ASSERT_TRUE(push_->wait_until([](const std::vector<pet_service::PushSession>& sessions) {
        // The size is checked before the index is used, and `open` is what shows that a push now
        // goes to the second session.
        return sessions.size() == 2 && sessions[1].open;
    }));
    ASSERT_TRUE(push_->send_text(R"({"type":"kicked","msg":"别处登录"})"));
    ASSERT_TRUE(statuses_are({"connecting", "connected", "connecting", "connected", "stopped（已退出登录）",
                              "stopped（别处登录）"},
                             soon));
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 服务端要求停止：别处登录", second)));
    EXPECT_TRUE(api_->wait_for_requests(1, soon));  // the revocation
    // The sign-out reached the service while both closes were still unanswered.
    EXPECT_EQ(api_->requests().at(0).path, "/pet-api/api/qrlogin/logout");

    // Both close frames went out, without a status code.
    push_->hold_reading(false);
    ASSERT_TRUE(push_->wait_until([](const std::vector<pet_service::PushSession>& sessions) {
        return sessions.size() == 2 && sessions[0].count(PushFrame::Kind::Close) == 1 &&
               sessions[1].count(PushFrame::Kind::Close) == 1;
    }));
    for (const auto& session : push_->sessions()) EXPECT_EQ(session.received.back().close_code, std::nullopt);
}

// The system resolver cannot be cancelled; an attempt whose lookup never answers still ends as
// soon as its generation changes.
TEST_F(Channel, HungNameLookupHoldsNeitherARestartNorAStop) {
    std::mutex mutex;
    // Holds the completion callbacks without calling them, which is how a lookup that never
    // answers looks to the channel. The mutex is needed because the lookups arrive from the
    // channel's side while this thread counts them.
    std::vector<std::function<void(velk::Result<ws::Endpoints>)>> unanswered;
    velk::testing::set_name_lookup([&](const std::string&, const std::string&, auto done) {
        std::lock_guard lock(mutex);
        unanswered.push_back(std::move(done));
    });
    const auto lookups = [&] {
        std::lock_guard lock(mutex);
        return unanswered.size();
    };
    sign_in();
    const auto first = start();
    // The first attempt must really be inside its lookup before the next start, or the test would
    // only show a task replaced before it began.
    ASSERT_TRUE(ws::testing::eventually([&] { return lookups() == 1; }));
    const auto second = start();
    EXPECT_TRUE(logged(ws::line_format("[ws] gen={} 被更新的连接接管，退出", first)));
    // The new task began its attempt without waiting out the old one (the clock has not moved).
    ASSERT_TRUE(ws::testing::eventually([&] { return lookups() == 2; }));
    ws::stop_ws(*app_);
    // A stop during an attempt ends it with the same line as a newer start does, because both
    // raise the generation. The line about a stale generation belongs to the pause.
    EXPECT_TRUE(logged(ws::line_format("[ws] gen={} 被更新的连接接管，退出", second)));
    expect_no_forced_abort();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"connecting", "connecting", "stopped（已退出登录）"}));
    EXPECT_EQ(push_->session_count(), 0u);

    // The hook goes first, so a lookup made from now on can no longer come back for the mutex held
    // below. The late answers then check that a completion whose attempt has ended does no harm.
    velk::testing::set_name_lookup({});
    std::lock_guard lock(mutex);
    for (auto& done : unanswered) done(velk::fail("answered too late"));  // nobody waits any more
}

// A task that ends as not signed in forgets the pet only when its own start recorded it: a newer
// start that has recorded its pet but not yet begun its generation keeps it.
TEST_F(Channel, NotSignedInEndKeepsThePetOfAStartInProgress) {
    // Holding the desktop keeps the first task from getting to its credential, so it is certain to
    // be still running when the second start comes.
    auto desktop = hold_desktop();  // the first task finds no credential, once let go
    const auto first = start(9);
    // Installed after the first start, so only the second one stops here, with its pet recorded
    // and its generation not yet begun.
    velk::testing::set_channel_pause([&](std::string_view point) {
        if (point != "pet recorded") return;
        std::optional<velk::runtime::Task<void>> first_task;
        {
            auto& slot = ws::WS_TASK();
            // The handle is copied under the slot's lock and waited on after the lock is released,
            // so the ending task is not held up by it. The slot still holds the first task, as the
            // second start has not got that far.
            std::lock_guard lock(slot.mutex);
            first_task = slot.task;
        }
        desktop.unlock();
        ASSERT_TRUE(first_task.has_value());
        // The first task has to finish before the sign-in below, or it could find the credential
        // and connect.
        first_task->wait_blocking();
        sign_in();  // the second task finds a credential and connects
    });
    const auto second = start(8);
    // The hook refers to locals of this test, and the second start has passed its point, so it is
    // taken out again.
    velk::testing::set_channel_pause({});
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 读不到凭据，按未登录停止", first)));
    // The first task ended as not signed in while 8 was already recorded. It had recorded 9
    // itself, so it must leave the 8 alone.
    EXPECT_EQ(ws::ws_subscribed_pet(), 8);
    ASSERT_TRUE(statuses_are({"stopped（未登录）", "connecting", "connected"}));
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 建连 env=dev petId=8 attempt=0", second)));
    EXPECT_EQ(ws::ws_current_pet_reply(), velk::Json(8));
}

TEST_F(Channel, NoCredentialStopsAsNotSignedInAndForgetsThePet) {
    const auto gen = start(9);
    // No "connecting" comes first, because the credential is looked for before an attempt is
    // reported.
    ASSERT_TRUE(statuses_are({"stopped（未登录）"}));
    EXPECT_TRUE(logged(ws::line_format("[ws] gen={} 读不到凭据，按未登录停止", gen)));
    ASSERT_TRUE(ws::testing::eventually([&] { return !events_named("pet-show-login").empty(); }));
    // Nobody was signed in, so only the login window is asked for; the events of an ended or
    // refused sign-in stay out.
    EXPECT_TRUE(events_named("pet-login-invalid").empty());
    EXPECT_TRUE(events_named("pet-logged-out").empty());
    // The channel no longer counts the pet as served, so a sign-in with it starts the channel.
    EXPECT_EQ(ws::ws_current_pet_reply(), velk::Json(nullptr));
    EXPECT_EQ(push_->session_count(), 0u);
}

TEST_F(Channel, CredentialDeletedDuringThePauseStopsAsNotSignedIn) {
    sign_in();
    start();
    ASSERT_TRUE(statuses_are({"connecting", "connected"}));
    ASSERT_TRUE(push_->drop());
    ASSERT_TRUE(statuses_are({"connecting", "connected", "disconnected"}));
    // The task is asleep and does not notice this. It reads the credential again for each attempt,
    // so the change takes effect when the pause is over.
    auth::delete_credential();
    after(2s);
    ASSERT_TRUE(statuses_are({"connecting", "connected", "disconnected", "stopped（未登录）"}));
    EXPECT_TRUE(events_named("pet-login-invalid").empty());
}

TEST_F(Channel, ClosedConnectionResetsTheFailureCount) {
    sign_in();
    // Refuses just one upgrade, so the second attempt connects.
    push_->refuse_upgrades(500, 1);
    const auto gen = start();
    ASSERT_TRUE(statuses_are({"connecting", "disconnected"}));
    after(4s);
    ASSERT_TRUE(statuses_are({"connecting", "disconnected", "connecting", "connected"}));
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt=1", gen)));
    // The next refusal is set up before the drop, so that the reconnect is sure to meet it.
    push_->refuse_upgrades(500, 1);
    ASSERT_TRUE(push_->drop());
    ASSERT_TRUE(statuses_are({"connecting", "disconnected", "connecting", "connected", "disconnected"}));
    // Only 2 s although an attempt had failed earlier: the connection in between has set the count
    // back to 0.
    after(2s);
    ASSERT_TRUE(statuses_are({"connecting", "disconnected", "connecting", "connected", "disconnected",
                              "connecting", "disconnected"}));
    // One from the very first attempt and one from the reconnect after the drop; a count that was
    // kept would have logged another number there.
    EXPECT_EQ(log_count(ws::line_format("[ws] gen={} 建连 env=dev petId=7 attempt=0", gen)), 2u);
    after(3999ms);  // the first failure in a row again: 4 s, not 8 s
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(statuses().size(), 7u);
    clock_->advance(1ms);
    // The connecting and connected statuses make it nine. Only the last one is looked at, since
    // the earlier ones are checked above.
    ASSERT_TRUE(ws::testing::eventually([&] { return statuses().size() >= 9; }));
    EXPECT_EQ(statuses().back(), "connected");
}

TEST(ReconnectPause, GrowsFromTwoSecondsToThirty) {
    EXPECT_EQ(ws::reconnect_pause(0), 2000ms);
    EXPECT_EQ(ws::reconnect_pause(1), 4000ms);
    EXPECT_EQ(ws::reconnect_pause(2), 8000ms);
    EXPECT_EQ(ws::reconnect_pause(3), 16000ms);
    // The pause doubles from 2 s: four failures would give 32 s, which is cut to 30 s.
    EXPECT_EQ(ws::reconnect_pause(4), 30000ms);
    // A count far beyond any shift width. Doubling that often would overflow, so the limit has to
    // hold for huge counts too.
    EXPECT_EQ(ws::reconnect_pause(4'000'000'000u), 30000ms);
}

}  // namespace

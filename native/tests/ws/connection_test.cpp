/*
 * Runs single connection attempts by calling ws_connection directly, with no start_ws around it,
 * so nothing reconnects and each test sees how one attempt ends. A test usually spawns an attempt,
 * waits for its first ping as proof that the handshake is done, provokes something through push_
 * or the generation counter, and reads the end from outcome(). Heartbeat time moves through
 * clock_, while waits for frames, events and log lines run in real time. The clock may be advanced
 * only once the attempt sleeps on it, otherwise the tick would be counted from the later time.
 */
#include "ws/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/runtime.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "ws_fixture.hpp"

namespace {

namespace ws = velk::ws;
namespace auth = velk::auth;
namespace runtime = velk::runtime;
namespace desk = velk::platform::testing;
using pet_service::PushFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The ping the service expects, written out rather than taken from the code under test.
const std::string ping = R"({"type":"ping"})";

// Holds what the tests share around one attempt. The frame helpers look at what the service
// received, so they prove what really went over the wire rather than what the client meant to
// send.
class Connection : public ws::testing::ChannelTest {
  protected:
    // Begins a new generation for each attempt, which makes any attempt still running from before
    // a superseded one. The credential check is an EXPECT because gtest's ASSERT macros return
    // without a value and cannot be used in a function that returns one.
    runtime::Task<ws::WsConnectionResult> attempt(std::int64_t pet = 7) {
        sign_in();
        auto credential = auth::load_credential();
        EXPECT_TRUE(credential.has_value());
        generation_ = ws::next_ws_generation();
        return runtime::spawn<ws::WsConnectionResult>(
            "attempt", ws::ws_connection(*app_, "dev", pet, generation_, *credential));
    }

    // Waits in real time, without moving the clock, so an attempt that needs a heartbeat tick to
    // end must have been given it before. An attempt that is still running at the limit yields an
    // error instead of reaching result(), so the caller's check of the result fails too.
    static ws::WsConnectionResult outcome(const runtime::Task<ws::WsConnectionResult>& task,
                                          std::chrono::milliseconds limit = 5s) {
        EXPECT_TRUE(ws::testing::eventually([&] { return task.done(); }, limit));
        if (!task.done()) return velk::fail("attempt did not end");
        return task.result();
    }

    bool pings(std::size_t n) { return push_->wait_for_frames(PushFrame::Kind::Text, n, ping); }

    // Counts in the latest session only, and gives 0 when there is none. Unlike pings() it does
    // not wait, so it fits checks that no further ping came once the attempt has ended.
    std::size_t ping_count() {
        auto sessions = push_->sessions();
        return sessions.empty() ? 0 : sessions.back().count(PushFrame::Kind::Text, ping);
    }

    // Moves the clock to the next heartbeat tick once the attempt waits for it.
    void next_tick() {
        // Without this wait the clock could move before the attempt has set its next sleep; that
        // sleep would then start from the new time and the tick would not fire.
        ASSERT_TRUE(clock_->wait_for_sleepers(1));
        clock_->advance(ws::heartbeat_period);
    }

    // A push that is surely handled after everything sent before it.
    void sync_with_sentinel(std::size_t& sentinels) {
        // Frames of one connection arrive in order, so once this video's event is seen, the pushes
        // before it have been dealt with. That makes it possible to check that a push caused no
        // event, without waiting for some arbitrary time.
        ASSERT_TRUE(push_->send_text(R"({"data":{"generatedVideoUrl":"http://h/sentinel.mp4"}})"));
        // The caller keeps the count because earlier sentinel events stay recorded: the second
        // call must see two of them, or it would return on the first one's event. A caller that
        // clears the records has to set the count back to 0.
        ++sentinels;
        ASSERT_TRUE(ws::testing::eventually([&] {
            std::size_t seen = 0;
            for (const auto& e : events_named("pet-ws-video"))
                seen += e.payload.at("url") == "http://h/sentinel.mp4";
            return seen >= sentinels;
        }));
    }

    // Generation of the latest attempt, kept because the expected log lines contain it.
    std::uint64_t generation_ = 0;
};

TEST_F(Connection, HandshakeSendsTheFiveStandardHeadersAndTheTokenInThePath) {
    // Must be set before the attempt starts, since the name goes into the request as clientId. The
    // space shows the escaping: "my pc" becomes "my%20pc".
    setenv("COMPUTERNAME", "my pc", 1);
    auto task = attempt(7);
    // The first ping follows the handshake, so from here on the service has a session to look at.
    ASSERT_TRUE(pings(1));
    const auto session = push_->sessions().at(0);
    // The token is one path segment, so its reserved characters have to be escaped: a plain "/"
    // would split the path. Here %2F stands for "/", %2B for "+", %3D for "=" and %20 for a space.
    EXPECT_EQ(session.target, "/ws/tok%2Fen%2Bv%3Dal%20ue?petId=7&client=pc&clientId=my%20pc");
    std::vector<std::string> names;
    for (const auto& [name, value] : session.headers) names.push_back(name);
    // Sorted because the set of headers is being checked, not their order. ElementsAre also fails
    // on an additional header, such as a User-Agent added by a library.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names,
                ElementsAre("Connection", "Host", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Upgrade"));
    EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 握手成功 petId=7", generation_)));
    EXPECT_THAT(statuses(), ElementsAre("connected"));
    EXPECT_THAT(action_lines(), ElementsAre("[连接] Connected"));
    unsetenv("COMPUTERNAME");
}

// Silence is judged only at the ticks, 20 s apart. At 20, 40 and 60 s it is still within 70 s, so
// pings 2 to 4 go out; the tick at 80 s is the first beyond the limit and closes instead of
// sending a fifth.
TEST_F(Connection, SilentServiceIsGivenUpAtTheFirstTickAfterSeventySeconds) {
    auto task = attempt();
    ASSERT_TRUE(pings(1));  // at once
    for (std::size_t k = 2; k <= 4; ++k) {
        next_tick();
        ASSERT_TRUE(pings(k));
    }
    next_tick();  // 80 s of silence
    auto result = outcome(task);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->end, ws::WsConnectionEnd::Closed);
    EXPECT_EQ(ping_count(), 4u);
    ASSERT_TRUE(push_->wait_for_frames(PushFrame::Kind::Close, 1));
    EXPECT_EQ(push_->sessions().back().received.back().close_code, std::nullopt);
}

// Ticks fall on multiples of 20 s, so silence counted from the start would jump from 60 to 80 s
// and never be 70. A text at t = 10 shifts it: the tick at 80 s then sees exactly 70 s and still
// pings, and the one at 100 s sees 90 s and gives up.
TEST_F(Connection, SeventySecondsExactlyIsNotTooLong) {
    auto task = attempt();
    ASSERT_TRUE(pings(1));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(10s);
    ASSERT_TRUE(push_->send_text("hello"));  // not JSON, still a sign of life
    // The log line shows that the text was handled while the clock still stood at 10 s. If time
    // moved on first, the silence would be counted from a later moment.
    ASSERT_TRUE(ws::testing::eventually([&] { return has_log_line("[ws] 收到无法解析的消息，忽略"); }));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(10s);  // t = 20
    ASSERT_TRUE(pings(2));
    for (std::size_t k = 3; k <= 5; ++k) {  // 40, 60, 80 (silence 70 s exactly)
        next_tick();
        ASSERT_TRUE(pings(k));
    }
    next_tick();  // 100: 90 s
    auto result = outcome(task);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->end, ws::WsConnectionEnd::Closed);
    EXPECT_EQ(ping_count(), 5u);
}

TEST_F(Connection, BinaryFramesDoNotKeepItAliveButAnyTextDoes) {
    struct Case {
        bool binary;
        std::size_t pings_at_80;
        bool alive_at_80;
    };
    // Both rounds send one frame a second. Binary frames leave the silence running from the start,
    // so the tick at 80 s closes after 4 pings; texts keep it near zero, so the same tick sends
    // the fifth.
    for (const auto& c : {Case{true, 4, false}, Case{false, 5, true}}) {
        SCOPED_TRACE(c.binary ? "binary" : "text");
        push_->reset();
        auto task = attempt();
        ASSERT_TRUE(pings(1));
        for (int second = 1; second <= 80; ++second) {
            ASSERT_TRUE(c.binary ? push_->send_binary("\x01\x02") : push_->send_text("{not json"));
            if (!c.binary) {
                // Each text is seen before time moves on.
                ASSERT_TRUE(ws::testing::eventually([&] {
                    std::size_t n = 0;
                    for (const auto& l : velk::testing::log_lines_starting("[ws]"))
                        n += l == "[ws] 收到无法解析的消息，忽略";
                    return n >= static_cast<std::size_t>(second);
                }));
            }
            ASSERT_TRUE(clock_->wait_for_sleepers(1));
            clock_->advance(1s);
            // The tick at 80 s is left out because the two cases part there; it is checked after
            // the loop.
            if (second % 20 == 0 && second < 80) {
                ASSERT_TRUE(pings(second / 20 + 1));
            }
        }
        if (c.alive_at_80) {
            ASSERT_TRUE(pings(c.pings_at_80));
            EXPECT_FALSE(task.done());
            // This attempt would go on living, so a newer generation ends it before the next step
            // clears the log.
            ws::next_ws_generation();  // end it
            EXPECT_EQ(outcome(task)->end, ws::WsConnectionEnd::Superseded);
        } else {
            EXPECT_EQ(outcome(task)->end, ws::WsConnectionEnd::Closed);
            EXPECT_EQ(ping_count(), c.pings_at_80);
        }
        // The loop above counts matching log lines from zero in each round, so lines left over
        // would let it move the clock before a text was handled.
        velk::testing::clear_log_lines();
    }
}

TEST_F(Connection, PongCarriesThePingsPayloadAndPingsAndPongsCountAsLife) {
    auto task = attempt();
    ASSERT_TRUE(pings(1));
    // WebSocket requires a pong to repeat the payload of its ping, so the service looks for "abc"
    // in the answer.
    ASSERT_TRUE(push_->send_ping("abc"));
    ASSERT_TRUE(push_->wait_for_frames(PushFrame::Kind::Pong, 1, "abc"));
    ASSERT_TRUE(push_->send_pong("x"));
    ASSERT_TRUE(push_->send_text(R"({"type":"connected"})"));
    EXPECT_FALSE(task.done());
    EXPECT_TRUE(events_named("pet-ws-video").empty());
}

TEST_F(Connection, KickEndsTheSignInWithItsMessage) {
    struct Case {
        std::string text, msg, reason;
    };
    // The second message has neither msg nor reason: the result then carries a default text, and
    // the log shows "-" for the reason.
    for (const auto& c : std::vector<Case>{
             {R"({"type":"kicked","msg":"你的账号在别处登录","reason":"dup"})", "你的账号在别处登录", "dup"},
             {R"({"type":"kicked"})", "已在另一台电脑登录", "-"},
         }) {
        SCOPED_TRACE(c.text);
        push_->reset();
        auto task = attempt();
        ASSERT_TRUE(pings(1));
        ASSERT_TRUE(push_->send_text(c.text));
        auto result = outcome(task);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->end, ws::WsConnectionEnd::ServerStop);
        EXPECT_EQ(result->text, c.msg);
        EXPECT_TRUE(has_log_line(
            ws::line_format("[ws] gen={} 被服务端踢下线 reason={} msg={}", generation_, c.reason, c.msg)));
        ASSERT_TRUE(push_->wait_for_frames(PushFrame::Kind::Close, 1));
        EXPECT_EQ(push_->sessions().back().received.back().close_code, std::nullopt);
    }
}

// The service upgrades and then reads nothing more, so the close frame is never answered: the
// attempt ends all the same, long before the close (allowed ten minutes here) could time out, and
// the frame is there once the service reads again.
TEST_F(Connection, CloseThatIsNeverAnsweredDoesNotHoldTheAttempt) {
    velk::testing::set_ws_close_limit(std::chrono::minutes(10));
    struct Case {
        std::string name;
        std::function<void()> give_up;
        ws::WsConnectionEnd end;
    };
    const std::vector<Case> cases{
        {"kick", [this] { ASSERT_TRUE(push_->send_text(R"({"type":"kicked"})")); },
         ws::WsConnectionEnd::ServerStop},
        {"newer generation", [] { ws::next_ws_generation(); }, ws::WsConnectionEnd::Superseded},
        {"silence",
         [this] {
             // The ticks come at 20, 40, 60 and 80 s, and the last one is the first past the 70 s
             // limit.
             for (int tick = 0; tick < 4; ++tick) next_tick();  // 80 s without a frame
         },
         ws::WsConnectionEnd::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        push_->reset();
        desk::clear_records();
        // Has to be in force before the attempt connects, so that the service reads nothing after
        // the upgrade. For the same reason the test then waits for the client's own status: a ping
        // would not be seen by the service.
        push_->hold_reading(true);
        auto task = attempt();
        ASSERT_TRUE(ws::testing::eventually([&] { return !statuses().empty(); }));  // connected
        c.give_up();
        // The 30 s lie far below the ten minutes a close may take here, so an attempt that waited
        // for its close would fail this check.
        auto result = outcome(task, 30s);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->end, c.end);
        push_->hold_reading(false);
        ASSERT_TRUE(push_->wait_for_frames(PushFrame::Kind::Close, 1));
        EXPECT_EQ(push_->sessions().back().received.back().close_code, std::nullopt);
    }
}

// Beast fails the connection on a text frame that is not UTF-8 and tears it down by reading until
// the service closes; its pongs to pings hold its writes while the service takes none. A service
// that reads on without closing, or reads nothing at all, never lets either end, and nothing of
// the attempt waits for them: it ends by itself (at once after the frame, at the next heartbeat
// for a ping that cannot get out), or on a newer generation, and this side closes the socket.
TEST_F(Connection, ServiceThatNeverClosesOrReadsDoesNotHoldTheAttempt) {
    velk::testing::set_ws_close_limit(1s);
    struct Case {
        std::string name;
        std::function<bool()> spoil;
        std::function<void(const runtime::Task<ws::WsConnectionResult>&)> then;
        ws::WsConnectionEnd end;
    };
    // Ticks until the attempt ends, at most four times. Each round waits for either the end or a
    // sleeper, because the attempt may end on any tick and would then never sleep again;
    // next_tick() would fail in that case.
    const auto heartbeats = [this](const runtime::Task<ws::WsConnectionResult>& task) {
        for (int tick = 0; tick < 4; ++tick) {  // the silence rule's bound
            ASSERT_TRUE(ws::testing::eventually([&] { return task.done() || clock_->sleepers() >= 1; }));
            if (task.done()) return;
            clock_->advance(ws::heartbeat_period);
        }
    };
    const std::vector<Case> cases{
        {"text that is not UTF-8", [this] { return push_->send_invalid_text(); },
         [](const runtime::Task<ws::WsConnectionResult>&) {}, ws::WsConnectionEnd::Closed},
        {"pongs nobody takes, a heartbeat, then a newer generation", [this] { return push_->flood_pings(); },
         [this](const runtime::Task<ws::WsConnectionResult>&) {
             next_tick();
             ASSERT_TRUE(clock_->wait_for_sleepers(1));  // its ping is on its way and cannot get out
             ws::next_ws_generation();
         },
         ws::WsConnectionEnd::Superseded},
        {"pongs nobody takes, then the heartbeat", [this] { return push_->flood_pings(); }, heartbeats,
         ws::WsConnectionEnd::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        push_->reset();
        auto task = attempt();
        ASSERT_TRUE(pings(1));
        ASSERT_TRUE(c.spoil());
        c.then(task);
        auto result = outcome(task);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->end, c.end);
        // An ended attempt is not enough: the service must also see the socket go, although it
        // never closed it itself.
        EXPECT_TRUE(push_->wait_until([](const auto& sessions) { return !sessions.back().open; }));
    }
}

// The limit is inclusive: a text of exactly message_limit bytes is read and merely ignored as not
// JSON, and one byte more ends the connection.
TEST_F(Connection, MessageOverTheLimitEndsTheConnectionWithoutACloseFrame) {
    auto task = attempt();
    ASSERT_TRUE(pings(1));
    ASSERT_TRUE(push_->send_text(std::string(ws::message_limit, 'x')));  // the longest, not JSON
    ASSERT_TRUE(ws::testing::eventually([&] { return has_log_line("[ws] 收到无法解析的消息，忽略"); }));
    EXPECT_FALSE(task.done());
    ASSERT_TRUE(push_->send_text(std::string(ws::message_limit + 1, 'x')));
    auto result = outcome(task);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->end, ws::WsConnectionEnd::Closed);
    ASSERT_TRUE(push_->wait_until([](const auto& sessions) { return !sessions.back().open; }));
    EXPECT_EQ(push_->sessions().back().count(PushFrame::Kind::Close), 0u);
}

TEST_F(Connection, RefusedUpgradeDecidesOnTheStatusCode) {
    struct Case {
        int status;
        std::string reason;
        bool server_stop;
        std::string text;
    };
    // A 403 is a decision of the service, so it comes back as a value with ServerStop and a text
    // for the user. Other statuses come back as an error naming the status and reason, which
    // leaves the caller free to retry.
    for (const auto& c : std::vector<Case>{
             {403, "", true, "登录已过期，请重新扫码登录"},
             {401, "", false, "HTTP error: 401 Unauthorized"},
             {500, "", false, "HTTP error: 500 Internal Server Error"},
             // Some other failure's text may name "403" or "Forbidden": only the status counts.
             {500, "Forbidden 403", false, "HTTP error: 500 Forbidden 403"},
         }) {
        SCOPED_TRACE(c.status);
        velk::testing::clear_log_lines();
        push_->reset();
        push_->refuse_upgrades(c.status, std::nullopt, c.reason);
        auto task = attempt();
        auto result = outcome(task);
        if (c.server_stop) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->end, ws::WsConnectionEnd::ServerStop);
            EXPECT_EQ(result->text, c.text);
            EXPECT_TRUE(has_log_line(
                ws::line_format("[ws] gen={} 握手失败：HTTP error: 403 Forbidden", generation_)));
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.text);
            EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 握手失败：{}", generation_, c.text)));
        }
        for (const auto& line : velk::testing::log_lines_starting("[ws]")) {
            // The request path contains the token, so neither may get into the log. "tok" matches
            // the token both as it is and escaped.
            EXPECT_THAT(line, Not(HasSubstr("tok")));
            EXPECT_THAT(line, Not(HasSubstr("/ws/")));
        }
    }
}

TEST_F(Connection, UnreachableServiceFailsWithATextWithoutTheUrl) {
    velk::testing::use_dev_service(api_->base_url(), "ws://127.0.0.1:1");
    auto task = attempt();
    auto result = outcome(task);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), HasSubstr("refused"));
    EXPECT_THAT(result.error(), Not(HasSubstr("tok")));
    // A failed attempt reports no status by itself; the error is all its caller gets.
    EXPECT_TRUE(statuses().empty());
}

TEST_F(Connection, EndsAsSupersededWhenANewerGenerationBegins) {
    auto task = attempt();
    ASSERT_TRUE(pings(1));
    ws::next_ws_generation();
    auto result = outcome(task);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->end, ws::WsConnectionEnd::Superseded);
    ASSERT_TRUE(push_->wait_for_frames(PushFrame::Kind::Close, 1));
}

TEST_F(Connection, StaleGenerationEndsBeforeConnecting) {
    sign_in();
    auto credential = auth::load_credential();
    const auto stale = ws::next_ws_generation();
    ws::next_ws_generation();
    // Called without attempt(), which would take the newest generation. The stale number has to be
    // noticed before any connection is made, hence no session at the service.
    auto result = runtime::block_on(ws::ws_connection(*app_, "dev", 7, stale, *credential));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->end, ws::WsConnectionEnd::Superseded);
    EXPECT_EQ(push_->session_count(), 0u);
}

TEST_F(Connection, ServiceClosingOrDroppingEndsAsClosed) {
    // A proper close and a lost connection both count as a normal end, a value with Closed, and
    // not as an error like a failed handshake.
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "close");
        push_->reset();
        auto task = attempt();
        ASSERT_TRUE(pings(1));
        ASSERT_TRUE(drop ? push_->drop() : push_->send_close(1000));
        auto result = outcome(task);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->end, ws::WsConnectionEnd::Closed);
    }
}

TEST_F(Connection, PushesBecomeEventsAndActionLogLines) {
    struct Case {
        std::string text;
        std::string event;  // empty: no event
        std::string line;   // empty: no action-log line
    };
    // Where petId is absent the attempt's own pet, 7, is used. Playlist addresses are trimmed and
    // loop defaults to false; a playlist with only blank addresses falls back to
    // generatedVideoUrl. An empty action is kept, while a missing one is logged as "-". A petId of
    // "8", though a string, is compared with 7 and the video dropped; without a video nothing is
    // logged either.
    const std::vector<Case> cases{
        {R"({"data":{"petId":7,"generatedVideoUrl":"http://h/a.mp4","action":"sit"}})",
         R"({"petId":7,"url":"http://h/a.mp4","action":"sit"})",
         "[动作] petId=7 action=sit 片段数=1 首帧=http://h/a.mp4"},
        {R"({"data":{"playlist":[{"url":"http://h/1.mp4","loop":true},{"url":" http://h/2.mp4 "}]}})",
         R"({"petId":7,"url":"http://h/1.mp4","playlist":[{"url":"http://h/1.mp4","loop":true},{"url":"http://h/2.mp4","loop":false}]})",
         "[动作] petId=7 action=- 片段数=2 首帧=http://h/1.mp4"},
        {R"({"data":{"playlist":[{"url":" "}],"generatedVideoUrl":"http://h/g.mp4"}})",
         R"({"petId":7,"url":"http://h/g.mp4"})", "[动作] petId=7 action=- 片段数=1 首帧=http://h/g.mp4"},
        {R"({"data":{"generatedVideoUrl":"http://h/e.mp4","action":""}})",
         R"({"petId":7,"url":"http://h/e.mp4","action":""})",
         "[动作] petId=7 action= 片段数=1 首帧=http://h/e.mp4"},
        {R"({"data":{"petId":"8","generatedVideoUrl":"http://h/b.mp4"}})", "",
         "[动作] 丢弃：推送的 petId=8 与当前宠物 7 不符"},
        {R"({"data":{"petId":8}})", "", ""},
        {R"({"type":"connected"})", "", ""},
    };
    auto task = attempt();
    ASSERT_TRUE(pings(1));
    std::size_t sentinels = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        desk::clear_records();
        // Clearing the records does not empty the action log, so this case's lines are those after
        // the present count.
        const auto lines_before = action_lines().size();
        ASSERT_TRUE(push_->send_text(c.text));
        sync_with_sentinel(sentinels);
        auto videos = events_named("pet-ws-video");
        ASSERT_FALSE(videos.empty());
        videos.pop_back();  // the sentinel
        if (c.event.empty()) {
            EXPECT_TRUE(videos.empty());
        } else {
            ASSERT_EQ(videos.size(), 1u);
            // Compared as text, so the order of the keys counts as well as their values.
            EXPECT_EQ(videos[0].payload.dump(), c.event);
        }
        auto lines = action_lines();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines_before));
        ASSERT_FALSE(lines.empty());
        lines.pop_back();  // the sentinel's
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_THAT(lines, ElementsAre(c.line));
        }
        // The next round clears the recorded events, sentinels included, so the expected count
        // starts again from zero.
        sentinels = 0;
    }
    EXPECT_FALSE(task.done());
}

}  // namespace

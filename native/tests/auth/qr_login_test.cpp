#include "auth/qr_login.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "auth/qr_svg.hpp"
#include "main/action_log.hpp"
#include "pet_service/push.hpp"
#include "pet_service/qr_login.hpp"
#include "pet_service/server.hpp"
#include "pets/logout.hpp"
#include "pets/pet_state.hpp"
#include "pets/refresh.hpp"
#include "platform/runtime.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/eventually.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "ws/channel_state.hpp"

namespace {

namespace auth = velk::auth;
namespace desk = velk::platform::testing;
namespace pets = velk::pets;
namespace qr = pet_service::qr;
namespace runtime = velk::runtime;
namespace ws = velk::ws;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::Json;

constexpr std::string_view poll_path = "/pet-api/api/qrlogin/poll";

using velk::testing::eventually;

class QrLogin : public ::testing::Test {
  protected:
    // The session is cleared on the way in and on the way out, because PENDING_QR is reached
    // through a global accessor and not owned by the fixture.
    // CancelEndsTheSessionHereAndAtTheService depends on it: its first cancel expects to find
    // nothing.
    void SetUp() override {
        velk::testing::start_program();
        stand_in_.use();
        clear_pending();
    }
    void TearDown() override {
        velk::testing::end_program();
        clear_pending();
    }
    // Both halves are reset under one lock, so that no other holder of the mutex can see an id
    // without its secret.
    static void clear_pending() {
        auto& pending = auth::PENDING_QR();
        std::lock_guard lock(pending.mutex);
        pending.qrId.reset();
        pending.qrSecret.reset();
    }

    // Blocks until the service has answered. The operating system and computer name passed here
    // are the ones the first test looks for in the create request.
    static velk::Result<Json> start() {
        return runtime::block_on(auth::qr_login_start("dev", "Windows", "小明的电脑"));
    }
    // Needed whenever the phone has to act while a poll is open: the service holds the request, so
    // a blocking call would keep the test from ever reaching the phone's step. Call wait_blocking
    // before reading the result.
    static runtime::Task<velk::Result<Json>> poll_in_background() {
        return runtime::spawn("poll", auth::qr_login_poll(desk::app(), "dev"));
    }
    // For polls that get their answer without the phone: a scripted reply, a hold of zero, or no
    // session at all.
    static velk::Result<Json> poll() { return runtime::block_on(auth::qr_login_poll(desk::app(), "dev")); }
    // Waits until the service holds `n` polls, then lets the phone act.
    void wait_for_polls(std::size_t n) {
        // Counts the polls recorded so far and not the ones still open, so a second poll in the
        // same test waits for 2 unless the requests were cleared. A failed ASSERT leaves only this
        // helper; the calling test carries on.
        ASSERT_TRUE(eventually([&] { return api_.requests_to(poll_path).size() >= n; }));
    }

    // A confirmation's background refresh ends with `pet-list-changed`; a test waits for it so
    // that nothing of it runs on into the next case.
    static bool refresh_ended() {
        return eventually([] {
            for (const auto& event : desk::events())
                if (event.name == "pet-list-changed") return true;
            return false;
        });
    }

    velk::testing::StandInService stand_in_;
    pet_service::Server& api_ = stand_in_.api;
    pet_service::PushServer& push_ = stand_in_.push;
};

// Follows one session through its whole life: create, a poll answered by the scan, a poll answered
// by the confirmation, the stored credential, the refresh that follows, and the poll after the
// end.
TEST_F(QrLogin, StartScanConfirmStoresTheCredentialAndTheRefreshFollows) {
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    const auto sessions = qr::sessions(api_);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].clientName, "小明的电脑");
    EXPECT_EQ(sessions[0].clientOs, "Windows");
    const auto create = api_.requests_to("/pet-api/api/qrlogin/create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].body, R"({"clientName":"小明的电脑","clientOs":"Windows"})");
    EXPECT_EQ(create[0].header("content-type"), "application/json");
    // Comparing dumps checks the order of the keys and that there are no others. The page gets the
    // id, the drawn code and the lifetime, while the session's secret stays out of the answer.
    EXPECT_EQ(started->dump(), Json({{"qrId", sessions[0].qrId},
                                     {"qrSvg", *auth::qr_svg(sessions[0].qrContent)},
                                     {"expiresIn", 120}})
                                   .dump());
    EXPECT_EQ(started->begin().key(), "qrId");

    auto first = poll_in_background();
    wait_for_polls(1);
    EXPECT_FALSE(first.done());  // the service holds the poll until something happens
    qr::scan(api_, sessions[0].qrId);
    first.wait_blocking();
    ASSERT_TRUE(first.result());
    EXPECT_EQ(first.result()->dump(), R"({"status":"SCANNED"})");
    // The decoded parameter must equal the secret, and the two checks on the raw query show how it
    // travelled: & as %26 and + as %2B. Unescaped, the & would end the parameter early and the +
    // could be read as a space.
    EXPECT_EQ(api_.requests_to(poll_path)[0].query_param("qrSecret"), sessions[0].qrSecret);
    EXPECT_THAT(api_.requests_to(poll_path)[0].query,
                StartsWith("qrId=" + sessions[0].qrId + "&qrSecret=s%26"));
    EXPECT_THAT(api_.requests_to(poll_path)[0].query, ::testing::EndsWith("%2Bx"));

    auto second = poll_in_background();
    wait_for_polls(2);
    // Capturing starts before the confirmation, since the log line checked below is written in
    // response to it.
    velk::testing::capture_log();
    qr::confirm(api_, sessions[0].qrId, R"({"tokenValue":"tok-qr","userId":5,"petId":8,"nickName":"Ann"})");
    second.wait_blocking();
    ASSERT_TRUE(second.result()) << second.result().error();
    EXPECT_EQ(
        second.result()->dump(),
        R"({"status":"CONFIRMED","login":{"loggedIn":true,"userId":5,"nickName":"Ann","img":"","petId":8}})");
    // The log line further down shows tokenName=None for this confirmation, so the name stored
    // here is the default for a missing one.
    const auto credential = auth::load_credential();
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->tokenName, "tivro-pc");
    EXPECT_EQ(credential->tokenValue, "tok-qr");
    EXPECT_EQ(credential->userId, 5);

    // The stand-in lists 7 (marked current) and 8: the remembered 8 stays current.
    EXPECT_TRUE(eventually([&] { return pets::pets_snapshot(desk::app()).pets.size() == 2; }));
    EXPECT_TRUE(eventually([] { return ws::ws_subscribed_pet() == 8; }));
    EXPECT_TRUE(push_.wait_for_sessions(1));
    // The refresh runs on its own after the poll has returned. Its request and the log are read
    // only once it has ended, otherwise the list could still be empty.
    EXPECT_TRUE(refresh_ended());
    const auto list = api_.requests_to("/pet-api/baby/babyList");
    ASSERT_FALSE(list.empty());
    // The credential's tokenName is the name of the header and its tokenValue the content.
    EXPECT_EQ(list[0].header("tivro-pc"), "tok-qr");
    const auto printed = velk::testing::captured_log();
    EXPECT_THAT(printed,
                HasSubstr("[auth] 扫码确认 userId=Some(5) petId=Some(8) tokenName=None hasToken=true\n"));
    // The log may say that a token arrived, as hasToken=true, but must not contain it.
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("tok-qr")));

    // The session is over: the next poll asks nobody.
    const auto polls = api_.requests_to(poll_path).size();
    // Comparing the count before and after shows that the error is produced locally, without a
    // request.
    EXPECT_EQ(poll().error(), "二维码会话不存在，请刷新");
    EXPECT_EQ(api_.requests_to(poll_path).size(), polls);
}

TEST_F(QrLogin, FinalStatesOtherThanConfirmedKeepTheSession) {
    struct Case {
        std::string_view note;
        // Points to the phone's action, so reject and expire run through the same steps.
        bool (*phone)(pet_service::Server&, const std::string&);
        std::string answer;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"rejected", &qr::reject, R"({"status":"REJECTED"})"},
             {"expired", &qr::expire, R"({"status":"EXPIRED"})"},
         }) {
        SCOPED_TRACE(c.note);
        // Lets each case count its requests from zero. Without it wait_for_polls(1) would be met
        // by a poll of the case before, and the total of 2 below would be wrong.
        api_.clear_requests();
        ASSERT_TRUE(start());
        const auto id = qr::sessions(api_).back().qrId;
        auto polled = poll_in_background();
        wait_for_polls(1);
        c.phone(api_, id);
        polled.wait_blocking();
        ASSERT_TRUE(polled.result());
        EXPECT_EQ(polled.result()->dump(), c.answer);
        // With no hold the service answers at once, so a blocking poll can be used. The total of
        // two requests proves that the final state was asked for again and not remembered.
        qr::set_poll_hold(api_, std::chrono::milliseconds(0));
        EXPECT_EQ(poll()->dump(), c.answer);  // asked the service again
        EXPECT_EQ(api_.requests_to(poll_path).size(), 2u);
        // Restores a long hold for the next case, whose first poll must stay open until the phone
        // acts.
        qr::set_poll_hold(api_, std::chrono::seconds(25));
        EXPECT_FALSE(auth::load_credential());
    }
}

// A code other than 0 answers EXPIRED even if the data says CONFIRMED. The status is compared by
// exact case, so "confirmed" is passed on as text with no login and nothing stored. Data may also
// be an array read by position, as in ["NEW"]. One start serves all rows, because none of these
// answers ends the session.
TEST_F(QrLogin, AServiceCodeAnswersExpiredAndOtherTextsPassThrough) {
    ASSERT_TRUE(start());
    struct Case {
        std::string body;
        std::string answer;
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"({"code":1,"msg":"会话失效","data":{"status":"CONFIRMED","tokenValue":"t","userId":1}})",
              R"({"status":"EXPIRED"})"},
             {R"({"code":0,"data":{"status":"confirmed","tokenValue":"t","userId":1}})",
              R"({"status":"confirmed"})"},
             {R"({"code":0,"data":["NEW"]})", R"({"status":"NEW"})"},
         }) {
        SCOPED_TRACE(c.body);
        api_.script("GET", std::string(poll_path), {.body = c.body}, 1);
        auto polled = poll();
        ASSERT_TRUE(polled) << polled.error();
        EXPECT_EQ(polled->dump(), c.answer);
    }
    EXPECT_FALSE(auth::load_credential());
}

// A failed poll must leave the session usable, so the page can simply poll again. This covers an
// HTTP error, missing or unreadable data, and a confirmation without a token or without a user; in
// the last two nothing may be stored.
TEST_F(QrLogin, PollFailuresKeepTheSession) {
    ASSERT_TRUE(start());
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {500, "", "轮询失败: HTTP 500 Internal Server Error"},
             {200, R"({"code":0})", "轮询数据为空"},
             {200, R"({"code":0,"data":{}})", "解析轮询响应失败: "},
             {200, R"({"code":0,"data":{"status":"CONFIRMED","tokenValue":"","userId":1}})",
              "服务端未返回令牌"},
             {200, R"({"code":0,"data":{"status":"CONFIRMED","tokenValue":"t"}})", "服务端未返回用户"},
         }) {
        SCOPED_TRACE(c.error);
        api_.script("GET", std::string(poll_path), {.status = c.status, .body = c.body}, 1);
        velk::testing::capture_log();
        auto polled = poll();
        velk::testing::captured_log();
        ASSERT_FALSE(polled);
        // Compares only the beginning, because the parse failure is followed by its own details.
        EXPECT_THAT(polled.error(), StartsWith(c.error));
        EXPECT_FALSE(auth::load_credential());
        auto& pending = auth::PENDING_QR();
        // The lock lasts to the end of the loop body, after the poll has returned, and is released
        // before the next row polls again.
        std::lock_guard lock(pending.mutex);
        EXPECT_TRUE(pending.qrId.has_value());
    }
}

// An empty tokenName is kept as empty; only a missing one gets the default seen in the first test.
// A null nickName and a missing img both become empty texts, while petId stays null in the answer.
TEST_F(QrLogin, ConfirmationFieldsMissingOrNullTakeTheirDefaults) {
    struct Case {
        std::string data;
        std::string token_name;
        std::string login;
    };
    for (
        const auto& c : std::initializer_list<Case>{
            {R"({"status":"CONFIRMED","tokenName":"","tokenValue":"t","userId":2,"nickName":null})", "",
             R"({"loggedIn":true,"userId":2,"nickName":"","img":"","petId":null})"},
            {R"({"status":"CONFIRMED","tokenName":"x-tok","tokenValue":"t","userId":3,"img":"i.png","petId":null})",
             "x-tok", R"({"loggedIn":true,"userId":3,"nickName":"","img":"i.png","petId":null})"},
        }) {
        SCOPED_TRACE(c.data);
        // Removes the credential of the previous case, which load_credential could otherwise
        // return in place of the new one.
        desk::clear_records();
        ASSERT_TRUE(start());
        // An empty list gives the refresh no pet to choose, so petId must still be unset when it
        // has ended.
        api_.script("GET", "/pet-api/baby/babyList", {.body = R"({"code":0,"data":[]})"});
        api_.script("GET", std::string(poll_path), {.body = R"({"code":0,"data":)" + c.data + "}"}, 1);
        velk::testing::capture_log();
        auto polled = poll();
        velk::testing::captured_log();
        ASSERT_TRUE(polled) << polled.error();
        EXPECT_EQ((*polled)["login"].dump(), c.login);
        EXPECT_EQ(auth::load_credential()->tokenName, c.token_name);
        EXPECT_TRUE(refresh_ended());
        EXPECT_FALSE(auth::load_credential()->petId);
        // The next case starts from a fresh process.
        velk::process::reset_for_testing();
        stand_in_.use();
    }
}

// A poll belongs to the session it was started with. When the older one is confirmed after a
// second start, its poll still reports CONFIRMED, but finishing it must not clear the newer
// session from PENDING_QR.
TEST_F(QrLogin, ANewerStartSurvivesTheOlderSessionsConfirmation) {
    ASSERT_TRUE(start());
    const auto older = qr::sessions(api_).back();
    auto waiting = poll_in_background();
    wait_for_polls(1);
    ASSERT_TRUE(start());
    const auto newer = qr::sessions(api_).back();
    ASSERT_NE(newer.qrId, older.qrId);
    velk::testing::capture_log();
    qr::confirm(api_, older.qrId, R"({"tokenValue":"t","userId":1})");
    waiting.wait_blocking();
    velk::testing::captured_log();
    ASSERT_TRUE(waiting.result());
    EXPECT_EQ((*waiting.result())["status"], "CONFIRMED");

    // The page now polls its newer code, which is still pending.
    qr::set_poll_hold(api_, std::chrono::milliseconds(0));
    // Succeeds only if the newer session is still there, and the request must carry its id. With
    // the hold at zero, an unscanned code is answered at once as NEW.
    auto next = poll();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->dump(), R"({"status":"NEW"})");
    EXPECT_EQ(api_.requests_to(poll_path).back().query_param("qrId"), newer.qrId);
    EXPECT_TRUE(refresh_ended());
}

// Cancelling without a session sends nothing and still returns null. With one, the local session
// is dropped even though the service answers 500, and the next poll fails without a request.
TEST_F(QrLogin, CancelEndsTheSessionHereAndAtTheService) {
    EXPECT_EQ(runtime::block_on(auth::qr_login_cancel("dev")), Json(nullptr));
    EXPECT_EQ(api_.request_count(), 0u);

    ASSERT_TRUE(start());
    const auto session = qr::sessions(api_).back();
    api_.script("POST", "/pet-api/api/qrlogin/cancel", {.status = 500}, 1);
    velk::testing::capture_log();
    EXPECT_EQ(runtime::block_on(auth::qr_login_cancel("dev")), Json(nullptr));
    // An error status from the service is not logged; the test below covers a request that cannot
    // be delivered, which is.
    EXPECT_EQ(velk::testing::captured_log(), "");
    const auto cancel = api_.requests_to("/pet-api/api/qrlogin/cancel");
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_EQ(cancel[0].body, Json({{"qrId", session.qrId}, {"qrSecret", session.qrSecret}}).dump());
    EXPECT_EQ(poll().error(), "二维码会话不存在，请刷新");
    EXPECT_TRUE(api_.requests_to(poll_path).empty());
}

// Cancelling returns null here too, so the caller never has to handle a failure. The reason goes
// to the log, and only its fixed beginning is compared because the connection error behind it
// varies.
TEST_F(QrLogin, ACancelThatCannotBeSentIsOnlyLogged) {
    ASSERT_TRUE(start());
    // Nothing listens on port 1; a just-closed ephemeral port could be taken by a test
    // running beside this one.
    velk::testing::use_dev_service("http://127.0.0.1:1", push_.base_url());
    velk::testing::capture_log();
    EXPECT_EQ(runtime::block_on(auth::qr_login_cancel("dev")), Json(nullptr));
    EXPECT_THAT(velk::testing::captured_log(), StartsWith("[auth] 取消二维码会话失败（将等待其自然过期）: "));
}

// A start replaces the session only after a complete, readable answer. The rows fail at different
// stages: HTTP status, a body cut short, a service code with its own message, absent data, a
// missing field and a field of the wrong type. After each one the id from the first start must
// still be pending.
TEST_F(QrLogin, AFailedStartKeepsThePreviousSession) {
    ASSERT_TRUE(start());
    const auto kept = qr::sessions(api_).back().qrId;
    struct Case {
        int status;
        std::string body;
        std::string error;
        // The default lets most rows leave it out. Two rows set it to 100 for a body of 10,000
        // characters: with status 429 the status alone makes up the error, with 200 the incomplete
        // body is reported as unreadable.
        std::optional<std::size_t> cut_after{};
    };
    for (const auto& c : std::initializer_list<Case>{
             {404, "", "请求二维码失败: HTTP 404 Not Found"},
             {429, std::string(10'000, 'x'), "请求二维码失败: HTTP 429 Too Many Requests", 100},
             {200, std::string(10'000, 'x'), "解析二维码响应失败: ", 100},
             {200, R"({"code":2,"msg":"太频繁"})", "太频繁"},
             {200, R"({"code":0})", "二维码数据为空"},
             {200, R"({"code":0,"data":{"qrId":"a","qrSecret":"b","expiresIn":1}})", "解析二维码响应失败: "},
             {200, R"({"code":0,"data":{"qrId":"a","qrSecret":"b","qrContent":"c","expiresIn":"1"}})",
              "解析二维码响应失败: "},
         }) {
        SCOPED_TRACE(c.error);
        api_.script("POST", "/pet-api/api/qrlogin/create",
                    {.status = c.status, .body = c.body, .cut_after = c.cut_after}, 1);
        auto started = start();
        ASSERT_FALSE(started);
        EXPECT_THAT(started.error(), StartsWith(c.error));
        // A message that ends in ": " is followed by details that are not fixed here. The others
        // are complete, so nothing may be added to them.
        if (!c.error.ends_with(": ")) {
            EXPECT_EQ(started.error(), c.error);
        }
        auto& pending = auth::PENDING_QR();
        std::lock_guard lock(pending.mutex);
        EXPECT_EQ(pending.qrId, kept);
    }
}

TEST(QrDebugText, WritesOptionalTextsEscaped) {
    EXPECT_EQ(auth::debug_text(std::nullopt), "None");
    EXPECT_EQ(auth::debug_text("tivro-pc"), R"(Some("tivro-pc"))");
    EXPECT_EQ(auth::debug_text("a\"b\\c\nd\x01"), R"(Some("a\"b\\c\nd\u{1}"))");
    EXPECT_EQ(auth::debug_text("令牌"), R"(Some("令牌"))");
    // every control character is escaped: C0 (NUL as \0), DEL and C1 (U+0080 to U+009F)
    EXPECT_EQ(auth::debug_text(std::string("a\0b", 3)), R"(Some("a\0b"))");
    // Checks both edges of the escaped ranges: U+009F is still written as a code, while U+00A0,
    // the next character, passes through unchanged.
    EXPECT_EQ(auth::debug_text("\x1f\x7f\u0080\u0085\u009f\u00a0"),
              "Some(\"\\u{1f}\\u{7f}\\u{80}\\u{85}\\u{9f}\u00a0\")");
}

}  // namespace

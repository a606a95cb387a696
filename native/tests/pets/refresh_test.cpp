/*
 * Drives a refresh of the pet list against a local service and checks what it leaves in the state,
 * the stored credential, the push channel, the page events and the tray. A test stores a
 * credential, scripts the list reply, runs the refresh to its end and compares the recorded events
 * in order. Successful replies choose a current pet and commit it; failed ones keep the old list
 * with an error, and an unauthorized one signs out. Further tests change the account during a
 * fetch, refuse the credential write, and run the sign-in, command and start-up entry points.
 * Tables that loop over cases rebuild their state each round, because desktop records and
 * credentials outlive a round.
 */
#include "pets/refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "commands/settings_keys.hpp"
#include "main/action_log.hpp"
#include "pet_service/push.hpp"
#include "pet_service/server.hpp"
#include "pets/logout.hpp"
#include "pets/pet_state.hpp"
#include "pets/switch_pet.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/eventually.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/windows.hpp"
#include "tray/tray_menu.hpp"
#include "ws/channel_state.hpp"

namespace {

namespace auth = velk::auth;
namespace desk = velk::platform::testing;
namespace pets = velk::pets;
namespace runtime = velk::runtime;
namespace ws = velk::ws;
using Lines = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view list_path = "/pet-api/baby/babyList";
constexpr std::string_view token = "tok-pets";

using velk::testing::eventually;

// The events a page sees of the pet state, in order, with their payloads; the channel's own
// connecting/connected states are left out (they race with the test), its stop is kept.
Lines pet_events() {
    Lines out;
    for (const auto& event : desk::events()) {
        // A status event without a status reads as an empty string here and is left out too.
        if (event.name == "pet-ws-status" && event.payload.value("status", "") != "stopped") continue;
        out.push_back(event.name + " " + event.payload.dump());
    }
    return out;
}

// Counts the menus given to the tray so far, or 0 while there is no tray, so a test compares a
// count from before with one from after. The desktop's mutex is held because the program may touch
// the trays from another thread.
std::size_t menus_set() {
    auto& d = desk::desktop();
    std::lock_guard lock(d.mutex);
    auto it = d.trays.find("main-tray");
    return it == d.trays.end() ? 0 : it->second.menus.size();
}

// Wraps data in the reply envelope of a successful call. The text is spliced in as it is, so it
// must be valid JSON itself, such as [] or null.
std::string list_body(std::string_view data) {
    return R"({"code":0,"msg":"ok","data":)" + std::string(data) + "}";
}

class PetRefresh : public ::testing::Test {
  protected:
    // The clock is installed before the program starts, so it is already in place when the program
    // comes up. The two servers are members and therefore exist by now, which is what lets their
    // addresses be handed over here.
    void SetUp() override {
        clock_ = std::make_shared<velk::clock::ManualClock>();
        velk::clock::install(clock_);
        velk::testing::start_program();
        velk::testing::use_dev_service(api_.base_url(), push_.base_url());
        velk::testing::create_program_tray();
    }
    // GoogleTest calls this before the fixture's members are destroyed, so the program ends while
    // both servers still exist.
    void TearDown() override { velk::testing::end_program(); }

    // The last field is the remembered pet, which may be empty. A failed assertion leaves only
    // this helper, and the calling test carries on.
    static void store_credential(std::optional<std::int64_t> pet) {
        ASSERT_TRUE(auth::save_credential({"x-pet-token", std::string(token), 42, "Ann", "", pet}));
    }
    // Replaces the list and the current pet but leaves lastError as it was, so an error from an
    // earlier round stays until something overwrites it.
    static void set_state(std::vector<pets::PetItem> list, std::optional<std::int64_t> current) {
        pets::update_pets_state(desk::app(), [&](pets::PetsState& state) {
            state.pets = std::move(list);
            state.currentPetId = current;
        });
    }
    // Blocks the test thread until the refresh has finished, so its effects can be checked right
    // after the call.
    static velk::Result<pets::PetsState> refresh() {
        return runtime::block_on(pets::refresh_pet_list(desk::app()));
    }
    static std::string state_json() { return pets::get_pet_state(desk::app()).dump(); }
    void answer_list(std::string body, int status = 200) {
        api_.script("GET", std::string(list_path), {.status = status, .body = std::move(body)});
    }

    std::shared_ptr<velk::clock::ManualClock> clock_;
    pet_service::Server api_;
    pet_service::PushServer push_;
};

TEST(PetChoice, PrefersTheRememberedPetThenTheServicesMarkThenTheFirst) {
    const std::vector<pets::PetItem> marked{{5, "", "", "", 0}, {6, "", "", "", 1}, {7, "", "", "", 1}};
    // Only the value 1 counts as the mark. The 2 on pet 6 does not, so the choice falls through to
    // the first pet, 5.
    const std::vector<pets::PetItem> unmarked{{5, "", "", "", 0}, {6, "", "", "", 2}, {7, "", "", "", 0}};
    struct Case {
        std::string_view note;
        const std::vector<pets::PetItem>* list;
        std::optional<std::int64_t> remembered;
        std::optional<std::int64_t> chosen;
    };
    const std::vector<pets::PetItem> none;
    // The remembered pet wins only if it is in the list: 5 is taken although 6 is marked, while 99
    // is not listed and gives way to 6. With two marks the earlier one wins. An empty list gives
    // no pet even when one is remembered.
    for (const auto& c : std::initializer_list<Case>{
             {"remembered pet listed beats the mark", &marked, 5, 5},
             {"remembered pet missing: first marked", &marked, 99, 6},
             {"nothing remembered: first marked", &marked, std::nullopt, 6},
             {"no mark equal to 1: first pet", &unmarked, 99, 5},
             {"empty list: none", &none, 5, std::nullopt},
         }) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(pets::choose_current_pet(*c.list, c.remembered), c.chosen);
    }
}

TEST_F(PetRefresh, CommitsStateCredentialChannelEventsAndTrayInThatOrder) {
    // Pet 99 is not in the reply, so the mark on 8 decides. The choice then differs from both the
    // stored pet and the idle channel, which makes every part of the commit visible.
    store_credential(99);
    // The unknown key "extra" must be skipped, whatever its value is.
    answer_list(list_body(R"([{"id":7,"name":"Mochi"},{"id":8,"name":"Bean","isCurrent":1,"extra":[1]}])"));
    velk::testing::capture_log();
    const auto menus = menus_set();

    auto refreshed = refresh();
    const auto printed = velk::testing::captured_log();

    ASSERT_TRUE(refreshed) << refreshed.error();
    const std::string expected_state =
        R"({"pets":[{"id":7,"name":"Mochi","nickName":"","img":"","isCurrent":0},)"
        R"({"id":8,"name":"Bean","nickName":"","img":"","isCurrent":1}],"currentPetId":8})";
    EXPECT_EQ(pets::pets_state_json(*refreshed), expected_state);
    EXPECT_EQ(state_json(), expected_state);
    // The current pet is announced before the list, and the list event already carries the new
    // currentPetId, so a page that handles only the list event still ends on pet 8.
    EXPECT_EQ(pet_events(),
              (Lines{R"(pet-current-changed {"petId":8})", "pet-list-changed " + expected_state}));
    EXPECT_EQ(auth::load_credential()->petId, 8);
    EXPECT_EQ(ws::ws_subscribed_pet(), 8);
    EXPECT_TRUE(push_.wait_for_sessions(1));
    // Work queued for the main thread has to run before the menus are counted, or a menu update
    // still waiting there would be missed.
    desk::drain_main();
    EXPECT_GT(menus_set(), menus);
    EXPECT_THAT(printed, HasSubstr("[pets] 列表刷新完成 count=2 current=Some(8) (之前 WS 订阅 None)\n"));
    // The token must stay out of the log, even though the line above reports the same refresh.
    EXPECT_THAT(printed, ::testing::Not(HasSubstr(std::string(token))));

    // One refresh makes exactly one request, and the token travels in its header.
    const auto sent = api_.requests_to(list_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("x-pet-token"), std::string(token));
}

TEST_F(PetRefresh, TheTokenDoesNotFollowARedirectToAnotherOrigin) {
    store_credential(7);
    // An origin is scheme, host and port together. This server has another address; the next one
    // is built like api_ and differs from it by port alone, so both ways of leaving the origin are
    // tried.
    pet_service::Server other_host({.address = "127.0.0.2"});
    pet_service::Server other_port;
    for (auto* target : {&other_host, &other_port}) {
        SCOPED_TRACE(target->base_url());
        target->script("GET", "/list", {.body = list_body(R"([{"id":7}])")});
        api_.script("GET", std::string(list_path), pet_service::Reply::redirect(target->url("/list")));
        velk::testing::capture_log();
        auto refreshed = refresh();
        velk::testing::captured_log();
        ASSERT_TRUE(refreshed) << refreshed.error();
        // The request must arrive, which proves the redirect was followed, but without the token
        // header.
        const auto sent = target->requests_to("/list");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("x-pet-token"), std::nullopt);
    }
    // The first server still receives the token on each request, so the header is dropped on the
    // redirect and not for the whole refresh.
    for (const auto& sent : api_.requests_to(list_path)) EXPECT_EQ(sent.header("x-pet-token"), token);
}

TEST_F(PetRefresh, AListReplyOverFourMebibytesFailsToParse) {
    store_credential(7);
    pet_service::Reply huge;
    // This is 4194305 bytes, one more than the limit of 4194304 that the error text has to name.
    huge.generated_bytes = 4 * 1024 * 1024 + 1;
    api_.script("GET", std::string(list_path), huge);
    velk::testing::capture_log();
    auto refreshed = refresh();
    velk::testing::captured_log();
    ASSERT_FALSE(refreshed);
    // Going over the limit is reported as a list that cannot be parsed, not as a failed request.
    EXPECT_THAT(refreshed.error(), StartsWith("解析宠物列表失败: "));
    EXPECT_THAT(refreshed.error(), HasSubstr("4194304"));
}

TEST_F(PetRefresh, ThePetTheChannelServesIsNotRestarted) {
    store_credential(7);
    // The remembered pet 7 is in the reply and beats the mark on 8, so the choice equals the pet
    // the channel already serves.
    ws::set_ws_subscribed_pet(7);
    const auto generation = ws::WS_GENERATION().load();
    answer_list(list_body(R"([{"id":7},{"id":8,"isCurrent":1}])"));
    velk::testing::capture_log();
    ASSERT_TRUE(refresh());
    EXPECT_THAT(velk::testing::captured_log(), HasSubstr("current=Some(7) (之前 WS 订阅 Some(7))"));
    // Restarting the channel would raise this counter. An unchanged value shows that the running
    // connection was left alone, and the single event below shows that no change of pet was
    // announced.
    EXPECT_EQ(ws::WS_GENERATION().load(), generation);
    const auto events = pet_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], StartsWith("pet-list-changed "));
}

TEST_F(PetRefresh, AnEmptyListLeavesTheChannelAndTheRememberedPet) {
    // A null list reads the same as an empty one.
    for (std::string_view data : {"[]", "null"}) {
        SCOPED_TRACE(data);
        store_credential(7);
        ws::set_ws_subscribed_pet(7);
        set_state({{7, "", "", "", 0}}, 7);
        // Events pile up across rounds, so the records are cleared before the refresh whose events
        // are compared.
        desk::clear_records();
        answer_list(list_body(data));
        velk::testing::capture_log();
        ASSERT_TRUE(refresh());
        EXPECT_THAT(velk::testing::captured_log(), HasSubstr("count=0 current=None"));
        EXPECT_EQ(pet_events(), (Lines{R"(pet-list-changed {"pets":[],"currentPetId":null})"}));
        // Only the state loses its current pet. The credential keeps 7, so a later list that holds
        // 7 again will choose it, and the channel goes on serving it meanwhile.
        EXPECT_EQ(auth::load_credential()->petId, 7);
        EXPECT_EQ(ws::ws_subscribed_pet(), 7);
    }
}

TEST_F(PetRefresh, AFailedFetchKeepsTheListAndRecordsTheError) {
    struct Case {
        std::string_view note;
        int status;
        std::string body;
        std::string error;  // the whole text, or its beginning when it ends with ": "
    };
    // The status is judged before the body, so a 500 fails even with a valid list. A service code
    // other than 0 fails with its msg as the text, even an empty one. One pet without an id spoils
    // the whole list instead of being skipped.
    for (const auto& c : std::initializer_list<Case>{
             {"server error", 500, list_body("[]"), "请求宠物列表失败: HTTP 500 Internal Server Error"},
             {"service code with empty msg", 200, R"({"code":1,"msg":""})", ""},
             {"service code with msg", 200, R"({"code":3,"msg":"账号异常"})", "账号异常"},
             {"not json", 200, "<html>", "解析宠物列表失败: "},
             {"pet without id", 200, list_body(R"([{"name":"x"}])"), "解析宠物列表失败: "},
         }) {
        SCOPED_TRACE(c.note);
        store_credential(7);
        set_state({{7, "Old", "", "", 0}}, 7);
        desk::clear_records();
        answer_list(c.body, c.status);
        auto refreshed = refresh();
        ASSERT_FALSE(refreshed);
        // A text ending in ": " is followed by the parser's own words, so only its beginning is
        // compared; the other texts must match in full.
        if (c.error.ends_with(": ")) {
            EXPECT_THAT(refreshed.error(), StartsWith(c.error));
        } else {
            EXPECT_EQ(refreshed.error(), c.error);
        }
        // The expected state uses the error actually returned, with Json(...).dump() adding the
        // quotes and escapes. For the empty msg this gives "lastError":"", so the key is present
        // though the text is empty.
        const auto expected = R"({"pets":[{"id":7,"name":"Old","nickName":"","img":"","isCurrent":0}],)"
                              R"("currentPetId":7,"lastError":)" +
                              velk::Json(refreshed.error()).dump() + "}";
        EXPECT_EQ(state_json(), expected);
        EXPECT_EQ(pet_events(), (Lines{"pet-list-changed " + expected}));
        // An ordinary failure leaves the user signed in, unlike the unauthorized replies below.
        EXPECT_TRUE(auth::load_credential());
    }
}

TEST_F(PetRefresh, UnauthorizedSignsOutWithTheEventsInOrder) {
    struct Case {
        std::string_view note;
        int status;
        std::string body;
        // The default lets the other cases leave this field out, so their body is sent whole.
        std::optional<std::size_t> cut_after{};
    };
    // The second body has 10000 bytes and breaks off after 100. The status alone must settle the
    // outcome, since waiting for a readable body would turn this into an ordinary fetch error. The
    // third case arrives with HTTP 200 and is recognised from the reply itself.
    for (const auto& c : std::initializer_list<Case>{
             {"status 401", 401, R"({"code":0,"data":[]})"},
             {"status 401, body broken off", 401, std::string(10'000, 'x'), 100},
             {"service msg", 200, R"({"code":401,"msg":"UNAUTHORIZED"})"},
         }) {
        SCOPED_TRACE(c.note);
        store_credential(7);
        set_state({{7, "Old", "", "", 0}}, 7);
        ws::set_ws_subscribed_pet(7);
        desk::clear_records();
        api_.script("GET", std::string(list_path),
                    {.status = c.status, .body = c.body, .cut_after = c.cut_after});
        velk::testing::capture_log();
        auto refreshed = refresh();
        velk::testing::captured_log();
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error(), "UNAUTHORIZED");
        // The order matters to the pages. The old list goes out first with the error, then the
        // channel stops, the emptied list follows, and the sign-out and login events come after
        // that. The message about the expired login is last, after the event that shows the login.
        EXPECT_EQ(
            pet_events(),
            (Lines{R"(pet-list-changed {"pets":[{"id":7,"name":"Old","nickName":"","img":"","isCurrent":0}],)"
                   R"("currentPetId":7,"lastError":"UNAUTHORIZED"})",
                   R"(pet-ws-status {"status":"stopped","reason":"已退出登录"})",
                   R"(pet-list-changed {"pets":[],"currentPetId":null})", "pet-logged-out null",
                   "pet-show-login null", R"(pet-login-invalid "登录已过期，请重新扫码登录")"}));
        EXPECT_FALSE(auth::load_credential());
    }
}

// The credential is looked up before anything is sent, so the service sees no request and the
// pages see no event.
TEST_F(PetRefresh, WithoutACredentialNothingIsAsked) {
    auto refreshed = refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), "未登录");
    EXPECT_EQ(api_.request_count(), 0u);
    EXPECT_TRUE(pet_events().empty());
}

TEST_F(PetRefresh, ASwitchOrSignOutDuringTheFetchDropsTheResult) {
    struct Case {
        std::string_view note;
        bool sign_out;
        std::string state_after;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"switch", false,
              R"({"pets":[{"id":7,"name":"","nickName":"","img":"","isCurrent":0},)"
              R"({"id":8,"name":"","nickName":"","img":"","isCurrent":0}],"currentPetId":8})"},
             {"sign-out", true, R"({"pets":[],"currentPetId":null})"},
         }) {
        SCOPED_TRACE(c.note);
        store_credential(7);
        set_state({{7, "", "", "", 0}, {8, "", "", "", 0}}, 7);
        ws::set_ws_subscribed_pet(7);
        // Requests from the previous round would satisfy wait_for_requests(1) at once, so they are
        // dropped first.
        api_.clear_requests();
        // The delay keeps the reply open while the test acts. Its only pet is 9, which appears in
        // neither expected state, so a late commit would show.
        api_.script(
            "GET", std::string(list_path),
            {.body = list_body(R"([{"id":9,"isCurrent":1}])"), .delay = std::chrono::milliseconds(300)});
        velk::testing::capture_log();
        // The refresh runs as a task of its own here, because block_on would hold the test thread
        // until the reply was in.
        auto task = runtime::spawn("refresh", pets::refresh_pet_list(desk::app()));
        // The switch or sign-out must come after the request has gone out; if it came earlier, the
        // refresh could start from the new state and would have nothing to drop.
        ASSERT_TRUE(api_.wait_for_requests(1));
        if (c.sign_out) {
            pets::logout(desk::app());
        } else {
            ASSERT_TRUE(pets::switch_current_pet(desk::app(), 8));
        }
        task.wait_blocking();
        const auto printed = velk::testing::captured_log();
        auto refreshed = task.result();
        ASSERT_FALSE(refreshed);
        // A dropped result is still reported to the caller as an error, but it is not written into
        // the state: neither expected state has a lastError.
        EXPECT_EQ(refreshed.error(), "状态已变化，已放弃本次刷新");
        EXPECT_THAT(printed, HasSubstr("[pets] 刷新期间发生了登出/切换/重登，放弃本次结果\n"));
        EXPECT_EQ(state_json(), c.state_after);
    }
}

TEST_F(PetRefresh, ARefusedCredentialWriteChangesNothing) {
    // The remembered pet is 99 and the reply leads to 7, so the refresh has to write the
    // credential and runs into the refusal set below.
    store_credential(99);
    set_state({{5, "Old", "", "", 0}}, 5);
    ws::set_ws_subscribed_pet(5);
    const auto before = state_json();
    const auto generation = ws::WS_GENERATION().load();
    desk::clear_records();
    answer_list(list_body(R"([{"id":7,"isCurrent":1}])"));
    {
        // The lock is held only for the assignment, so the desktop is free again when the refresh
        // uses it.
        auto& d = desk::desktop();
        std::lock_guard lock(d.mutex);
        d.fail_secret_write = "access denied";
    }
    velk::testing::capture_log();
    auto refreshed = refresh();
    velk::testing::captured_log();
    ASSERT_FALSE(refreshed);
    EXPECT_THAT(refreshed.error(), StartsWith("save credential failed: "));
    // The credential is written before anything else is committed, so a refusal leaves the list,
    // the events and the channel as they were. Unlike a failed fetch, it does not even record
    // lastError.
    EXPECT_EQ(state_json(), before);
    EXPECT_TRUE(pet_events().empty());
    EXPECT_EQ(ws::ws_subscribed_pet(), 5);
    EXPECT_EQ(ws::WS_GENERATION().load(), generation);
    EXPECT_EQ(auth::load_credential()->petId, 99);
}

TEST_F(PetRefresh, AfterASignInAFailedRefreshFallsBackToTheRememberedPet) {
    struct Case {
        std::string_view note;
        std::optional<std::int64_t> served;
        Lines events;
    };
    const std::string failed_list =
        R"(pet-list-changed {"pets":[],"currentPetId":null,"lastError":"请求宠物列表失败: HTTP 503 Service Unavailable"})";
    // With an idle channel the remembered pet 8 is taken up and announced. If the channel already
    // serves 8 there is nothing to take up, and only the failed list is announced.
    for (const auto& c : std::initializer_list<Case>{
             {"channel elsewhere", std::nullopt, {failed_list, R"(pet-current-changed {"petId":8})"}},
             {"channel serves it", 8, {failed_list}},
         }) {
        SCOPED_TRACE(c.note);
        // The first round leaves pet 8 and an error in the state, so the second must start from an
        // empty one.
        pets::update_pets_state(desk::app(), [](pets::PetsState& state) { state = {}; });
        store_credential(8);
        ws::set_ws_subscribed_pet(c.served);
        desk::clear_records();
        answer_list(list_body("[]"), 503);
        const auto generation = pets::PETS_GENERATION().load();
        velk::testing::capture_log();
        runtime::block_on(pets::after_login_refresh(desk::app()));
        EXPECT_THAT(
            velk::testing::captured_log(),
            HasSubstr("[pets] 登录后刷新宠物列表失败：请求宠物列表失败: HTTP 503 Service Unavailable\n"));
        EXPECT_EQ(pet_events(), c.events);
        // In the second case the state keeps no current pet although the channel serves 8, because
        // the fallback was not needed and so did not write the state.
        EXPECT_EQ(pets::pets_snapshot(desk::app()).currentPetId,
                  c.served ? std::nullopt : std::optional<std::int64_t>(8));
        EXPECT_EQ(ws::ws_subscribed_pet(), 8);
        // Neither the failed refresh nor the fallback raises the generation; raising it is left to
        // the caller that starts the refresh.
        EXPECT_EQ(pets::PETS_GENERATION().load(), generation);
    }
}

TEST_F(PetRefresh, AfterASignInUnauthorizedDoesNotFallBack) {
    store_credential(8);
    answer_list("", 401);
    velk::testing::capture_log();
    // The unauthorized reply has already deleted the credential and stopped the channel. Falling
    // back to pet 8 would start the channel again for a signed-out user, so no change of pet may
    // be announced.
    runtime::block_on(pets::after_login_refresh(desk::app()));
    velk::testing::captured_log();
    const auto events = pet_events();
    EXPECT_EQ(events.back(), R"(pet-login-invalid "登录已过期，请重新扫码登录")");
    for (const auto& event : events) EXPECT_THAT(event, ::testing::Not(StartsWith("pet-current-changed")));
    EXPECT_FALSE(ws::ws_subscribed_pet());
}

TEST_F(PetRefresh, TheSignInsRefreshRaisesTheGenerationAndRunsInTheBackground) {
    store_credential(std::nullopt);
    const auto generation = pets::PETS_GENERATION().load();
    pets::spawn_pet_refresh(desk::app());
    // The raise happens before spawn_pet_refresh returns, so it can be checked at once. A fetch
    // that was under way by then sees a changed generation when it finishes.
    EXPECT_EQ(pets::PETS_GENERATION().load(), generation + 1);
    // The rest happens in the background and has to be polled. State, credential and event are
    // written one after another, so each gets its own wait instead of being read once the first
    // one shows.
    EXPECT_TRUE(eventually([] { return pets::pets_snapshot(desk::app()).currentPetId == 7; }));
    EXPECT_TRUE(eventually([] { return auth::load_credential()->petId == 7; }));
    EXPECT_TRUE(eventually([] {
        for (const auto& event : desk::events())
            if (event.name == "pet-list-changed") return true;
        return false;
    }));
}

TEST_F(PetRefresh, TheCommandAnswersTheStateOrTheText) {
    store_credential(7);
    // No list is scripted yet, so this relies on the server's own answer, which holds two pets and
    // leads to 7.
    auto reply = runtime::block_on(pets::refresh_pet_list_reply(desk::app()));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["currentPetId"], 7);
    EXPECT_EQ((*reply)["pets"].size(), 2u);
    // After a success the key is missing altogether, not null, so a page can test for its
    // presence.
    EXPECT_FALSE(reply->contains("lastError"));
    answer_list("", 500);
    reply = runtime::block_on(pets::refresh_pet_list_reply(desk::app()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "请求宠物列表失败: HTTP 500 Internal Server Error");
}

TEST_F(PetRefresh, AtStartUpAFailureIsOnlyPrinted) {
    store_credential(7);
    answer_list("", 500);
    velk::testing::capture_log();
    velk::runtime::block_on(pets::startup_pet_refresh(desk::app()));
    // The wording differs from the failure after a sign-in, so the log tells which path ran. The
    // caller gets no error to handle, but the state keeps the text, as the next check shows.
    EXPECT_THAT(velk::testing::captured_log(),
                HasSubstr("[pets] 刷新宠物列表失败：请求宠物列表失败: HTTP 500 Internal Server Error\n"));
    EXPECT_EQ(pets::pets_snapshot(desk::app()).lastError, "请求宠物列表失败: HTTP 500 Internal Server Error");
}

}  // namespace

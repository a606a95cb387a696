#include "pets/logout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "auth/revoke.hpp"
#include "auth/texts.hpp"
#include "commands/settings_keys.hpp"
#include "main/action_log.hpp"
#include "pet_service/server.hpp"
#include "pets/pet_state.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/testing/test_desktop.hpp"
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
using velk::Json;
using Lines = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view logout_path = "/pet-api/api/qrlogin/logout";

// Operations and events in the one order they happened.
Lines timeline() {
    // An event's after_operations is the number of operations recorded before it, so that many are
    // put out ahead of it. In the sign-out sequence the list event carries 2, which places
    // tray.set_menu and tray.set_tooltip before it.
    const auto ops = desk::operations();
    const auto events = desk::events();
    Lines out;
    std::size_t next_op = 0;
    for (const auto& event : events) {
        while (next_op < event.after_operations && next_op < ops.size()) out.push_back(ops[next_op++]);
        // An event without a payload dumps as null, hence entries such as "pet-logged-out null";
        // operations stay bare names.
        out.push_back(event.name + " " + event.payload.dump());
    }
    while (next_op < ops.size()) out.push_back(ops[next_op++]);
    return out;
}

bool menu_has(const std::string& id) {
    // The tray has to exist already, as at() throws otherwise; a case calls create_program_tray()
    // before asking.
    auto& d = desk::desktop();
    std::lock_guard lock(d.mutex);
    for (const auto& item : d.trays.at("main-tray").spec.menu.items)
        if (item.id == id) return true;
    return false;
}

class Logout : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing the log lines comes last, so that TearDown counts just the revocation lines of
        // this case.
        velk::testing::start_program();
        velk::testing::use_dev_service(server_.base_url(), "");
        velk::testing::clear_log_lines();
    }
    // A sign-out's revocation runs on in the background and tells its line when it ends. Closing the
    // stand-in's connections ends a hanging one; each is then waited for, so that no line of this
    // case lands in the next case's capture.
    void TearDown() override {
        // Stopping comes before counting, so the number of requests to wait for can no longer
        // grow.
        server_.stop();
        const auto started = server_.requests_to(logout_path).size();
        // The limit keeps a revocation that never logs its end from blocking the whole run.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (revocation_lines() < started && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        velk::testing::end_program();
    }

    static std::size_t revocation_lines() {
        const auto lines = velk::testing::log_lines();
        // Each way a revocation can end has its own line. The sent line built with an empty status
        // serves as the prefix that matches whatever status follows.
        return std::ranges::count_if(lines, [](const std::string& line) {
            return line.starts_with(auth::revoke_sent_line("")) ||
                   line.starts_with(auth::revoke_failed_line) ||
                   line.starts_with(auth::revoke_client_failed_line);
        });
    }

    static auth::StoredCredential credential(std::string token) {
        // The first field is the token's name, which the revocation uses as the name of the
        // request header; the second is the token sent as its value.
        return {"tivro-pc", std::move(token), 42, "Ann", "", 7};
    }
    static void sign_in(const std::string& token) {
        // A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(auth::save_credential(credential(token)));
        // Every field gets a value that differs from the signed-out state, so one that logout
        // forgets to clear shows up in the dump.
        pets::update_pets_state(desk::app(), [](pets::PetsState& state) {
            state.pets = {{7, "Cat", "", "", 1}, {8, "Dog", "", "", 0}};
            state.currentPetId = 7;
            state.lastError = "old";
        });
        ws::set_ws_subscribed_pet(7);
    }
    // Runs the revocation to its end and gives what it printed.
    static std::string revoke(const std::string& env, auth::StoredCredential record) {
        // The capture opens just before the task and the call blocks until it has ended, so
        // callers can compare the whole output and not merely search it.
        velk::testing::capture_log();
        runtime::block_on(auth::revoke_token_task(env, std::move(record)));
        return velk::testing::captured_log();
    }

    pet_service::Server server_;
};

// The sequence holds for a sign-out on the main thread, where window work is recorded in place
// between the events.
const Lines signed_out_sequence{
    R"(pet-ws-status {"status":"stopped","reason":"已退出登录"})",
    "tray.set_menu",
    "tray.set_tooltip",
    R"(pet-list-changed {"pets":[],"currentPetId":null})",
    "pet-logged-out null",
    "pet.hide",
    "login.show",
    "login.set_focus",
    "login.unminimize",
    "pet-show-login null",
};

TEST_F(Logout, RemovesEverythingLocalInOrderAndRevokesWithTheOldHeader) {
    velk::testing::capture_log();
    sign_in("tok-123");
    velk::testing::create_program_tray();
    ASSERT_TRUE(menu_has("logout"));
    // Signing in and creating the tray may leave records too; from here on the timeline holds the
    // sign-out alone.
    desk::clear_records();
    const auto generation = pets::PETS_GENERATION().load();
    const auto ws_generation = ws::WS_GENERATION().load();

    pets::logout(desk::app());

    EXPECT_EQ(timeline(), signed_out_sequence);
    // One sign-out must move the pets generation by exactly one, while the channel's only has to
    // move on.
    EXPECT_EQ(pets::PETS_GENERATION().load(), generation + 1);
    EXPECT_GT(ws::WS_GENERATION().load(), ws_generation);
    EXPECT_FALSE(auth::load_credential());
    EXPECT_FALSE(ws::ws_subscribed_pet());
    EXPECT_EQ(pets::get_pet_state(desk::app()).dump(), R"({"pets":[],"currentPetId":null})");
    EXPECT_TRUE(menu_has("login"));
    EXPECT_FALSE(menu_has("logout"));

    ASSERT_TRUE(server_.wait_for_requests(1));
    const auto sent = server_.requests_to(logout_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The credential is already gone from the store by now, so the token must have been taken out
    // before the removal.
    EXPECT_EQ(sent[0].header("tivro-pc"), "tok-123");
    EXPECT_EQ(sent[0].body, "");
    const auto printed = velk::testing::captured_log();
    EXPECT_THAT(printed, HasSubstr("[pets] 退出登录\n"));
    EXPECT_THAT(printed, Not(HasSubstr("tok-123")));
}

TEST_F(Logout, WithoutACredentialEverythingButTheRevocationHappens) {
    velk::testing::capture_log();
    velk::testing::create_program_tray();
    sign_in("first");
    pets::logout(desk::app());
    desk::clear_records();
    pets::logout(desk::app());  // the second in a row: nothing stored any more
    EXPECT_EQ(timeline(), signed_out_sequence);
    sign_in("second");
    pets::logout(desk::app());
    ASSERT_TRUE(server_.wait_for_requests(2));
    // Three sign-outs but two stored tokens: a third request would mean that the empty sign-out
    // sent one.
    EXPECT_FALSE(server_.wait_for_requests(3, std::chrono::milliseconds(200)));
    Lines tokens;
    for (const auto& request : server_.requests_to(logout_path))
        tokens.push_back(*request.header("tivro-pc"));
    // The revocations run independently, so the second may reach the server first.
    EXPECT_THAT(tokens, ::testing::UnorderedElementsAre("first", "second"));
    velk::testing::captured_log();
}

TEST_F(Logout, AHangingRevocationChangesNothingForTheUser) {
    velk::testing::capture_log();
    velk::testing::create_program_tray();
    sign_in("slow");
    server_.script("POST", std::string(logout_path), {.delay = std::chrono::seconds(30)});
    desk::clear_records();
    const auto started = std::chrono::steady_clock::now();
    pets::logout(desk::app());
    // The reply is held back for 30 seconds, so returning within two shows that logout doesn't
    // wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(timeline(), signed_out_sequence);
    EXPECT_FALSE(auth::load_credential());
    ASSERT_TRUE(server_.wait_for_requests(1));
    velk::testing::captured_log();
}

TEST_F(Logout, FromAWorkerTheEventsGoOutAndTheWindowWorkIsQueued) {
    velk::testing::capture_log();
    velk::testing::create_program_tray();
    sign_in("tok");
    desk::clear_records();
    // wait_blocking holds the main thread until the worker is done, so queued window work can't
    // run before drain_main().
    runtime::spawn("logout",
                   []() -> boost::asio::awaitable<void> {
                       pets::logout(desk::app());
                       co_return;
                   }())
        .wait_blocking();
    Lines names = desk::event_names();
    // All four events go out ahead of any window work, so this order differs from
    // signed_out_sequence and the two are checked apart.
    EXPECT_EQ(names, (Lines{"pet-ws-status", "pet-list-changed", "pet-logged-out", "pet-show-login"}));
    EXPECT_TRUE(desk::operations().empty());
    desk::drain_main();
    EXPECT_EQ(desk::operations(), (Lines{"tray.set_menu", "tray.set_tooltip", "pet.hide", "login.show",
                                         "login.set_focus", "login.unminimize"}));
    EXPECT_TRUE(menu_has("login"));
    ASSERT_TRUE(server_.wait_for_requests(1));
    velk::testing::captured_log();
}

TEST_F(Logout, RevocationReportsTheStatusWhateverItIs) {
    struct Case {
        int status;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             {200, "[auth] 已通知服务端吊销 PC 令牌 status=200 OK\n"},
             {401, "[auth] 已通知服务端吊销 PC 令牌 status=401 Unauthorized\n"},
             {500, "[auth] 已通知服务端吊销 PC 令牌 status=500 Internal Server Error\n"},
         }) {
        SCOPED_TRACE(c.status);
        // The unparsable body shows that the status alone decides the line.
        server_.script("POST", std::string(logout_path), {.status = c.status, .body = "not json"});
        EXPECT_EQ(revoke("dev", credential("tok-9")), c.line);
    }
    // One request per case: not even the 500 is tried again.
    EXPECT_EQ(server_.requests_to(logout_path).size(), 3u);
}

TEST_F(Logout, RevocationTellsTheStatusOnceTheHeadIsIn) {
    // The head comes at once, the body would take a minute: the time-out must not be what is told.
    velk::testing::cap_timeouts(std::chrono::seconds(1));
    pet_service::Reply stalled{.status = 200, .body = std::string(100, 'x')};
    // One byte every 60 seconds keeps the body unfinished far beyond the one-second cap.
    stalled.trickle_bytes = 1;
    stalled.trickle_interval = std::chrono::seconds(60);
    server_.script("POST", std::string(logout_path), stalled);
    EXPECT_EQ(revoke("dev", credential("tok-9")), "[auth] 已通知服务端吊销 PC 令牌 status=200 OK\n");
}

TEST_F(Logout, RevocationKeepsTheTokenFromAnotherOrigin) {
    // Another loopback address makes a different host, and so a different origin, without leaving
    // the machine.
    pet_service::Server elsewhere({.address = "127.0.0.2"});
    for (const int status : {302, 307}) {
        SCOPED_TRACE(status);
        elsewhere.reset();
        // The script takes any method, because clients commonly turn a POST into a GET on 302 but
        // must keep it on 307. It is set again after reset(), which also keeps the request count
        // at one per round.
        elsewhere.script("*", "/logout", {});
        server_.script("POST", std::string(logout_path),
                       pet_service::Reply::redirect(elsewhere.url("/logout"), status));
        // The 200 comes from the redirect's target, so the redirect was followed and its own
        // status isn't what is told.
        EXPECT_EQ(revoke("dev", credential("tok-9")), "[auth] 已通知服务端吊销 PC 令牌 status=200 OK\n");
        ASSERT_EQ(elsewhere.requests_to("/logout").size(), 1u);
        EXPECT_EQ(elsewhere.requests_to("/logout")[0].header("tivro-pc"), std::nullopt);
    }
    for (const auto& sent : server_.requests_to(logout_path)) EXPECT_EQ(sent.header("tivro-pc"), "tok-9");
}

TEST_F(Logout, RevocationFailuresLeaveOneLine) {
    const std::string failed = "[auth] 吊销 PC 令牌失败（本地登出照常完成）: ";
    velk::testing::cap_timeouts(std::chrono::milliseconds(300));
    server_.script("POST", std::string(logout_path), {.delay = std::chrono::seconds(30)});
    auto hung = revoke("dev", credential("tok-9"));
    EXPECT_THAT(hung, ::testing::StartsWith(failed));
    EXPECT_THAT(hung, Not(HasSubstr("tok-9")));

    auto bad_name = credential("tok-9");
    // A space isn't allowed in an HTTP header name, so this fails because of the request itself,
    // not the network.
    bad_name.tokenName = "bad name";
    auto refused = revoke("dev", bad_name);
    EXPECT_THAT(refused, ::testing::StartsWith(failed));
    EXPECT_THAT(refused, Not(HasSubstr("tok-9")));

    // Nothing listens on port 1; a just-closed ephemeral port could be taken by a test
    // running beside this one.
    velk::testing::use_dev_service("http://127.0.0.1:1", "");
    auto unreachable = revoke("dev", credential("tok-9"));
    EXPECT_THAT(unreachable, ::testing::StartsWith(failed));
    EXPECT_EQ(std::count(unreachable.begin(), unreachable.end(), '\n'), 1);
}

TEST_F(Logout, LoginInvalidCarriesItsText) {
    // The payload is the bare text as a JSON string, not an object around it.
    pets::emit_pet_login_invalid(desk::app(), "登录已过期，请重新扫码登录");
    const auto events = desk::events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "pet-login-invalid");
    EXPECT_EQ(events[0].payload, Json("登录已过期，请重新扫码登录"));
}

// Sign-outs racing with transitions that follow the lock order (PETS_LOCK, then the store and the
// channel): none deadlocks, and the last sign-out leaves the empty state.
TEST_F(Logout, RacesWithOtherTransitionsKeepTheLockOrder) {
    velk::testing::capture_log();
    std::atomic<bool> stop{false};
    std::vector<std::jthread> switches;
    for (int t = 0; t < 4; ++t)
        switches.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // PETS_LOCK is taken first and held across the state change and the channel read,
                // the same order a sign-out must use. A reversed order could hang this test.
                std::lock_guard transition(pets::PETS_LOCK());
                pets::update_pets_state(desk::app(),
                                        [&](pets::PetsState& state) { state.currentPetId = t * 1000 + i; });
                (void)ws::ws_subscribed_pet();
            }
        });
    std::vector<std::jthread> signouts;
    for (int t = 0; t < 4; ++t)
        signouts.emplace_back([] {
            for (int i = 0; i < 20; ++i) pets::logout(desk::app());
        });
    // Clearing a vector of jthreads joins them. The sign-outs are joined while the switches still
    // run, so all 80 of them race; setting stop first would end the contention early.
    signouts.clear();
    stop = true;
    switches.clear();
    // A switch may have set a pet after the last racing sign-out, so the empty state is only
    // certain after one more with all threads joined.
    pets::logout(desk::app());
    EXPECT_EQ(pets::get_pet_state(desk::app()).dump(), R"({"pets":[],"currentPetId":null})");
    // The sign-outs on worker threads left their window work queued; it is run here, before the
    // program ends.
    desk::drain_main();
    velk::testing::captured_log();
}

}  // namespace

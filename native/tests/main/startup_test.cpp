/*
 * Runs the program's set-up step against a simulated desktop, local service and push servers and a
 * manual clock, then checks the windows, tray, events, credential and channel it leaves behind.
 * The fixture starts a program for a test, which stores a credential or setting, calls run_setup
 * and reads the recorded operations and events. What is stored has to be stored before run_setup,
 * because the set-up step decides by it. Where a credential survives, a refresh goes on in the
 * background, so those tests finish by waiting for its event. The last test goes through run_app
 * instead, with a second thread in the user's place.
 */
#include "main/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "config/app_config.hpp"
#include "main/action_log.hpp"
#include "pet_service/push.hpp"
#include "pet_service/server.hpp"
#include "pets/pet_state.hpp"
#include "pets/refresh.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/settings_store.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "tray/tray_menu.hpp"
#include "ws/channel_state.hpp"

namespace {

namespace app = velk::app;
namespace auth = velk::auth;
namespace config = velk::config;
namespace desk = velk::platform::testing;
namespace pets = velk::pets;
namespace tray = velk::tray;
namespace ws = velk::ws;
using velk::Json;
using velk::platform::MenuItem;
using Ops = std::vector<std::string>;
using ::testing::HasSubstr;

// The order counts, since tests compare it with the recorded operations as a whole. The event
// positions 4 and 9 checked below also rest on its having four entries.
const Ops login_forward{"pet.hide", "login.show", "login.set_focus", "login.unminimize"};

// Separators are left out and submenus are not entered, so a match speaks for a top-level item
// only.
std::vector<std::string> top_ids(const velk::platform::Menu& menu) {
    std::vector<std::string> ids;
    for (const auto& item : menu.items)
        if (item.kind != MenuItem::Kind::Separator) ids.push_back(item.id);
    return ids;
}

bool has_submenu(const velk::platform::Menu& menu) {
    return std::ranges::any_of(menu.items,
                               [](const MenuItem& item) { return item.kind == MenuItem::Kind::Submenu; });
}

class Startup : public ::testing::Test {
  protected:
    // One test also calls this by hand for each pass of a loop, so it has to stand being run again
    // on the same fixture.
    void SetUp() override {
        velk::clock::install(clock_);
        velk::testing::start_program();
        velk::testing::use_dev_service(service_.base_url(), push_.base_url());
    }
    void TearDown() override { velk::testing::end_program(*clock_); }

    // Capturing and dropping the log here keeps what the save prints out of the text run_setup
    // returns. Passing nullopt stores a credential that remembers no pet.
    static void store_credential(std::optional<std::int64_t> pet) {
        velk::testing::capture_log();
        ASSERT_TRUE(auth::save_credential({"tivro-pc", "start-token", 42, "Mia", "", pet}));
        velk::testing::captured_log();
    }
    // Takes Json instead of bool so that a test can also store a value of the wrong type, such as
    // "yes".
    static void set_keep(Json value) {
        (*desk::app().settings_store("settings.json"))->set("keepLoggedIn", std::move(value));
    }
    // Runs the set-up step as the toolkit would; returns what it printed.
    static std::string run_setup() {
        velk::testing::capture_log();
        auto ok = app::setup_app(desk::app());
        // Runs the work queued for the main thread, so that its window and tray operations are on
        // record before a test looks at them.
        desk::drain_main();
        EXPECT_TRUE(ok) << (ok ? "" : ok.error());
        return velk::testing::captured_log();
    }
    // The set-up step's refresh holds the application: each test waits for its end, so that no
    // task of one test runs into the next one's desktop.
    static bool refresh_finished() {
        // This deadline runs on real time, not on the fixture's manual clock, which would not move
        // by itself while waiting.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            desk::pump_main(std::chrono::milliseconds(5));
            const auto names = desk::event_names();
            if (std::ranges::count(names, "pet-list-changed") > 0) return true;
        }
        return false;
    }
    // Gives a copy made under the desktop's mutex. The lookup throws when no tray was created,
    // which fails the calling test.
    static velk::platform::testing::TrayState tray_state() {
        std::lock_guard lock(desk::desktop().mutex);
        return desk::desktop().trays.at(std::string(tray::tray_id));
    }

    std::shared_ptr<velk::clock::ManualClock> clock_ = std::make_shared<velk::clock::ManualClock>();
    pet_service::Server service_;
    pet_service::PushServer push_;
};

TEST_F(Startup, SignedOutShowsTheSignInTwiceAroundTheTray) {
    run_setup();
    // The sign-in comes forward once before the tray exists and once after: four operations,
    // tray.create, then the same four.
    Ops expected = login_forward;
    expected.push_back("tray.create");
    expected.insert(expected.end(), login_forward.begin(), login_forward.end());
    EXPECT_EQ(desk::operations(), expected);
    const auto events = desk::events();
    ASSERT_EQ(desk::event_names(), (std::vector<std::string>{"pet-show-login", "pet-show-login"}));
    // Each event goes out right after its window operations (run at once on the main thread).
    EXPECT_EQ(events[0].after_operations, 4u);
    // Four operations of the first round, one tray.create and four of the second: 4 + 1 + 4 = 9.
    EXPECT_EQ(events[1].after_operations, 9u);
    EXPECT_FALSE(desk::window_state("pet").visible);
    EXPECT_TRUE(desk::window_state("login").visible);
    EXPECT_TRUE(desk::window_state("login").focused);

    const auto state = tray_state();
    EXPECT_EQ(state.spec.id, "main-tray");
    EXPECT_FALSE(state.spec.menu_on_left_click);
    EXPECT_EQ(state.spec.icon.rgba, config::default_window_icon().rgba);
    EXPECT_EQ(state.spec.tooltip, tray::tray_labels(desk::app()).tooltip);
    EXPECT_THAT(top_ids(state.spec.menu), ::testing::Contains("login"));
    EXPECT_THAT(top_ids(state.spec.menu), ::testing::Not(::testing::Contains("logout")));
    EXPECT_EQ(ws::ws_subscribed_pet(), std::nullopt);
    EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(Startup, WithARememberedPetTheChannelServesItBeforeTheRefreshAnswers) {
    // The one-second delay holds the list back while the state is checked, so what is seen below
    // comes from the stored credential and not from the answer.
    service_.script(
        "GET", "/pet-api/baby/babyList",
        {.status = 200, .body = R"({"code":0,"data":[]})", .delay = std::chrono::milliseconds(1000)});
    store_credential(7);
    run_setup();
    // The current pet is already 7 although the list is still empty: the id is taken over without
    // looking for it among the pets.
    EXPECT_EQ(pets::pets_state_json(pets::pets_snapshot(desk::app())), R"({"pets":[],"currentPetId":7})");
    EXPECT_EQ(ws::ws_subscribed_pet(), 7);
    EXPECT_FALSE(has_submenu(tray_state().spec.menu));
    EXPECT_THAT(top_ids(tray_state().spec.menu), ::testing::Contains("logout"));
    // Taking over the remembered pet is not announced as a change of pet.
    EXPECT_THAT(desk::event_names(), ::testing::Not(::testing::Contains("pet-current-changed")));
    EXPECT_THAT(desk::event_names(), ::testing::Not(::testing::Contains("pet-show-login")));
    EXPECT_TRUE(desk::window_state("pet").visible);
    EXPECT_FALSE(desk::window_state("login").visible);
    // The channel connects for pet 7 and the refresh asks for the list with the credential.
    ASSERT_TRUE(push_.wait_for_sessions(1));
    EXPECT_THAT(push_.sessions()[0].target, HasSubstr("7"));
    // The request is sent in the background, so it has to have arrived before requests()[0] may be
    // read.
    ASSERT_TRUE(service_.wait_for_requests(1));
    const auto request = service_.requests()[0];
    EXPECT_EQ(request.path, "/pet-api/baby/babyList");
    EXPECT_EQ(request.header("tivro-pc"), "start-token");
    EXPECT_TRUE(refresh_finished());
}

TEST_F(Startup, WithoutARememberedPetOnlyTheRefreshStarts) {
    // The list arrives only after the checks of the start-up state.
    service_.script("GET", "/pet-api/baby/babyList",
                    {.status = 200,
                     .body = R"({"code":0,"data":[{"id":3,"name":"Pip"}]})",
                     .delay = std::chrono::milliseconds(800)});
    // A stored true, a value that is no boolean and no stored value at all each keep the
    // credential. A stored false is the case of the next test.
    for (Json keep : {Json(true), Json("yes"), Json(nullptr)}) {
        SCOPED_TRACE(keep.dump());
        // The framework has already run SetUp once before the body; running it again here, with
        // TearDown at the end of the pass, gives each value its own program start.
        SetUp();
        store_credential(std::nullopt);
        // Null stands for a setting that was never written.
        if (!keep.is_null()) set_keep(keep);
        run_setup();
        EXPECT_EQ(pets::pets_snapshot(desk::app()).currentPetId, std::nullopt);
        EXPECT_EQ(ws::ws_subscribed_pet(), std::nullopt);
        ASSERT_TRUE(service_.wait_for_requests(1));
        EXPECT_EQ(service_.requests()[0].path, "/pet-api/baby/babyList");
        EXPECT_TRUE(auth::load_credential());
        EXPECT_TRUE(refresh_finished());
        // The server lives across the passes. Left in place, this request would satisfy the next
        // pass's wait before its own refresh had asked for anything.
        service_.clear_requests();
        TearDown();
    }
}

TEST_F(Startup, KeepingTheSignInOffForgetsTheCredentialAndShowsTheSignedOutMenu) {
    store_credential(7);
    set_keep(false);
    const std::string printed = run_setup();
    // The line says that staying signed in was not ticked and that the local credential is cleared
    // at start-up.
    EXPECT_THAT(printed, HasSubstr("[auth] 未勾选保持登录状态，启动时清除本地凭据\n"));
    EXPECT_FALSE(auth::load_credential());
    EXPECT_EQ(pets::pets_state_json(pets::pets_snapshot(desk::app())), R"({"pets":[],"currentPetId":null})");
    EXPECT_EQ(ws::ws_subscribed_pet(), std::nullopt);
    EXPECT_TRUE(desk::window_state("login").visible);
    EXPECT_FALSE(desk::window_state("pet").visible);
    // Only one event here, against two in a signed-out start: the credential still exists when the
    // set-up step begins and is dropped later.
    EXPECT_EQ(desk::event_names(), std::vector<std::string>{"pet-show-login"});

    // The tray was created signed in, then rebuilt once the credential was gone.
    const auto state = tray_state();
    ASSERT_EQ(state.menus.size(), 2u);
    EXPECT_THAT(top_ids(state.menus[0]), ::testing::Contains("logout"));
    EXPECT_THAT(top_ids(state.menus[1]), ::testing::Contains("login"));
    EXPECT_THAT(top_ids(state.menus[1]), ::testing::Not(::testing::Contains("logout")));

    // The old token is revoked in the background.
    ASSERT_TRUE(service_.wait_for_requests(1));
    const auto request = service_.requests()[0];
    EXPECT_EQ(request.path, "/pet-api/api/qrlogin/logout");
    EXPECT_EQ(request.header("tivro-pc"), "start-token");
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("start-token")));
}

TEST_F(Startup, CloseHandlersHideSettingsAndEndTheProgramFromTheSignIn) {
    run_setup();
    // The result tells whether the window was kept: true for settings, which stays alive, and
    // false for the sign-in, whose close goes through.
    EXPECT_TRUE(desk::request_close("settings"));
    EXPECT_FALSE(desk::desktop().exit_code);
    // Signed out, closing the sign-in window ends the program.
    EXPECT_FALSE(desk::request_close("login"));
    EXPECT_EQ(desk::desktop().exit_code, 0);
}

TEST_F(Startup, SignedInClosingTheSignInOnlyHidesIt) {
    store_credential(std::nullopt);
    run_setup();
    (void)desk::app().window("login")->show();
    // With a credential stored, the same request that ended the program in the test above is held
    // back and the window is kept.
    EXPECT_TRUE(desk::request_close("login"));
    desk::drain_main();
    EXPECT_FALSE(desk::window_state("login").visible);
    EXPECT_FALSE(desk::desktop().exit_code);
    EXPECT_TRUE(refresh_finished());
}

TEST_F(Startup, ATrayThatCannotBeCreatedFailsTheSetUp) {
    desk::desktop().fail_tray_create = "no tray host";
    velk::testing::capture_log();
    // Calls setup_app directly because run_setup expects success. The desktop's message has to
    // come back unchanged as the error.
    auto ok = app::setup_app(desk::app());
    velk::testing::captured_log();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), "no tray host");
    EXPECT_TRUE(desk::desktop().trays.empty());
}

TEST_F(Startup, TheRunOptionsCarryTheProgramsConfigurationAndHandlers) {
    auto options = app::app_run_options();
    EXPECT_EQ(options.config.identifier, config::identifier);
    ASSERT_EQ(options.config.windows.size(), 3u);
    EXPECT_EQ(options.config.windows[0].label, "pet");
    EXPECT_TRUE(options.config.find_asset);
    EXPECT_TRUE(options.on_command);
    EXPECT_TRUE(options.setup);
    // An assertion, unlike the checks above, because the handler is called below and calling an
    // empty std::function throws.
    ASSERT_TRUE(options.on_second_instance);
    // A second launch while signed out brings the sign-in forward in the running process.
    desk::clear_records();
    options.on_second_instance(desk::app(), {{"velk-orrin"}, "/tmp"});
    desk::drain_main();
    EXPECT_EQ(desk::operations(), login_forward);
    EXPECT_EQ(desk::event_names(), std::vector<std::string>{"pet-show-login"});
}

TEST_F(Startup, QuitFromTheTrayEndsTheRunWithExitCodeZero) {
    // Lets the waiting loop end even if run_app returns without a tray having appeared; otherwise
    // the join below would block forever.
    std::atomic<bool> stop{false};
    std::thread user([&] {
        // Waits for the tray the set-up step creates, then picks quit, as a user would.
        while (!stop) {
            {
                // The set-up step fills the tray map on another thread, hence the lock. The inner
                // block gives it up before the sleep, so that the tray can be created meanwhile.
                std::lock_guard lock(desk::desktop().mutex);
                if (desk::desktop().trays.contains(std::string(tray::tray_id))) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        desk::click_tray_menu(std::string(tray::tray_id), "quit");
    });
    velk::testing::capture_log();
    // Holds this thread until the program ends, which is why the quit has to come from a second
    // one.
    const int code = app::run_app();
    velk::testing::captured_log();
    stop = true;
    user.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(desk::event_names(), (std::vector<std::string>{"pet-show-login", "pet-show-login"}));
}

}  // namespace

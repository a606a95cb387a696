/*
 * Picks tray menu items and clicks the tray icon on the test desktop, then checks what that leaves
 * behind: window and tray operations, events, log lines, the stored credential and the pet state.
 * The fixture starts the program under a manual clock with its service addresses on a closed port,
 * and each test adds the sign-in and pet list it needs. `pick` clicks an item, runs the queued
 * main-thread work and returns the log. Fixture tests that loop over cases clear the desktop's
 * records first, so each case sees only its own.
 */
#include "tray/tray_handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "config/app_config.hpp"
#include "main/action_log.hpp"
#include "pets/pet_state.hpp"
#include "pets/refresh.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "tray/tray_menu.hpp"
#include "ws/channel_state.hpp"

namespace {

namespace auth = velk::auth;
namespace config = velk::config;
namespace desk = velk::platform::testing;
namespace pets = velk::pets;
namespace tray = velk::tray;
namespace ws = velk::ws;
using ::testing::HasSubstr;
using velk::platform::MouseButton;
using velk::platform::MouseButtonState;
using velk::platform::TrayIconEvent;

// What one rebuild of the tray menu records, in order. Comparing the whole operation list with it
// also shows that no window was touched.
const std::vector<std::string> rebuilt{"tray.set_menu", "tray.set_tooltip"};

// For tests that care about one operation and leave open what else was recorded.
std::size_t count(const std::vector<std::string>& lines, std::string_view wanted) {
    return static_cast<std::size_t>(std::ranges::count(lines, std::string(wanted)));
}

class TrayHandlers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Nothing here may reach a real service: the channel and the refresh go to a closed port,
        // and the manual clock keeps their retries from ever coming round.
        velk::clock::install(clock_);
        velk::testing::start_program();
        velk::testing::use_dev_service("http://127.0.0.1:9", "ws://127.0.0.1:9");
        velk::testing::create_program_tray();
    }
    void TearDown() override { velk::testing::end_program(*clock_); }

    // Signs in with a fixed name and token; LogoutSignsOut looks for that token in the log. With
    // nullopt the user is signed in but has no pet chosen.
    static void sign_in(std::optional<std::int64_t> pet) {
        velk::testing::sign_in({"tivro-pc", "secret-token", 1, "", "", pet});
    }
    // Appends to the list and doesn't replace it. The names follow the ids: 7 becomes "pet7" and
    // -7 becomes "pet-7".
    static void list_pets(std::vector<std::int64_t> ids) {
        pets::update_pets_state(desk::app(), [&](pets::PetsState& state) {
            for (auto id : ids) state.pets.push_back({id, "pet" + std::to_string(id), "", "", 0});
        });
    }
    // The menu item as the user picks it; returns what it printed.
    static std::string pick(const std::string& id) {
        // Capturing starts just before the click, and the main queue is drained before the log is
        // read, so the text covers the work the click queued there. Background tasks may still be
        // running afterwards.
        velk::testing::capture_log();
        desk::click_tray_menu(std::string(tray::tray_id), id);
        desk::drain_main();
        return velk::testing::captured_log();
    }

    std::shared_ptr<velk::clock::ManualClock> clock_ = std::make_shared<velk::clock::ManualClock>();
};

TEST(TrayPetItem, ParsesSignedDecimalIdsOnly) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> id;
    };
    // One sign and leading zeros are accepted; spaces, a second sign and trailing characters are
    // not. At the upper limit 9223372036854775807 still parses, while the next number is refused
    // instead of wrapping round.
    const std::vector<Case> cases{
        {"+7", 7},
        {"-7", -7},
        {"7", 7},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"7a", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"+-7", std::nullopt},
        {"--7", std::nullopt},
        {"0x7", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tray::parse_pet_item_id(c.text), c.id);
    }
}

TEST_F(TrayHandlers, InvalidPetItemsPrintTheWholeIdAndSwitchNothing) {
    sign_in(1);
    // Pet 7 is listed on purpose: if "pet:7a" were read as 7, the switch would find its pet and
    // the checks below would fail.
    list_pets({1, 7});
    for (std::string id : {"pet:", "pet:+", "pet:7a", "pet:99999999999999999999"}) {
        SCOPED_TRACE(id);
        desk::clear_records();
        EXPECT_EQ(pick(id), "[tray] 非法宠物菜单项 id=" + id + "\n");
        // Not even a menu rebuild is expected, unlike for a well-formed id whose switch fails.
        EXPECT_TRUE(desk::operations().empty());
        EXPECT_TRUE(desk::events().empty());
        EXPECT_EQ(ws::ws_subscribed_pet(), std::nullopt);
    }
}

TEST_F(TrayHandlers, SignedPetItemsSwitchToThatPet) {
    sign_in(1);
    // -7 is in the list, so the negative id names a pet that can be switched to. The second case
    // starts from pet 7, so both cases are real changes.
    list_pets({1, 7, -7});
    for (auto [id, pet] : std::vector<std::pair<std::string, std::int64_t>>{{"pet:+7", 7}, {"pet:-7", -7}}) {
        SCOPED_TRACE(id);
        desk::clear_records();
        pick(id);
        // A switch has to reach three places that must agree: the channel's subscription, the pet
        // state and the stored credential.
        EXPECT_EQ(ws::ws_subscribed_pet(), pet);
        EXPECT_EQ(pets::pets_snapshot(desk::app()).currentPetId, pet);
        EXPECT_EQ(auth::load_credential()->petId, pet);
        // The channel's own status events come from its task, at any moment.
        std::vector<desk::RecordedEvent> told;
        for (auto& event : desk::events())
            if (event.name != "pet-ws-status") told.push_back(event);
        // An assertion that stops the test, because the next lines index the first element.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].name, "pet-current-changed");
        EXPECT_EQ(told[0].payload, velk::Json({{"petId", pet}}));
        EXPECT_EQ(count(desk::operations(), "tray.set_menu"), 1u);
    }
}

TEST_F(TrayHandlers, ThePetTheChannelServesOnlyRebuildsTheMenu) {
    sign_in(7);
    list_pets({1, 7});
    // Set by hand, so the channel already counts as serving pet 7 and picking it is no switch: no
    // event and no output, only the rebuilt menu.
    ws::set_ws_subscribed_pet(7);
    const std::string printed = pick("pet:7");
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(desk::events().empty());
    EXPECT_EQ(desk::operations(), rebuilt);
}

TEST_F(TrayHandlers, AFailedSwitchIsPrintedAndTheMenuRebuilt) {
    sign_in(1);
    list_pets({1});
    // The id is well formed but not in the list, so it passes the parser and fails in the switch
    // itself.
    const std::string printed = pick("pet:5");
    EXPECT_THAT(printed, ::testing::StartsWith("[tray] 切换宠物失败："));
    EXPECT_THAT(printed, HasSubstr("5"));
    EXPECT_EQ(desk::operations(), rebuilt);
    EXPECT_TRUE(desk::events().empty());
    EXPECT_EQ(ws::ws_subscribed_pet(), std::nullopt);
}

TEST_F(TrayHandlers, QuitEndsWithExitCodeZero) {
    pick("quit");
    // The test desktop only records the exit code, so the test program goes on after the quit.
    EXPECT_EQ(desk::desktop().exit_code, 0);
}

TEST_F(TrayHandlers, LoginShowsTheSignInWindowAndLeavesThePetAlone) {
    // Makes sure the pet is shown beforehand; otherwise the check that it stays visible would
    // prove nothing.
    ASSERT_TRUE(desk::window_state("pet").visible);
    pick("login");
    EXPECT_EQ(desk::operations(), (std::vector<std::string>{"login.show", "login.set_focus"}));
    EXPECT_TRUE(desk::window_state("login").visible);
    EXPECT_TRUE(desk::window_state("pet").visible);
    EXPECT_TRUE(desk::events().empty());
}

TEST_F(TrayHandlers, SettingsShowsAndFocusesTheSettingsWindow) {
    pick("settings");
    EXPECT_EQ(desk::operations(), (std::vector<std::string>{"settings.show", "settings.set_focus"}));
    EXPECT_TRUE(desk::window_state("settings").visible);
}

TEST_F(TrayHandlers, LogoutSignsOut) {
    sign_in(7);
    list_pets({7});
    const std::string printed = pick("logout");
    EXPECT_FALSE(auth::load_credential());
    EXPECT_TRUE(pets::pets_snapshot(desk::app()).pets.empty());
    // The order matters here, and the channel's status event is part of it, whereas the switch
    // test filters that event out.
    EXPECT_EQ(desk::event_names(), (std::vector<std::string>{"pet-ws-status", "pet-list-changed",
                                                             "pet-logged-out", "pet-show-login"}));
    EXPECT_TRUE(desk::window_state("login").visible);
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("secret-token")));
}

TEST_F(TrayHandlers, OpenLogRevealsTheActionLogEvenBeforeItExists) {
    pick("open_log");
    const auto revealed = desk::desktop().revealed;
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0].filename(), "actions.log");
    // The folder has to be there for the file to be revealed in it, but the click must not create
    // an empty log.
    EXPECT_TRUE(std::filesystem::is_directory(revealed[0].parent_path()));
    EXPECT_FALSE(std::filesystem::exists(revealed[0]));
}

TEST_F(TrayHandlers, OpenLogWithoutALogFolderDoesNothing) {
    // Makes the lookup of the log folder fail; the item must then reveal nothing.
    desk::desktop().fail_log_dir = "no data folder";
    pick("open_log");
    EXPECT_TRUE(desk::desktop().revealed.empty());
}

TEST_F(TrayHandlers, ShowHideTogglesThePetWhileSignedIn) {
    // Being signed in is enough for the toggle; no pet has to be chosen. The window starts
    // visible, so the first pick hides it and the second shows it again.
    sign_in(std::nullopt);
    pick("show_hide");
    EXPECT_FALSE(desk::window_state("pet").visible);
    pick("show_hide");
    EXPECT_TRUE(desk::window_state("pet").visible);
    EXPECT_TRUE(desk::events().empty());
}

TEST_F(TrayHandlers, AutostartTurnsLaunchAtLoginTheOtherWay) {
    struct Case {
        std::string name;
        bool enabled;
        bool query_fails;
        bool after;
    };
    // In the last case autostart is on but can't be queried, so the handler takes it for off and
    // enables it. The setting stays true, and one "autostart.enable" is recorded.
    for (const auto& c : std::vector<Case>{{"off to on", false, false, true},
                                           {"on to off", true, false, false},
                                           {"unreadable counts as off", true, true, true}}) {
        SCOPED_TRACE(c.name);
        desk::desktop().autostart = c.enabled;
        if (c.query_fails) desk::desktop().fail_autostart_query = "no autostart folder";
        desk::clear_records();
        pick("autostart");
        EXPECT_EQ(desk::desktop().autostart, c.after);
        EXPECT_EQ(count(desk::operations(), c.after ? "autostart.enable" : "autostart.disable"), 1u);
        EXPECT_EQ(count(desk::operations(), "tray.set_menu"), 0u);
        // The failure stays in force until it is reset, so it must not outlive its case.
        desk::desktop().fail_autostart_query.reset();
    }
}

TEST_F(TrayHandlers, RefreshItemRunsARefreshInTheBackground) {
    sign_in(std::nullopt);
    pick("refresh_pets");
    // The service cannot be reached: the refresh records its error in the pet state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline uses the real steady clock, because the program's manual clock doesn't advance
    // by itself. Pumping the main queue lets work that the refresh posts there run while the test
    // waits.
    while (!pets::pets_snapshot(desk::app()).lastError && std::chrono::steady_clock::now() < deadline) {
        desk::pump_main(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(pets::pets_snapshot(desk::app()).lastError);
}

TEST_F(TrayHandlers, RefreshTaskPrintsItsFailure) {
    velk::testing::capture_log();
    // Nobody is signed in, so the task fails with that message. Running it directly to its end
    // means the line is in the log when it is read, which a click on the menu item would not
    // ensure.
    velk::runtime::block_on(tray::tray_refresh_task(desk::app()));
    const std::string printed = velk::testing::captured_log();
    EXPECT_THAT(printed, HasSubstr("[tray] 刷新宠物列表失败：未登录\n"));
}

TEST_F(TrayHandlers, OnlyAReleasedLeftButtonTogglesThePet) {
    sign_in(std::nullopt);
    using Kind = TrayIconEvent::Kind;
    struct Case {
        std::string name;
        TrayIconEvent event;
        bool toggles;
    };
    const std::vector<Case> cases{
        {"left up", {Kind::Click, MouseButton::Left, MouseButtonState::Up}, true},
        {"left down", {Kind::Click, MouseButton::Left, MouseButtonState::Down}, false},
        {"right up", {Kind::Click, MouseButton::Right, MouseButtonState::Up}, false},
        {"middle up", {Kind::Click, MouseButton::Middle, MouseButtonState::Up}, false},
        {"double click", {Kind::DoubleClick, MouseButton::Left, MouseButtonState::Up}, false},
        {"enter", {Kind::Enter, MouseButton::Left, MouseButtonState::Up}, false},
        {"move", {Kind::Move, MouseButton::Left, MouseButtonState::Up}, false},
        {"leave", {Kind::Leave, MouseButton::Left, MouseButtonState::Up}, false},
    };
    // Each case starts with the pet shown again, because "left up" hides it; visibility afterwards
    // is then the opposite of `toggles`. The records are cleared after that, so the preparation
    // isn't among them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)desk::app().window("pet")->show();
        desk::clear_records();
        desk::click_tray_icon(std::string(tray::tray_id), c.event);
        desk::drain_main();
        EXPECT_EQ(desk::window_state("pet").visible, !c.toggles);
    }
}

// While signed out, the click that otherwise toggles the pet shows the sign-in window and hides
// the pet. The menu's login item differs: it leaves the pet visible and sends no event.
TEST_F(TrayHandlers, ALeftClickWhileSignedOutBringsTheSignInForward) {
    desk::click_tray_icon(std::string(tray::tray_id),
                          {TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
    desk::drain_main();
    EXPECT_TRUE(desk::window_state("login").visible);
    EXPECT_FALSE(desk::window_state("pet").visible);
    EXPECT_EQ(desk::event_names(), std::vector<std::string>{"pet-show-login"});
}

}  // namespace

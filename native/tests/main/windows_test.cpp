/*
 * Checks how the windows answer the tray, a second launch and close requests, by the operations
 * and events the simulated desktop records. The fixture starts the program with three windows and
 * attaches the event handlers itself, without the set-up step. A test starts signed out unless it
 * calls sign_in, and the stored credential decides whether the sign-in or the pet is brought
 * forward and whether closing the sign-in ends the program.
 */
#include "main/windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/credential.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/program.hpp"
#include "support/windows.hpp"

namespace {

namespace app = velk::app;
namespace auth = velk::auth;
namespace desk = velk::platform::testing;
using velk::platform::TrayIconEvent;
using Ops = std::vector<std::string>;
using ::testing::ElementsAre;

using velk::testing::three_windows;

class Windows : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& a = velk::testing::start_program(three_windows());
        a.window("settings")->on_window_event(app::on_settings_window_event);
        a.window("login")->on_window_event(app::on_login_window_event);
        a.window("pet")->on_window_event(app::on_pet_window_event);
    }
    // Clears the records afterwards, so that a test compares only what its own calls caused.
    static void sign_in() {
        velk::testing::sign_in({"tivro-pc", "t", 1, "", "", std::nullopt});
        desk::clear_records();
    }
};

const Ops login_forward{"pet.hide", "login.show", "login.set_focus", "login.unminimize"};

TEST_F(Windows, SignedOutTheTrayAndASecondLaunchBringTheSignInForward) {
    for (const std::string way : {"tray", "second launch", "show_login_window"}) {
        SCOPED_TRACE(way);
        // Starts over for each way in, since the way before has already shown the sign-in and
        // filled the records.
        SetUp();
        // Starting minimized makes the check of login.minimized below prove that the window was
        // really restored.
        desk::desktop().windows["login"].minimized = true;
        if (way == "tray") app::toggle_pet_window(desk::app());
        if (way == "second launch") app::on_second_instance(desk::app(), {"--x"}, "/tmp");
        if (way == "show_login_window") app::show_login_window(desk::app());
        EXPECT_EQ(desk::operations(), login_forward);
        EXPECT_THAT(desk::event_names(), ElementsAre("pet-show-login"));
        EXPECT_TRUE(desk::events()[0].payload.is_null());
        const auto login = desk::window_state("login");
        EXPECT_TRUE(login.visible && login.focused && !login.minimized);
        EXPECT_FALSE(desk::window_state("pet").visible);
    }
}

TEST_F(Windows, TrayTogglesThePetWhileSignedIn) {
    sign_in();
    app::toggle_pet_window(desk::app());
    EXPECT_EQ(desk::operations(), Ops{"pet.hide"});
    app::toggle_pet_window(desk::app());
    EXPECT_EQ(desk::operations(), (Ops{"pet.hide", "pet.show", "pet.set_focus"}));
    EXPECT_TRUE(desk::window_state("pet").visible);
    EXPECT_TRUE(desk::events().empty());
}

TEST_F(Windows, SecondLaunchSignedInRestoresThePetOnly) {
    sign_in();
    auto& pet = desk::desktop().windows["pet"];
    pet.visible = false;
    pet.minimized = true;
    app::on_second_instance(desk::app(), {}, "");
    EXPECT_EQ(desk::operations(), (Ops{"pet.show", "pet.unminimize", "pet.set_focus"}));
    EXPECT_FALSE(desk::window_state("login").visible);
    EXPECT_TRUE(desk::events().empty());
}

TEST_F(Windows, ClosingSettingsOrPetHidesThem) {
    for (const std::string label : {"settings", "pet"}) {
        SCOPED_TRACE(label);
        desk::desktop().windows[label].visible = true;
        // No credential is stored in this loop, so hiding these two windows does not depend on
        // being signed in.
        desk::clear_records();
        EXPECT_TRUE(desk::request_close(label));
        EXPECT_EQ(desk::operations(), Ops{label + ".hide"});
        EXPECT_TRUE(desk::app().window(label).has_value());
    }
    // The pet survives its close: the tray shows it again.
    sign_in();
    app::toggle_pet_window(desk::app());
    EXPECT_EQ(desk::operations(), (Ops{"pet.show", "pet.set_focus"}));
    EXPECT_FALSE(desk::desktop().exit_code);
}

TEST_F(Windows, ClosingTheSignInDependsOnTheCredential) {
    sign_in();
    desk::desktop().windows["login"].visible = true;
    EXPECT_TRUE(desk::request_close("login"));
    EXPECT_EQ(desk::operations(), Ops{"login.hide"});
    EXPECT_FALSE(desk::desktop().exit_code);

    // Only the credential changes between the two halves. Without it the close is let through: the
    // program asks to exit with 0 and the window is then destroyed.
    auth::delete_credential();
    desk::clear_records();
    EXPECT_FALSE(desk::request_close("login"));
    EXPECT_EQ(desk::operations(), (Ops{"exit(0)", "login.destroyed"}));
    EXPECT_EQ(desk::desktop().exit_code, 0);
}

TEST_F(Windows, OtherWindowEventsAreIgnored) {
    for (const std::string label : {"settings", "pet", "login"}) desk::focus_changed(label, true);
    EXPECT_TRUE(desk::operations().empty());
    EXPECT_FALSE(desk::desktop().exit_code);
}

TEST_F(Windows, MissingWindowsAreSkippedButTheEventGoesOut) {
    // Removes the windows the fixture made. The program is signed out, so all three calls take the
    // sign-in path and give one event each.
    desk::reset();
    app::show_login_window(desk::app());
    app::toggle_pet_window(desk::app());
    app::on_second_instance(desk::app(), {}, "");
    EXPECT_TRUE(desk::operations().empty());
    EXPECT_THAT(desk::event_names(), ElementsAre("pet-show-login", "pet-show-login", "pet-show-login"));
}

TEST_F(Windows, FromAWorkerTheWindowOperationsAreQueuedInOrder) {
    // Joined at once, so the worker has finished before the checks. Its event goes out directly,
    // while the window work waits for the main thread.
    std::jthread([] { app::show_login_window(desk::app()); }).join();
    EXPECT_TRUE(desk::operations().empty());
    EXPECT_THAT(desk::event_names(), ElementsAre("pet-show-login"));
    // All four operations travel as one queued task, so no other main-thread work can run between
    // them.
    EXPECT_EQ(desk::drain_main(), 1u);
    EXPECT_EQ(desk::operations(), login_forward);
}

}  // namespace

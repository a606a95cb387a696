/*
 * Runs the settings commands against a simulated desktop and compares what they leave in the
 * settings file, the in-memory store, the recorded desktop operations and the sent events. The
 * fixture starts the program before each test, and tests that loop over cases start it again so
 * that one case does not colour the next. Tests that look at the check mark have to create the
 * tray first. A check mark changed from another thread stays queued until the test drains the main
 * thread.
 */
#include "commands/settings_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/test_desktop.hpp"
#include "support/program.hpp"
#include "tray/tray_menu.hpp"

namespace {

namespace commands = velk::commands;
namespace desk = velk::platform::testing;
namespace fs = std::filesystem;
using velk::Json;
using Ops = std::vector<std::string>;
using ::testing::ElementsAre;

fs::path settings_file() {
    return *desk::app().config_dir() / "settings.json";
}

// Exceptions are off in the parser, so a missing or malformed file yields a discarded value.
// contains() on that is simply false, which is why a test that expects an absent key also checks
// that the file exists.
Json file_json() {
    std::ifstream in(settings_file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, false);
}

// An output stream does not create folders, so the parent comes first. The stream is a temporary
// and closes at the end of the statement, so the text is on disk when the function returns.
void write_file(const std::string& text) {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file(), std::ios::binary) << text;
}

class SettingsKeys : public ::testing::Test {
  protected:
    void SetUp() override { velk::testing::start_program(); }
    // Keeps the recorded order but drops unrelated operations, so tests can compare the whole list
    // exactly.
    static Ops autostart_ops() {
        Ops out;
        for (auto& op : desk::operations())
            if (op.starts_with("autostart.") || op.starts_with("tray.set_checked")) out.push_back(op);
        return out;
    }
    // Reads the tray under the desktop's mutex. The lookup throws when there is no tray, so
    // create_program_tray has to run first.
    static bool shown_check_mark() {
        auto& d = desk::desktop();
        std::lock_guard lock(d.mutex);
        for (const auto& item : d.trays.at("main-tray").spec.menu.items)
            if (item.id == "autostart") return item.checked;
        ADD_FAILURE() << "no autostart item";
        return false;
    }
};

TEST_F(SettingsKeys, KeepLoggedInIsTrueUnlessStoredAsFalse) {
    struct Case {
        std::optional<std::string> file;
        bool keep;
    };
    // Only the JSON boolean false turns the setting off. The string "false", null and 0 count as
    // true, and so does the last row, which lacks its closing brace and does not parse.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, true},
             {R"({})", true},
             {R"({"keepLoggedIn":false})", false},
             {R"({"keepLoggedIn":true})", true},
             {R"({"keepLoggedIn":"false"})", true},
             {R"({"keepLoggedIn":null})", true},
             {R"({"keepLoggedIn":0})", true},
             {R"({"keepLoggedIn":false)", true},
         }) {
        SCOPED_TRACE(c.file.value_or("no file"));
        SetUp();
        if (c.file) write_file(*c.file);
        EXPECT_EQ(commands::keep_logged_in(desk::app()), c.keep);
    }
}

TEST_F(SettingsKeys, StoreIsSharedWithThePages) {
    auto native = commands::open_settings_store(desk::app());
    auto page = desk::app().settings_store("settings.json");
    ASSERT_TRUE(native && page);
    EXPECT_EQ(native->get(), page->get());  // one store per file
    (*page)->set("keepLoggedIn", false);
    // The page's handle set the value without an explicit save, so this read has to come from the
    // shared store.
    EXPECT_FALSE(commands::keep_logged_in(desk::app()));
}

TEST_F(SettingsKeys, WithoutAutostartOnlySavesAndAnnounces) {
    for (const Json& args : {Json::object(), Json{{"autostart", nullptr}}, Json(nullptr)}) {
        SCOPED_TRACE(args.dump());
        SetUp();
        // Switched on beforehand, so that a command treating a missing or null value as false
        // would be noticed.
        desk::desktop().autostart = true;
        auto reply = commands::apply_settings(desk::app(), args);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->is_null());
        EXPECT_TRUE(autostart_ops().empty());
        EXPECT_TRUE(desk::desktop().autostart);
        EXPECT_TRUE(fs::exists(settings_file()));
        EXPECT_FALSE(file_json().contains("autostart"));
        EXPECT_THAT(desk::event_names(), ElementsAre("settings-changed"));
        EXPECT_TRUE(desk::events()[0].payload.is_null());
    }
}

TEST_F(SettingsKeys, WrongTypeIsTheArgumentError) {
    struct Case {
        Json value;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {Json("true"),
              "invalid args `autostart` for command `apply_settings`: invalid type: string \"true\", "
              "expected a boolean"},
             {Json(1),
              "invalid args `autostart` for command `apply_settings`: invalid type: integer `1`, expected a "
              "boolean"},
         }) {
        SCOPED_TRACE(c.value.dump());
        auto reply = commands::apply_settings(desk::app(), Json{{"autostart", c.value}});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
        // The argument is checked before anything happens: no desktop operation, no event and no
        // file, not even the plain save that a call without the key makes.
        EXPECT_TRUE(desk::operations().empty());
        EXPECT_TRUE(desk::events().empty());
        EXPECT_FALSE(fs::exists(settings_file()));
    }
}

TEST_F(SettingsKeys, TurningOnAsksTheServiceEvenWhenAlreadyOn) {
    desk::desktop().autostart = true;
    auto reply = commands::apply_settings(desk::app(), Json{{"autostart", true}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(autostart_ops(), Ops{"autostart.enable"});
    // The fallback is the opposite of the expected value, so a missing key fails the comparison
    // too.
    EXPECT_EQ(file_json().value("autostart", false), true);
    EXPECT_THAT(desk::event_names(), ElementsAre("settings-changed"));

    desk::clear_records();
    ASSERT_TRUE(commands::apply_settings(desk::app(), Json{{"autostart", false}}));
    EXPECT_EQ(autostart_ops(), Ops{"autostart.disable"});
    EXPECT_FALSE(desk::desktop().autostart);
    EXPECT_EQ(file_json().value("autostart", true), false);
}

TEST_F(SettingsKeys, ServiceFailureChangesNothing) {
    desk::desktop().fail_autostart = "no autostart folder";
    auto reply = commands::apply_settings(desk::app(), Json{{"autostart", true}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "toggle autostart failed: no autostart folder");
    // Looks in the store rather than the file, because a value set but not saved would also be a
    // change.
    EXPECT_FALSE((*commands::open_settings_store(desk::app()))->has("autostart"));
    EXPECT_TRUE(desk::events().empty());
}

// A failed save comes too late to undo the service call, the stored value or the check mark. Only
// the event depends on it.
TEST_F(SettingsKeys, SaveFailureKeepsTheValueButSendsNoEvent) {
    fs::create_directories(settings_file());  // a folder where the file should be: saving fails
    velk::testing::create_program_tray();
    auto status = commands::apply_autostart(desk::app(), true);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), ::testing::StartsWith("save store failed: "));
    EXPECT_TRUE(desk::desktop().autostart);
    EXPECT_EQ((*commands::open_settings_store(desk::app()))->get("autostart"), Json(true));
    EXPECT_TRUE(shown_check_mark());
    EXPECT_TRUE(desk::events().empty());
}

TEST_F(SettingsKeys, CheckMarkIsSetOnTheMainThread) {
    velk::testing::create_program_tray();
    ASSERT_TRUE(commands::apply_autostart(desk::app(), true));
    EXPECT_EQ(autostart_ops(), (Ops{"autostart.enable", "tray.set_checked(autostart,true)"}));
    EXPECT_TRUE(shown_check_mark());

    desk::clear_records();
    // Joining first means the command has finished, so whatever is still unchanged is waiting for
    // the main thread.
    std::jthread([] { ASSERT_TRUE(commands::apply_autostart(desk::app(), false)); }).join();
    EXPECT_EQ(autostart_ops(), Ops{"autostart.disable"});
    EXPECT_TRUE(shown_check_mark());  // queued, not yet run
    EXPECT_EQ(desk::drain_main(), 1u);
    EXPECT_FALSE(shown_check_mark());
}

TEST_F(SettingsKeys, BeforeTheTrayNoCheckMarkIsHandedOver) {
    // With no tray, the worker's call must queue nothing, whether or not the item has been put
    // under management.
    for (bool managed : {false, true}) {
        SCOPED_TRACE(managed);
        SetUp();
        if (managed) commands::manage_tray_autostart_item(desk::app());
        std::jthread([] { ASSERT_TRUE(commands::apply_autostart(desk::app(), true)); }).join();
        EXPECT_EQ(desk::drain_main(), 0u);
        EXPECT_TRUE(desk::desktop().autostart);
        EXPECT_THAT(desk::event_names(), ElementsAre("settings-changed"));
    }
}

}  // namespace

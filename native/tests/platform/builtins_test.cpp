/*
 * Runs the built-in plugin commands that pages call, for windows, events, the settings store,
 * links, launch at login and the version, against a desktop that records what reaches it. The
 * fixture sends each command through builtins::run together with a permission check that asks the
 * program's real grant and notes the request. Tests then compare the reply with the recorded
 * operations, so a refused command can be shown to have done nothing. The last test walks the
 * whole grant and holds it against a list of implemented operations, so both must change together.
 */
#include "platform/builtins.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "platform/page_bridge.hpp"
#include "platform/settings_store.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/program.hpp"

namespace {

namespace builtins = velk::platform::builtins;
namespace testing_desktop = velk::platform::testing;
using ::testing::ElementsAre;
using velk::Json;
using velk::Status;
using velk::platform::InvokeReply;
using velk::platform::InvokeRequest;
using velk::platform::PermissionRequest;
using velk::platform::WindowConfig;

// Gives each window the same small size, so the configurations differ only in label and
// visibility.
WindowConfig window(std::string label, bool visible) {
    WindowConfig w;
    w.label = std::move(label);
    w.width = 100;
    w.height = 80;
    w.visible = visible;
    return w;
}

// The program's own grant, recording what it was asked.
struct Grant {
    // Requests in the order they were asked, refused ones included, because a request is noted
    // before the decision.
    std::vector<PermissionRequest> asked;
    Status operator()(const PermissionRequest& r) {
        asked.push_back(r);
        return velk::config::check_permission(r);
    }
};

struct Builtins : ::testing::Test {
    Grant grant;
    // The lambda goes through this, so requests land in the fixture's own grant; handing over the
    // Grant itself would let the check record into a copy.
    builtins::PermissionCheck check = [this](const PermissionRequest& r) { return grant(r); };

    void SetUp() override {
        velk::platform::AppConfig config;
        config.version = "1.0.0";
        // Only the pet window starts visible, so showing login and hiding pet are both real
        // changes.
        config.windows = {window("pet", true), window("login", false), window("settings", false)};
        velk::testing::start_program(std::move(config));
    }

    // Answers the raw result, for tests that expect a refusal or choose the origin. The caller is
    // the window the command comes from, which is separate from any window named in the arguments.
    velk::Result<InvokeReply> call(const std::string& name, Json args, const std::string& caller = "pet",
                                   const std::string& origin = "velk://localhost") {
        InvokeRequest request{name, std::move(args), caller};
        return builtins::run(testing_desktop::app(), check, request, origin);
    }
    // For commands that must succeed with a JSON reply. A failure is reported with its text and
    // replaced by "failed", so the test can go on and the caller's comparison fails as well,
    // instead of reading a value that is not there.
    Json json(const std::string& name, Json args, const std::string& caller = "pet") {
        auto reply = call(name, std::move(args), caller);
        EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error());
        return reply ? std::get<Json>(*reply) : Json("failed");
    }
};

TEST_F(Builtins, NamesTheirPermissionAsGroupAndOperation) {
    // The prefix goes and the bar becomes a dot.
    EXPECT_EQ(builtins::permission_name("plugin:window|show").value(), "window.show");
    EXPECT_EQ(builtins::permission_name("plugin:store|get").value(), "store.get");
    // The prefix, the bar and a non-empty word on both sides of it are all required, so a
    // malformed name never turns into a permission such as ".show" or "window.".
    for (const char* bad : {"plugin:", "plugin:window", "plugin:|show", "plugin:window|", "window|show"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(builtins::permission_name(bad));
    }
}

TEST_F(Builtins, WindowControlRunsOnTheNamedWindow) {
    EXPECT_EQ(json("plugin:window|show", {{"label", "login"}}, "login"), Json(nullptr));
    EXPECT_EQ(json("plugin:window|set_size", {{"label", "pet"}, {"width", 312}, {"height", 240}}),
              Json(nullptr));
    EXPECT_EQ(json("plugin:window|set_always_on_top", {{"label", "pet"}, {"value", false}}), Json(nullptr));
    EXPECT_EQ(json("plugin:window|set_ignore_cursor_events", {{"label", "pet"}, {"value", true}}),
              Json(nullptr));
    EXPECT_EQ(json("plugin:window|start_dragging", {{"label", "pet"}}), Json(nullptr));
    EXPECT_EQ(json("plugin:window|hide", {{"label", "pet"}}), Json(nullptr));
    EXPECT_THAT(testing_desktop::operations(),
                ElementsAre("login.show", "pet.set_size(312x240)", "pet.set_always_on_top(false)",
                            "pet.set_ignore_cursor_events(true)", "pet.start_dragging", "pet.hide"));
    // The pet window was hidden and login was shown above, so both answers are the reverse of the
    // starting configuration.
    EXPECT_EQ(json("plugin:window|is_visible", {{"label", "pet"}}), Json(false));
    EXPECT_EQ(json("plugin:window|is_visible", {{"label", "login"}}), Json(true));
    // The labels come in the order of the configuration, and hidden windows are listed too.
    EXPECT_EQ(json("plugin:window|get_all_windows", nullptr), Json::parse(R"(["pet","login","settings"])"));
}

TEST_F(Builtins, RefusesWhatTheGrantDoesNotCoverWithoutRunningIt) {
    struct Case {
        const char* name;
        Json args;
        const char* caller;
        const char* origin;
        const char* error;
    };
    // The first rows carry complete arguments, so the refusal can only come from the grant. The
    // two hide rows use a granted operation and fail on a foreign origin and on an unknown window.
    // The open_url rows are granted by name but refused for their url, whose scheme is file or
    // ftp.
    const Case cases[] = {
        {"plugin:window|minimize",
         {{"label", "pet"}},
         "pet",
         "velk://localhost",
         "window.minimize not allowed"},
        {"plugin:window|unminimize",
         {{"label", "login"}},
         "pet",
         "velk://localhost",
         "window.unminimize not allowed"},
        {"plugin:window|maximize",
         {{"label", "pet"}},
         "pet",
         "velk://localhost",
         "window.maximize not allowed"},
        {"plugin:window|set_position",
         {{"label", "pet"}, {"x", 1}, {"y", 2}},
         "pet",
         "velk://localhost",
         "window.set_position not allowed"},
        {"plugin:window|set_title",
         {{"label", "pet"}, {"value", "x"}},
         "pet",
         "velk://localhost",
         "window.set_title not allowed"},
        {"plugin:window|create", {{"label", "new"}}, "pet", "velk://localhost", "window.create not allowed"},
        {"plugin:window|destroy",
         {{"label", "pet"}},
         "pet",
         "velk://localhost",
         "window.destroy not allowed"},
        {"plugin:window|hide",
         {{"label", "pet"}},
         "pet",
         "https://example.org",
         "origin not allowed: https://example.org"},
        {"plugin:window|hide",
         {{"label", "pet"}},
         "devtools",
         "velk://localhost",
         "window not allowed: devtools"},
        {"plugin:opener|open_url",
         {{"url", "file:///etc/passwd"}},
         "settings",
         "velk://localhost",
         "opener.open_url not allowed for this url: file:///etc/passwd"},
        {"plugin:opener|open_url",
         {{"url", "ftp://example.org/"}},
         "settings",
         "velk://localhost",
         "opener.open_url not allowed for this url: ftp://example.org/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call(c.name, c.args, c.caller, c.origin);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
    // An error reply alone would not prove that the command was stopped in time; the empty records
    // show that the check came before any effect.
    EXPECT_THAT(testing_desktop::operations(), ::testing::IsEmpty());
    EXPECT_THAT(testing_desktop::desktop().opened_urls, ::testing::IsEmpty());
}

TEST_F(Builtins, TheCheckSeesTheCallersWindowAndTheUrl) {
    json("plugin:window|show", {{"label", "pet"}}, "login");
    json("plugin:opener|open_url", {{"url", "https://example.org/download"}}, "settings");
    ASSERT_EQ(grant.asked.size(), 2u);
    // This is the calling window, login, and not the label in the arguments, pet. A grant that
    // looked at the target instead would let a window borrow another one's rights.
    EXPECT_EQ(grant.asked[0].window_label, "login");
    EXPECT_EQ(grant.asked[0].operation, "window.show");
    EXPECT_EQ(grant.asked[0].origin, "velk://localhost");
    EXPECT_EQ(grant.asked[1].operation, "opener.open_url");
    // The url is passed to the check along with the operation, because whether open_url is allowed
    // depends on it.
    EXPECT_EQ(grant.asked[1].url, "https://example.org/download");
    EXPECT_THAT(testing_desktop::desktop().opened_urls, ElementsAre("https://example.org/download"));
}

TEST_F(Builtins, BadArgumentsAndUnknownNamesFail) {
    struct Case {
        const char* name;
        Json args;
        const char* error;
    };
    // Each message names the argument and the command at fault. The text "yes" is not converted to
    // a boolean, and a width of -5 is refused before it reaches the window. An operation that does
    // not exist is reported as not found, and so is a name without a bar, for which no permission
    // can be formed.
    const Case cases[] = {
        {"plugin:window|show", Json::object(),
         "invalid args `label` for command `plugin:window|show`: command plugin:window|show missing required "
         "key label"},
        {"plugin:window|show", {{"label", "nowhere"}}, "window not found: nowhere"},
        {"plugin:window|set_always_on_top",
         {{"label", "pet"}, {"value", "yes"}},
         "invalid args `value` for command `plugin:window|set_always_on_top`: expected a boolean, got "
         "string"},
        {"plugin:window|set_size",
         {{"label", "pet"}, {"width", -5}, {"height", 10}},
         "invalid args `width` for command `plugin:window|set_size`: size out of range"},
        {"plugin:window|is_maximized", {{"label", "pet"}}, "Command plugin:window|is_maximized not found"},
        {"plugin:nothing", nullptr, "Command plugin:nothing not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call(c.name, c.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_THAT(testing_desktop::operations(), ::testing::IsEmpty());
}

TEST_F(Builtins, EventsReachEveryWindowOrOne) {
    json("plugin:event|emit", {{"event", "settings-changed"}, {"payload", nullptr}});
    // An event sent without a payload arrives with null, the same as when null is given.
    json("plugin:event|emit", {{"event", "pet-login-succeeded"}});
    json("plugin:event|emit_to", {{"target", "pet"}, {"event", "ping"}, {"payload", {{"n", 1}}}}, "login");
    auto events = testing_desktop::events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "settings-changed");
    EXPECT_EQ(events[1].name, "pet-login-succeeded");
    EXPECT_EQ(events[1].payload, Json(nullptr));
    EXPECT_EQ(events[2].name, "ping");
    EXPECT_EQ(events[2].payload, Json::parse(R"({"n":1})"));
    // Only the event aimed at one window is recorded as an operation of that window; the two sent
    // to every window are not.
    EXPECT_THAT(testing_desktop::operations(), ElementsAre("pet.emit(ping)"));
    // Naming a window that does not exist is an error, so the sender learns that nobody received
    // the event.
    EXPECT_FALSE(call("plugin:event|emit_to", {{"target", "gone"}, {"event", "ping"}}));
}

TEST_F(Builtins, TheStoreIsTheOneTheNativeSideHolds) {
    // The same store is opened from the native side, so a value written by one side must be
    // visible to the other before anything is saved.
    auto native = testing_desktop::app().settings_store("settings.json").value();
    native->set("locale", "en");
    // The reply pairs the value with whether the key exists. That keeps a stored null apart from a
    // missing key, which answers [null,false].
    EXPECT_EQ(json("plugin:store|get", {{"path", "settings.json"}, {"key", "locale"}}),
              Json::parse(R"(["en",true])"));
    EXPECT_EQ(json("plugin:store|get", {{"path", "settings.json"}, {"key", "scale"}}),
              Json::parse("[null,false]"));
    json("plugin:store|set", {{"path", "settings.json"}, {"key", "scale"}, {"value", 1.5}});
    EXPECT_EQ(native->get("scale"), Json(1.5));
    EXPECT_EQ(json("plugin:store|has", {{"path", "settings.json"}, {"key", "scale"}}), Json(true));
    EXPECT_EQ(json("plugin:store|keys", {{"path", "settings.json"}}), Json::parse(R"(["locale","scale"])"));
    EXPECT_EQ(json("plugin:store|values", {{"path", "settings.json"}}), Json::parse(R"(["en",1.5])"));
    EXPECT_EQ(json("plugin:store|entries", {{"path", "settings.json"}}),
              Json::parse(R"([["locale","en"],["scale",1.5]])"));
    EXPECT_EQ(json("plugin:store|length", {{"path", "settings.json"}}), Json(2));
    // Deleting answers whether the key was there, so the second call gives false without being an
    // error.
    EXPECT_EQ(json("plugin:store|delete", {{"path", "settings.json"}, {"key", "locale"}}), Json(true));
    EXPECT_EQ(json("plugin:store|delete", {{"path", "settings.json"}, {"key", "locale"}}), Json(false));
    EXPECT_EQ(json("plugin:store|save", {{"path", "settings.json"}}), Json(nullptr));
    // Opening the path again reads the saved file and not the shared store. It holds only scale,
    // because locale was deleted before the save.
    auto reread = velk::platform::SettingsStore::open(native->path());
    EXPECT_EQ(reread->snapshot(), Json::parse(R"({"scale":1.5})"));
    json("plugin:store|clear", {{"path", "settings.json"}});
    EXPECT_EQ(native->length(), 0u);
}

TEST_F(Builtins, AStorePathCannotLeaveTheSettingsFolder) {
    // Only a plain file name is accepted. Parent folders, absolute paths, subfolders, the two dot
    // names and an empty name are refused, and so is a backslash, which separates folders on
    // Windows.
    for (const char* path :
         {"../settings.json", "/etc/passwd", "sub/settings.json", "..", ".", "", "a\\b.json"}) {
        SCOPED_TRACE(path);
        auto reply = call("plugin:store|get", {{"path", path}, {"key", "k"}});
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), std::string("store path not allowed: ") + path);
    }
}

TEST_F(Builtins, VersionAndLaunchAtLogin) {
    EXPECT_EQ(json("plugin:app|version", nullptr), Json("1.0.0"));
    EXPECT_EQ(json("plugin:autostart|is_enabled", nullptr), Json(false));
    json("plugin:autostart|enable", nullptr);
    EXPECT_EQ(json("plugin:autostart|is_enabled", nullptr), Json(true));
    json("plugin:autostart|disable", nullptr);
    EXPECT_EQ(json("plugin:autostart|is_enabled", nullptr), Json(false));
    // The platform's own error text must reach the page unchanged, not be turned into false, which
    // would look like a setting that is off.
    testing_desktop::desktop().fail_autostart = "no autostart folder";
    auto failed = call("plugin:autostart|is_enabled", nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no autostart folder");
}

// Every operation the program grants either runs here or answers "not found" on purpose: those
// are granted for the pages' library, whose calls of them the program does not serve.
TEST_F(Builtins, EveryGrantedOperationRunsOrIsNotFoundOnPurpose) {
    // Kept by hand on purpose: adding or dropping a built-in command means changing this list as
    // well, or the checks below fail.
    const std::vector<std::string> implemented = {"window.show",
                                                  "window.hide",
                                                  "window.close",
                                                  "window.set_focus",
                                                  "window.set_size",
                                                  "window.set_always_on_top",
                                                  "window.set_ignore_cursor_events",
                                                  "window.start_dragging",
                                                  "window.is_visible",
                                                  "window.is_focused",
                                                  "window.get_all_windows",
                                                  "event.emit",
                                                  "event.emit_to",
                                                  "app.version",
                                                  "store.get",
                                                  "store.set",
                                                  "store.has",
                                                  "store.delete",
                                                  "store.clear",
                                                  "store.reset",
                                                  "store.keys",
                                                  "store.values",
                                                  "store.entries",
                                                  "store.length",
                                                  "store.reload",
                                                  "store.save",
                                                  "opener.open_url",
                                                  "opener.reveal_item_in_dir",
                                                  "autostart.enable",
                                                  "autostart.disable",
                                                  "autostart.is_enabled"};
    // One set of arguments serves all operations, since each takes only the keys it knows. The
    // label equals the calling window, so window operations act on the caller itself.
    const Json args = {{"label", "settings"},  {"event", "probe"}, {"target", "pet"},
                       {"path", "probe.json"}, {"key", "k"},       {"value", true},
                       {"width", 10},          {"height", 10},     {"url", "https://example.com/"}};
    for (const std::string_view granted : velk::config::granted_operations()) {
        const std::string operation(granted);
        SCOPED_TRACE(operation);
        SetUp();  // each call on a fresh desktop: a closed window must not hide the next operation
        const auto dot = operation.find('.');
        // The reverse of permission_name: for window.show the dot is at 6, which gives
        // plugin:window|show.
        const std::string name = "plugin:" + operation.substr(0, dot) + "|" + operation.substr(dot + 1);
        const auto reply = call(name, args, "settings");
        // Only the exact not-found text counts. An operation that starts and then fails for
        // another reason, such as a file that does not exist, still counts as running.
        const bool not_found = !reply && reply.error() == velk::platform::bridge::not_found_text(name);
        const bool runs = std::ranges::find(implemented, operation) != implemented.end();
        // Exactly one of the two must hold. This catches a listed operation that answers not
        // found, and also one that runs without being listed.
        EXPECT_NE(not_found, runs) << (reply ? "ran" : reply.error());
    }
    // The loop above visits granted operations only, so an implemented one that nobody may call
    // would go unnoticed without this second pass.
    for (const auto& operation : implemented)
        EXPECT_NE(std::ranges::find(velk::config::granted_operations(), operation),
                  velk::config::granted_operations().end())
            << operation << " runs but is not granted";
}

}  // namespace

/*
 * Sends commands through the dispatcher as a page would and checks both the answer and what the
 * command leaves behind: the settings file, the recorded events and desktop operations, the tray
 * and the exit code. The dispatcher takes a name, arguments as JSON or bytes, and a reply
 * function, and returns whether it knows the name. The call helper goes through the test desktop
 * and returns the final answer, while tests about timing call the dispatcher directly to see when
 * the reply function runs.
 */
#include "main/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "pet_service/server.hpp"
#include "platform/page_bridge.hpp"
#include "platform/runtime.hpp"
#include "platform/settings_store.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/program.hpp"
#include "tray/tray_menu.hpp"

namespace {

namespace app = velk::app;
namespace auth = velk::auth;
namespace desk = velk::platform::testing;
namespace tray = velk::tray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::Json;
using velk::platform::Bytes;
using velk::platform::InvokeReply;

// Used only to build near misses, so a command left out of this list loses that check without a
// failure.
const std::vector<std::string> command_names{
    "qr_login_start",
    "qr_login_poll",
    "qr_login_cancel",
    "get_login_state",
    "logout",
    "switch_current_pet",
    "refresh_pet_list",
    "get_pet_state",
    "ws_status",
    "ws_current_pet",
    "ws_disconnect",
    "get_latest_pet_video",
    "fetch_pet_video",
    "get_pet_behavior_profile",
    "check_update",
    "apply_settings",
    "quit_app",
    "set_locale",
    "get_app_env",
    "get_keep_logged_in",
    "set_keep_logged_in",
};

std::string missing(const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command +
           " missing required key " + key;
}

std::string bytes_payload(const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command +
           " expected a value for key " + key + " but the IPC call used a bytes payload";
}

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        velk::testing::start_program();
        // Lets the test desktop hand each invoked command to the real dispatcher.
        desk::desktop().on_command = app::invoke_dispatch;
        velk::testing::create_program_tray();
    }

    static velk::Result<InvokeReply> call(const std::string& command, std::variant<Json, Bytes> args) {
        return desk::invoke(command, std::move(args));
    }
    // Gives null when there is no file and a discarded value when the text is not JSON, so
    // comparing with nullptr checks that nothing was stored.
    static Json settings_file() {
        std::ifstream in(desk::desktop().root / "config" / "settings.json");
        if (!in) return nullptr;
        return Json::parse(in, nullptr, false);
    }
};

TEST_F(Dispatch, NamesMatchOnlyExactly) {
    for (const auto& name : command_names) {
        std::string upper = name;
        // toupper is undefined for a negative char, hence the cast. The variants of logout are
        // Logout and the name with a space after, a space before or a tab after.
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        for (const std::string& variant : {upper, name + " ", " " + name, name + "\t"}) {
            SCOPED_TRACE(variant);
            bool answered = false;
            const bool handled = app::invoke_dispatch(desk::app(), {variant, Json::object(), "pet"},
                                                      [&](auto) { answered = true; });
            // An unknown name must return false and leave the reply function alone, since the
            // caller then makes the "not found" answer itself; doing both would answer twice.
            EXPECT_FALSE(handled);
            EXPECT_FALSE(answered);
            auto reply = call(variant, Json::object());
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), "Command " + variant + " not found");
        }
    }
    EXPECT_TRUE(desk::events().empty());
    // quit_app is among the names, so a loose match would have set an exit code.
    EXPECT_FALSE(desk::desktop().exit_code);
}

TEST_F(Dispatch, ArgumentErrorsNameTheKeyTheCommandAndTheCause) {
    struct Case {
        std::string command;
        std::variant<Json, Bytes> args;
        std::string error;
    };
    const Bytes some_bytes{1, 2, 3};
    // A required key counts as missing when the arguments are an array, a plain string or null,
    // and when only its case differs. Keys are read in a fixed order: qr_login_start with nothing
    // fails on env, with env on clientOs, and with both on clientName. autostart may be absent,
    // but a bytes payload is refused even there.
    const std::vector<Case> cases{
        {"set_locale", Json::object(), missing("set_locale", "locale")},
        {"set_locale", Json::array({"en"}), missing("set_locale", "locale")},
        {"set_locale", Json("en"), missing("set_locale", "locale")},
        {"set_locale", Json{{"Locale", "en"}}, missing("set_locale", "locale")},
        {"set_locale", some_bytes, bytes_payload("set_locale", "locale")},
        {"set_keep_logged_in", Json::object(), missing("set_keep_logged_in", "keep")},
        {"set_keep_logged_in", some_bytes, bytes_payload("set_keep_logged_in", "keep")},
        {"switch_current_pet", Json::object(), missing("switch_current_pet", "petId")},
        {"switch_current_pet", some_bytes, bytes_payload("switch_current_pet", "petId")},
        // Asynchronous commands answer the same from their task, first failing key first.
        {"qr_login_start", Json::object(), missing("qr_login_start", "env")},
        {"qr_login_start", Json{{"env", "dev"}}, missing("qr_login_start", "clientOs")},
        {"qr_login_start", Json{{"env", "dev"}, {"clientOs", "linux"}},
         missing("qr_login_start", "clientName")},
        {"qr_login_start", some_bytes, bytes_payload("qr_login_start", "env")},
        {"qr_login_poll", Json(nullptr), missing("qr_login_poll", "env")},
        {"qr_login_cancel", Json::object(), missing("qr_login_cancel", "env")},
        {"get_latest_pet_video", Json{{"env", "dev"}, {"sysType", "pc"}},
         missing("get_latest_pet_video", "petId")},
        {"get_latest_pet_video", Json{{"env", "dev"}, {"petId", 1}},
         missing("get_latest_pet_video", "sysType")},
        {"fetch_pet_video", Json::object(), missing("fetch_pet_video", "url")},
        {"fetch_pet_video", some_bytes, bytes_payload("fetch_pet_video", "url")},
        {"get_pet_behavior_profile", Json{{"env", "dev"}}, missing("get_pet_behavior_profile", "petId")},
        {"apply_settings", some_bytes, bytes_payload("apply_settings", "autostart")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " +
                     (std::holds_alternative<Json>(c.args) ? std::get<Json>(c.args).dump() : "bytes"));
        auto reply = call(c.command, c.args);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_TRUE(desk::events().empty());
    EXPECT_EQ(settings_file(), nullptr);
}

TEST_F(Dispatch, WrongTypesAreArgumentErrorsAndTheBodyDoesNotRun) {
    struct Case {
        std::string command;
        Json args;
        std::string key;
        std::string shows;  // the mismatched value as the cause describes it
    };
    // No value is converted to fit: 1.5 is not cut to 1, "1" is not parsed and 0 is not taken as
    // false. 9223372036854775808 is one above the largest signed 64-bit integer and must not wrap
    // to a negative id.
    const std::vector<Case> cases{
        {"switch_current_pet", {{"petId", 1.5}}, "petId", "1.5"},
        {"switch_current_pet", {{"petId", "1"}}, "petId", "\"1\""},
        {"switch_current_pet", {{"petId", 9223372036854775808ull}}, "petId", "9223372036854775808"},
        {"switch_current_pet", {{"petId", nullptr}}, "petId", "null"},
        {"set_keep_logged_in", {{"keep", "false"}}, "keep", "\"false\""},
        {"set_keep_logged_in", {{"keep", 0}}, "keep", "0"},
        {"set_locale", {{"locale", 5}}, "locale", "5"},
        {"get_latest_pet_video", {{"env", "dev"}, {"petId", 1.5}, {"sysType", "pc"}}, "petId", "1.5"},
        {"apply_settings", {{"autostart", "yes"}}, "autostart", "\"yes\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        velk::testing::capture_log();
        auto reply = call(c.command, c.args);
        const std::string printed = velk::testing::captured_log();
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error(),
                    StartsWith("invalid args `" + c.key + "` for command `" + c.command + "`: invalid "));
        EXPECT_THAT(reply.error(), HasSubstr(c.shows));
        // set_keep_logged_in prints a line when it runs, so silence shows that its body never
        // started.
        EXPECT_EQ(printed, "");
    }
    EXPECT_EQ(settings_file(), nullptr);
    EXPECT_TRUE(desk::events().empty());
    EXPECT_FALSE(desk::desktop().autostart);
}

TEST_F(Dispatch, DeepPageBodiesNeverReachTheCommands) {
    // For a depth of 3 this gives [[[]]].
    const auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string command;
        std::string key;
        std::string expects;  // what the argument's reader names
    };
    for (const auto& c : std::vector<Case>{
             {"apply_settings", "autostart", "a boolean"},
             {"set_locale", "locale", "a string"},
             {"switch_current_pet", "petId", "i64"},
         }) {
        SCOPED_TRACE(c.command);
        // The deepest argument a page body may carry is read and refused as a wrong type.
        auto deepest = velk::platform::bridge::decode_body("application/json",
                                                           R"({")" + c.key + R"(":)" + deep(126) + "}");
        // The object around the 126 arrays makes 127 levels, which still parse.
        ASSERT_TRUE(deepest) << deepest.error();
        auto reply = call(c.command, std::move(*deepest));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "invalid args `" + c.key + "` for command `" + c.command +
                                     "`: invalid type: sequence, expected " + c.expects);
        // Deeper than the reader's limit, the body is refused before any command sees it.
        auto deeper = velk::platform::bridge::decode_body(
            "application/json", R"({")" + c.key + R"(":)" + deep(70'000) + R"(,"other":1})");
        // call is not reached with this body, because a failed decode leaves no arguments to pass.
        ASSERT_FALSE(deeper);
        EXPECT_THAT(deeper.error(), HasSubstr("recursion limit exceeded"));
    }
    EXPECT_EQ(settings_file(), nullptr);
    EXPECT_TRUE(desk::events().empty());
}

TEST_F(Dispatch, CommandsWithoutArgumentsIgnoreWhatComes) {
    // JSON null, an array and raw bytes: these commands have no key to read, so none of the three
    // forms can be an error.
    for (std::variant<Json, Bytes> args :
         {std::variant<Json, Bytes>(Json(nullptr)), {Json::array({1})}, {Bytes{9}}}) {
        auto env = call("get_app_env", args);
        ASSERT_TRUE(env);
        EXPECT_EQ(std::get<Json>(*env), Json(auth::app_env()));
        auto state = call("get_pet_state", args);
        ASSERT_TRUE(state);
        // Compared as text, so the order of the keys counts as well as the values.
        EXPECT_EQ(std::get<Json>(*state).dump(), R"({"pets":[],"currentPetId":null})");
    }
}

TEST_F(Dispatch, AutostartNullOrMissingIsAbsent) {
    // Unlike petId, where null is a wrong type, autostart accepts null and treats it as not given.
    for (const Json& args : {Json::object(), Json{{"autostart", nullptr}}}) {
        SCOPED_TRACE(args.dump());
        // Drops the first round's event, so the single event below belongs to this call.
        desk::clear_records();
        auto reply = call("apply_settings", args);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(std::get<Json>(*reply), Json(nullptr));
        EXPECT_FALSE(settings_file().contains("autostart"));
        // With no value given the desktop is left alone, though the pages are still told.
        EXPECT_EQ(desk::operations(), std::vector<std::string>{});
        EXPECT_EQ(desk::event_names(), std::vector<std::string>{"settings-changed"});
    }
    auto on = call("apply_settings", Json{{"autostart", true}});
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(desk::desktop().autostart);
    EXPECT_EQ(settings_file()["autostart"], true);
}

TEST_F(Dispatch, SetLocaleStoresRebuildsTheTrayAndTellsThePages) {
    struct Case {
        std::string locale;
        std::string quit_text;
    };
    // With a Chinese desktop, the English labels in the first case can come only from the chosen
    // locale. fr is stored as given, but its tray falls back to Chinese.
    desk::desktop().languages = {"zh-CN"};
    for (const auto& c : std::vector<Case>{{"en", tray::english_tray_labels().quit},
                                           {"fr", tray::chinese_tray_labels().quit},
                                           {"zh", tray::chinese_tray_labels().quit}}) {
        SCOPED_TRACE(c.locale);
        desk::clear_records();
        auto reply = call("set_locale", Json{{"locale", c.locale}});
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(std::get<Json>(*reply), Json(nullptr));
        EXPECT_EQ(settings_file()["locale"], c.locale);
        const auto ops = desk::operations();
        EXPECT_THAT(ops, ::testing::Contains("tray.set_menu"));
        const auto events = desk::events();
        ASSERT_EQ(desk::event_names(), std::vector<std::string>{"settings-changed"});
        EXPECT_EQ(events[0].payload, Json(nullptr));
        // Rebuilt before the event went out, on the calling (main) thread.
        EXPECT_EQ(events[0].after_operations, ops.size());
        const auto menu = desk::desktop().trays[std::string(tray::tray_id)].spec.menu;
        // Quit is the last item, and its text shows the language of the rebuilt menu.
        EXPECT_EQ(menu.items.back().text, c.quit_text);
    }
}

TEST_F(Dispatch, KeepLoggedInIsStoredAndPrintedWithoutAnEvent) {
    auto initially = call("get_keep_logged_in", Json::object());
    ASSERT_TRUE(initially);
    EXPECT_EQ(std::get<Json>(*initially), Json(true));

    // false comes first because true is the default, and a lost write of true would go unseen.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        desk::clear_records();
        velk::testing::capture_log();
        auto reply = call("set_keep_logged_in", Json{{"keep", keep}});
        const std::string printed = velk::testing::captured_log();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(std::get<Json>(*reply), Json(nullptr));
        EXPECT_EQ(printed, std::string("[auth] 保持登录状态 = ") + (keep ? "true" : "false") + "\n");
        EXPECT_EQ(settings_file()["keepLoggedIn"], keep);
        EXPECT_TRUE(desk::events().empty());
        EXPECT_TRUE(desk::operations().empty());
        auto read = call("get_keep_logged_in", Json::object());
        EXPECT_EQ(std::get<Json>(*read), Json(keep));
    }
    (*desk::app().settings_store("settings.json"))->set("keepLoggedIn", "no");
    // Written past the command, which refuses a string. A stored value that is not a boolean reads
    // as the default true, not as an error.
    EXPECT_EQ(std::get<Json>(*call("get_keep_logged_in", Json::object())), Json(true));
}

TEST_F(Dispatch, QuitAppEndsWithExitCodeZero) {
    auto reply = call("quit_app", Json::object());
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<Json>(*reply), Json(nullptr));
    // The test desktop records the code and the process goes on, so the reply can be checked as
    // well.
    EXPECT_EQ(desk::desktop().exit_code, 0);
}

TEST_F(Dispatch, SyncCommandsAnswerBeforeTheHandlerReturns) {
    for (const std::string name : {"get_login_state", "get_pet_state", "ws_status", "ws_current_pet",
                                   "get_app_env", "get_keep_logged_in"}) {
        SCOPED_TRACE(name);
        // Empty means no answer yet, which a Result alone could not tell from a failed command.
        std::optional<velk::Result<InvokeReply>> answer;
        // Calls the dispatcher directly and runs no main-thread work before the check, so an
        // answer posted for later would leave this empty.
        ASSERT_TRUE(app::invoke_dispatch(desk::app(), {name, Json::object(), "pet"},
                                         [&](velk::Result<InvokeReply> r) { answer = std::move(r); }));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(*answer);
    }
    auto login = call("get_login_state", Json::object());
    EXPECT_EQ(std::get<Json>(*login).dump(),
              R"({"loggedIn":false,"userId":null,"nickName":"","img":"","petId":null})");
}

TEST_F(Dispatch, SeveralClipFetchesAnswerIndependently) {
    pet_service::Server service;
    // The two bodies differ in length and letter, so an answer given to the wrong request cannot
    // match.
    const std::string slow_bytes(40000, 's');
    const std::string fast_bytes(3000, 'f');
    service.serve_file("/clips/fast.mp4", fast_bytes);
    service.script("GET", "/clips/slow.mp4",
                   {.status = 200, .body = slow_bytes, .delay = std::chrono::milliseconds(1500)});

    // Replies may arrive on another thread, so the mutex guards the list, which keeps them in
    // order of arrival.
    struct Answer {
        std::mutex mutex;
        std::vector<std::pair<std::string, velk::Result<InvokeReply>>> order;
    };
    // Shared with the reply functions, so a reply that comes after the deadline still has a live
    // list to write to.
    auto answers = std::make_shared<Answer>();
    auto start = [&](const std::string& name, const std::string& path) {
        // A failure here leaves only the lambda; the count of three below then ends the test.
        ASSERT_TRUE(app::invoke_dispatch(desk::app(),
                                         {"fetch_pet_video", Json{{"url", service.url(path)}}, "pet"},
                                         [answers, name](velk::Result<InvokeReply> r) {
                                             std::lock_guard lock(answers->mutex);
                                             answers->order.emplace_back(name, std::move(r));
                                         }));
    };
    start("slow", "/clips/slow.mp4");
    start("fast", "/clips/fast.mp4");
    // Nothing is served at this path, so it must give an error without disturbing the other two.
    start("missing", "/clips/none.mp4");
    // The handler returned at once for all three; the fast ones do not wait for the slow one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        {
            // The lock is released before the pump below: a reply delivered there takes the same
            // mutex on this thread and would block forever.
            std::lock_guard lock(answers->mutex);
            // The deadline turns a lost reply into a failed count instead of an endless loop.
            if (answers->order.size() == 3 || std::chrono::steady_clock::now() > deadline) break;
        }
        desk::pump_main(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(answers->mutex);
    ASSERT_EQ(answers->order.size(), 3u);
    // Started first but held back 1500 ms, so it must finish last; fetches run one after another
    // would put it first.
    EXPECT_EQ(answers->order.back().first, "slow");
    for (auto& [name, reply] : answers->order) {
        SCOPED_TRACE(name);
        if (name == "missing") {
            EXPECT_FALSE(reply);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        const auto& bytes = std::get<Bytes>(*reply);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), name == "slow" ? slow_bytes : fast_bytes);
    }
}

}  // namespace

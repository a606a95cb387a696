/*
 * Checks the parts of the channel that need no connection: encoding and building the socket URL,
 * choosing the client name, and turning a push text into a decision. The tests are mostly tables
 * of inputs and expected results, with the odd inputs spelled out because they fix the rules. The
 * process environment is shared state, so the client name test changes it within a scope that
 * restores it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/env.hpp"
#include "platform/text.hpp"
#include "support/process.hpp"
#include "ws/connection.hpp"

namespace {

namespace ws = velk::ws;
namespace text = velk::text;
namespace json = velk::json;
using Kind = ws::PushDecision::Kind;

// Sets or unsets environment variables for one scope and puts the old values back.
class EnvScope {
  public:
    // A null value unsets the variable, while "" sets it to an empty text; the client name test
    // relies on the difference.
    EnvScope(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            // The old value is copied into a string before the variable changes, because the
            // pointer from getenv may not survive setenv or unsetenv. An empty optional records
            // that the variable was not set.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) {
                setenv(name, value, 1);
            } else {
                unsetenv(name);
            }
        }
    }
    // Runs on an early return from a failed assertion too, so later tests find the environment as
    // it was.
    ~EnvScope() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PercentEncode, KeepsUnreservedBytesAndEncodesEveryOther) {
    struct Case {
        std::string_view text, encoded;
    };
    // A space becomes %20 and not a plus. Encoding works on bytes, so the one Chinese character,
    // three bytes in UTF-8, gives three escapes.
    for (const auto& c : std::vector<Case>{
             {"AZaz09-._~", "AZaz09-._~"},
             {"a/b+c=d e", "a%2Fb%2Bc%3Dd%20e"},
             {"宠", "%E5%AE%A0"},
             {"%?&#", "%25%3F%26%23"},
             {"", ""},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text::percent_encode(c.text), c.encoded);
    }
}

TEST(SocketUrl, PicksTheBaseByEnvironmentName) {
    // The dev address is process state that can be replaced, so it is reset before the default is
    // checked.
    velk::process::reset_for_testing();
    const std::string prod = velk::auth::ws_base_for_env("prod");
    const std::string test = velk::auth::ws_base_for_env("test");
    EXPECT_EQ(velk::auth::ws_base_for_env("dev"), "ws://127.0.0.1:48182");
    EXPECT_TRUE(prod.starts_with("wss://"));
    EXPECT_TRUE(test.starts_with("wss://"));
    EXPECT_NE(prod, test);
    struct Case {
        std::string_view env;
        std::string base;
    };
    // The name has to match exactly: "Dev", an unknown name and an empty one all lead to the
    // production address.
    for (const auto& c : std::vector<Case>{{"dev", "ws://127.0.0.1:48182"},
                                           {"test", test},
                                           {"prod", prod},
                                           {"", prod},
                                           {"Dev", prod},
                                           {"staging", prod}}) {
        SCOPED_TRACE(c.env);
        // The negative pet id keeps its sign, and both the token and the client name are
        // percent-encoded.
        EXPECT_EQ(ws::ws_socket_url(c.env, "t/k+n= x", -12, "my pc"),
                  c.base + "/ws/t%2Fk%2Bn%3D%20x?petId=-12&client=pc&clientId=my%20pc");
    }
}

TEST(ClientName, TakesComputerNameThenHostNameThenDesktop) {
    struct Case {
        const char* computer;
        const char* host;
        std::string name;
    };
    // An empty COMPUTERNAME still counts as set and gives an empty name, so HOSTNAME is not
    // consulted. An unset or invalid one passes the choice on.
    for (const auto& c : std::vector<Case>{
             {"DESK-1", "box", "DESK-1"},
             {"", "box", ""},
             {nullptr, "box.local", "box.local"},
             {nullptr, nullptr, "desktop"},
             {"\xff\xfe", "box", "box"},  // not valid UTF-8: skipped
         }) {
        SCOPED_TRACE(c.name);
        EnvScope scope{{"COMPUTERNAME", c.computer}, {"HOSTNAME", c.host}};
        EXPECT_EQ(ws::ws_client_name(), c.name);
    }
    EnvScope empty{{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}};
    // An empty name leaves the clientId parameter in the URL with no value.
    EXPECT_TRUE(ws::ws_socket_url("dev", "t", 1, ws::ws_client_name()).ends_with("&clientId="));
}

TEST(ReadPush, TellsKicksIgnoredMessagesAndUnparsableTextApart) {
    struct Case {
        std::string_view text;
        Kind kind;
        std::string msg, reason;
    };
    // A kick whose msg or reason is missing or not a string falls back to the default message and
    // "-". Another type given as text means ignore, even with a video URL in the data. An array or
    // null is valid JSON and is ignored, not unparsable. The kick object is 17 bytes long, so the
    // explicit lengths 18 and 22 take in the NUL and then "junk"; without them the view would stop
    // at the NUL.
    for (const auto& c : std::vector<Case>{
             {R"({"type":"kicked","msg":"换设备了","reason":"dup"})", Kind::Kick, "换设备了", "dup"},
             {R"({"type":"kicked"})", Kind::Kick, "已在另一台电脑登录", "-"},
             {R"({"type":"kicked","msg":5,"reason":null})", Kind::Kick, "已在另一台电脑登录", "-"},
             {R"({"type":"connected"})", Kind::Ignore, "", ""},
             {R"({"type":"pong","data":{"generatedVideoUrl":"u"}})", Kind::Ignore, "", ""},
             {"not json", Kind::Unparsable, "", ""},
             {"", Kind::Unparsable, "", ""},
             {"[1,2]", Kind::Ignore, "", ""},
             {"null", Kind::Ignore, "", ""},
             // a NUL is no end of the text: what follows it is trailing junk
             {std::string_view("{\"type\":\"kicked\"}\0junk", 22), Kind::Unparsable, "", ""},
             {std::string_view("{\"type\":\"kicked\"}\0", 18), Kind::Unparsable, "", ""},
         }) {
        SCOPED_TRACE(c.text);
        auto decision = ws::read_push(c.text, 7);
        EXPECT_EQ(decision.kind, c.kind);
        // The message and the reason have a meaning for kicks alone, so the other rows leave them
        // empty.
        if (c.kind == Kind::Kick) {
            EXPECT_EQ(decision.kick_msg, c.msg);
            EXPECT_EQ(decision.kick_reason, c.reason);
        }
    }
}

TEST(ReadPush, BuildsTheVideoPayloadFromEachPushShape) {
    struct Case {
        std::string_view note;
        std::string text;
        Kind kind;
        std::string payload;  // the event's JSON when kind is Video
    };
    // Playlist URLs are trimmed, but generatedVideoUrl keeps its spaces. The spelling playList is
    // read when playlist is absent; a null playlist counts as present. Entries that are blank, not
    // objects or without a text URL are skipped, and a loop other than true becomes false. A pet
    // id that is no whole 64-bit number, such as "8.0" or 9223372036854775808 (one above the
    // maximum), reads as none, so the push goes to pet 7. A push for pet 8 without a URL is
    // ignored, not dropped.
    for (
        const auto& c : std::vector<Case>{
            {"generated url only", R"({"data":{"generatedVideoUrl":" http://h/a.mp4 "}})", Kind::Video,
             R"({"petId":7,"url":" http://h/a.mp4 "})"},
            {"type is a number", R"({"type":1,"data":{"generatedVideoUrl":"u1"}})", Kind::Video,
             R"({"petId":7,"url":"u1"})"},
            {"playlist wins, trimmed, loop kept",
             R"({"data":{"generatedVideoUrl":"g","action":"sit","playlist":[{"url":"\u3000 p1\t","loop":true},{"url":"p2","loop":"yes"}]}})",
             Kind::Video,
             R"({"petId":7,"url":"p1","action":"sit","playlist":[{"url":"p1","loop":true},{"url":"p2","loop":false}]})"},
            {"playList when playlist is missing", R"({"data":{"playList":[{"url":"q"}]}})", Kind::Video,
             R"({"petId":7,"url":"q","playlist":[{"url":"q","loop":false}]})"},
            {"playlist null hides playList",
             R"({"data":{"playlist":null,"playList":[{"url":"q"}],"generatedVideoUrl":"g"}})", Kind::Video,
             R"({"petId":7,"url":"g"})"},
            {"blank entries fall back",
             R"({"data":{"playlist":[{"url":"  "},{"url":"\u00a0"},7,{"loop":true},{"url":1}],"generatedVideoUrl":"g"}})",
             Kind::Video, R"({"petId":7,"url":"g"})"},
            {"empty action kept", R"({"data":{"generatedVideoUrl":"g","action":""}})", Kind::Video,
             R"({"petId":7,"url":"g","action":""})"},
            {"action not a string", R"({"data":{"generatedVideoUrl":"g","action":3}})", Kind::Video,
             R"({"petId":7,"url":"g"})"},
            {"pet id as digits", R"({"data":{"petId":"7","generatedVideoUrl":"g"}})", Kind::Video,
             R"({"petId":7,"url":"g"})"},
            {"pet id with plus", R"({"data":{"petId":"+7","generatedVideoUrl":"g"}})", Kind::Video,
             R"({"petId":7,"url":"g"})"},
            {"pet id with space reads as none", R"({"data":{"petId":" 8","generatedVideoUrl":"g"}})",
             Kind::Video, R"({"petId":7,"url":"g"})"},
            {"pet id with point reads as none", R"({"data":{"petId":"8.0","generatedVideoUrl":"g"}})",
             Kind::Video, R"({"petId":7,"url":"g"})"},
            {"pet id sign only", R"({"data":{"petId":"-","generatedVideoUrl":"g"}})", Kind::Video,
             R"({"petId":7,"url":"g"})"},
            {"pet id fraction", R"({"data":{"petId":8.5,"generatedVideoUrl":"g"}})", Kind::Video,
             R"({"petId":7,"url":"g"})"},
            {"pet id too large", R"({"data":{"petId":9223372036854775808,"generatedVideoUrl":"g"}})",
             Kind::Video, R"({"petId":7,"url":"g"})"},
            {"pet id string too large", R"({"data":{"petId":"9223372036854775808","generatedVideoUrl":"g"}})",
             Kind::Video, R"({"petId":7,"url":"g"})"},
            {"another pet", R"({"data":{"petId":8,"generatedVideoUrl":"g"}})", Kind::Dropped, ""},
            {"another pet as text", R"({"data":{"petId":"-8","generatedVideoUrl":"g"}})", Kind::Dropped, ""},
            {"no url at all", R"({"data":{"petId":8}})", Kind::Ignore, ""},
            {"data not an object", R"({"data":[1]})", Kind::Ignore, ""},
            {"no data", R"({"x":1})", Kind::Ignore, ""},
        }) {
        SCOPED_TRACE(c.note);
        auto decision = ws::read_push(c.text, 7);
        // Stops at a wrong kind, since the video is meaningful for the Video kind alone.
        ASSERT_EQ(decision.kind, c.kind);
        if (c.kind == Kind::Video) {
            EXPECT_EQ(ws::ws_video_json(decision.video), c.payload);
        }
    }
    // A dropped push still reports the pet it was for, here read from text with its sign, so that
    // the log can name it.
    EXPECT_EQ(ws::read_push(R"({"data":{"petId":"-8","generatedVideoUrl":"g"}})", 7).pushed_pet, -8);
}

TEST(TrimUnicodeSpace, TrimsEveryKindOfWhiteSpaceFromBothEnds) {
    // The outer characters are an ideographic space, a line separator, a no-break space and a
    // mathematical space; the plain space between a and b stays.
    EXPECT_EQ(text::trim_unicode_space("\u3000\u2028 a b\u00a0\u205f"), "a b");
    EXPECT_EQ(text::trim_unicode_space("\u200b"), "\u200b");  // zero width space is not white space
    // A text of nothing but white space ends up empty, which is how a blank playlist URL can be
    // recognised.
    EXPECT_EQ(text::trim_unicode_space(" \t\n "), "");
}

}  // namespace

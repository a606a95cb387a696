/*
 * Checks the text and byte rules of the bridge between a web page and native commands. A call
 * passes an origin check, gets its command name from the path and its arguments from the body, and
 * its reply is encoded as a status, a content type and bytes. In the other direction, scripts
 * carry a window label and events into the page. The functions are called directly with strings,
 * so no web view is needed.
 */
#include "platform/page_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace bridge = velk::platform::bridge;
using velk::Json;
using velk::platform::Bytes;
using velk::platform::InvokeReply;

// The outer in_place builds the success value, and the inner tag names the variant's alternative,
// so no conversion has to choose between Json and Bytes.
velk::Result<InvokeReply> json_reply(Json value) {
    return velk::Result<InvokeReply>(std::in_place, std::in_place_type<Json>, std::move(value));
}
velk::Result<InvokeReply> bytes_reply(Bytes value) {
    return velk::Result<InvokeReply>(std::in_place, std::in_place_type<Bytes>, std::move(value));
}

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(PageOrigin, OnlyTheOwnOriginMayCall) {
    struct Case {
        const char* request;
        const char* page;
        std::optional<std::string> origin_header;
        bool allowed;
        const char* note;
    };
    const Case cases[] = {
        {"velk://localhost/ipc/echo", "velk://localhost/index.html", std::nullopt, true, "no Origin header"},
        {"velk://localhost/ipc/echo", "velk://localhost/", std::string("velk://localhost"), true,
         "Origin header"},
        {"VELK://LocalHost/ipc/echo", "velk://localhost/index.html", std::nullopt, true,
         "scheme and host case"},
        {"velk://otherhost/ipc/echo", "velk://localhost/index.html", std::nullopt, false, "another host"},
        {"velk://localhost:8080/ipc/echo", "velk://localhost/index.html", std::nullopt, false, "a port"},
        {"velk://localhost@evil/ipc/echo", "velk://localhost/index.html", std::nullopt, false,
         "user information"},
        {"velk://localhost/ipc/echo", "https://example.org/", std::nullopt, false, "page from the web"},
        {"velk://localhost/ipc/echo", "file:///home/user/page.html", std::nullopt, false, "page from a file"},
        {"velk://localhost/ipc/echo", "", std::nullopt, false, "a view without a page"},
        {"velk://localhost/ipc/echo", "velk://localhost/", std::string("null"), false, "opaque Origin"},
        {"velk://localhost/ipc/echo", "velk://localhost/", std::string("https://example.org"), false,
         "foreign Origin header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        std::optional<std::string_view> header;
        // The view borrows the string in the case table, which outlives the call. An absent header
        // must stay nullopt and not become an empty view.
        if (c.origin_header) header = *c.origin_header;
        EXPECT_EQ(bridge::check_own_origin(c.request, c.page, header).has_value(), c.allowed);
    }
}

TEST(PageOrigin, NavigationStaysOnTheOwnOrigin) {
    struct Case {
        const char* uri;
        bool allowed;
    };
    const Case cases[] = {
        {"velk://localhost/index.html", true},  {"velk://localhost/", true},    {"velk://localhost", true},
        {"https://example.org/", false},        {"file:///etc/passwd", false},  {"about:blank", false},
        {"velk://otherhost/index.html", false}, {"javascript:alert(1)", false}, {"data:text/html,hi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(bridge::navigation_allowed(c.uri), c.allowed);
    }
}

// The name is what follows /ipc/, percent-decoded as bytes: %3A gives a colon, %7C a bar, and
// %E4%BD%A0 the three bytes of one UTF-8 character. An empty name, a non-hex digit as in %G1, or
// an escape cut short as in %4 gives no name at all rather than a partly decoded one.
TEST(IpcRequest, TakesTheCommandNameFromThePath) {
    struct Case {
        const char* path;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"/ipc/echo", "echo"},
        {"/ipc/plugin%3Awindow%7Cshow", "plugin:window|show"},
        {"/ipc/plugin:store|get", "plugin:store|get"},
        {"/ipc/%E4%BD%A0", "\xE4\xBD\xA0"},
        {"/ipc/a%20b", "a b"},
        {"/ipc/", std::nullopt},
        {"/ipc/bad%G1", std::nullopt},
        {"/ipc/cut%4", std::nullopt},
        {"/ipc/cut%", std::nullopt},
        {"/index.html", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto name = bridge::command_from_path(c.path);
        // Both sides must agree on presence first, or the dereference below could hit an empty
        // result.
        ASSERT_EQ(name.has_value(), c.name.has_value());
        if (c.name) {
            EXPECT_EQ(*name, *c.name);
        }
    }
}

TEST(IpcRequest, ReadsTheBodyByItsType) {
    // No type together with no body means a call without arguments, which reads as JSON null.
    auto none = bridge::decode_body("", "");
    ASSERT_TRUE(none);
    EXPECT_EQ(std::get<Json>(*none), Json(nullptr));

    auto json = bridge::decode_body("application/json", R"({"label":"pet","n":1.5})");
    ASSERT_TRUE(json);
    EXPECT_EQ(std::get<Json>(*json), Json::parse(R"({"label":"pet","n":1.5})"));

    // The media type is matched without regard to case, and its parameters are ignored.
    auto with_charset = bridge::decode_body("Application/JSON; charset=UTF-8", "[1,2]");
    ASSERT_TRUE(with_charset);
    EXPECT_EQ(std::get<Json>(*with_charset), Json::parse("[1,2]"));

    // The length is given explicitly because the first byte is NUL, which would otherwise end the
    // string at once.
    const std::string raw("\x00\x01\xff{", 4);
    auto bytes = bridge::decode_body("application/octet-stream", raw);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<Bytes>(*bytes), Bytes({0x00, 0x01, 0xff, '{'}));

    // Unlike a missing type, an empty binary body stays Bytes and does not turn into null.
    auto empty_bytes = bridge::decode_body("application/octet-stream", "");
    ASSERT_TRUE(empty_bytes);
    EXPECT_TRUE(std::get<Bytes>(*empty_bytes).empty());

    EXPECT_FALSE(bridge::decode_body("application/json", "{not json"));
    // The body would parse as JSON, so the refusal comes from the type alone.
    EXPECT_FALSE(bridge::decode_body("image/png", "{}"));
}

// Nesting may reach 127 levels, counting the outer object: 126 arrays plus the object pass, 127
// plus the object do not. The 70,000 level body must end in the same plain error instead of
// exhausting the stack. In the last row the first object fills columns 1 to 15, so the NUL at
// column 16 is the first trailing character. The explicit length 23 keeps that NUL and the second
// object in the string.
TEST(IpcRequest, RefusesBodiesThatAreNotOneJsonText) {
    const auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string body;
        std::string expected;  // the arguments as JSON, or the failure
    };
    for (const auto& c : std::vector<Case>{
             {R"({"value":)" + deep(126) + "}", R"({"value":)" + deep(126) + "}"},
             {R"({"value":)" + deep(127) + "}", "error: request body is not JSON: recursion limit exceeded"},
             {R"({"key":"k","value":)" + deep(70'000) + "}",
              "error: request body is not JSON: recursion limit exceeded"},
             {std::string("{\"locale\":\"en\"}\0{\"x\":1}", 23),
              "error: request body is not JSON: trailing characters at line 1 column 16"},
         }) {
        // Keeps the trace short, since the deepest body holds 140,000 brackets.
        SCOPED_TRACE(c.body.substr(0, 40));
        auto args = bridge::decode_body("application/json", c.body);
        EXPECT_EQ(args ? std::get<Json>(*args).dump() : "error: " + args.error(), c.expected);
    }
}

TEST(IpcAnswer, WritesJsonBytesAndErrors) {
    // Key b comes before a in the expected text, so members keep their given order and are not
    // sorted.
    auto json = bridge::encode_answer(json_reply(Json::parse(R"({"b":[1,"你好"],"a":null})")));
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.content_type, "application/json");
    EXPECT_EQ(text_of(json.body), R"({"b":[1,"你好"],"a":null})");

    auto null = bridge::encode_answer(json_reply(nullptr));
    EXPECT_EQ(null.status, 200);
    EXPECT_EQ(text_of(null.body), "null");

    Bytes big(2 * 1024 * 1024);
    // A period of 253 does not line up with power-of-two block sizes, so a shifted or repeated
    // block would show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 253);
    auto bytes = bridge::encode_answer(bytes_reply(big));
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.content_type, "application/octet-stream");
    EXPECT_EQ(bytes.body, big);

    // The failure text becomes the body unchanged, as plain text and not as a JSON string.
    auto error = bridge::encode_answer(velk::fail("invalid args `url` for command `fetch_pet_video`: 缺少"));
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(text_of(error.body), "invalid args `url` for command `fetch_pet_video`: 缺少");

    // The name is repeated exactly, with its capital and its trailing space, hence the two spaces
    // before "not".
    EXPECT_EQ(bridge::not_found_text("Echo "), "Command Echo  not found");
}

TEST(PageScripts, InjectTheLabelAndDispatchEvents) {
    // The label is written as a JSON string, so quotes and backslashes in it are escaped and
    // cannot end the script's literal early.
    EXPECT_EQ(bridge::label_script("pet"), R"(window.__VELK_WINDOW_LABEL__ = "pet";)");
    EXPECT_EQ(bridge::label_script(R"(a"b\c)"), R"(window.__VELK_WINDOW_LABEL__ = "a\"b\\c";)");

    // The guard before the call makes the script do nothing in a page where __VELK_IPC__ is not
    // defined. A null payload is still passed as an explicit argument.
    EXPECT_EQ(bridge::dispatch_script("settings-changed", nullptr),
              R"(window.__VELK_IPC__ && window.__VELK_IPC__.dispatch("settings-changed", null);)");
    EXPECT_EQ(
        bridge::dispatch_script("pet-ws-video", Json::parse(R"({"petId":7,"url":"https://h/c.mp4"})")),
        R"(window.__VELK_IPC__ && window.__VELK_IPC__.dispatch("pet-ws-video", {"petId":7,"url":"https://h/c.mp4"});)");
    EXPECT_EQ(bridge::dispatch_script(bridge::focus_event, true),
              R"(window.__VELK_IPC__ && window.__VELK_IPC__.dispatch("velk://focus", true);)");
    // A text that would end a script element or a string stays inside its JSON string.
    EXPECT_EQ(bridge::dispatch_script("e", Json("\");</script>\n")),
              R"(window.__VELK_IPC__ && window.__VELK_IPC__.dispatch("e", "\");</script>\n");)");
}

TEST(PageScripts, InvalidUtf8IsReplacedNotThrown) {
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xff escape. The expected text below is split for the same reason; there the bad byte has
    // become U+FFFD, the bytes EF BF BD.
    const std::string broken =
        "a\xff"
        "b";
    EXPECT_NO_THROW({
        auto script = bridge::dispatch_script("e", Json(broken));
        EXPECT_THAT(script, ::testing::HasSubstr("\"a\xEF\xBF\xBD"
                                                 "b\""));
    });
}

}  // namespace

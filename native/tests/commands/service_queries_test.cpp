/*
 * Runs the latest-clip, behavior-profile and update-check queries against a local scripted HTTP
 * server and checks both what they return and what they send. The fixture starts the program and
 * points its service address at that server; a test then scripts a reply, blocks on the query and
 * compares the JSON or the error text. Requests recorded by the server show the target, headers
 * and body. The profile query also needs a saved credential, so its tests store one first. A last
 * test covers trimming of Unicode white space by itself.
 */
#include "commands/service_queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "pet_service/server.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"

namespace {

namespace auth = velk::auth;
namespace commands = velk::commands;
namespace text = velk::text;
namespace runtime = velk::runtime;
using ::testing::StartsWith;
using velk::Json;

// These are paths without a query string. The server finds recorded requests by path alone, while
// the recorded target also contains the part from "?" on.
constexpr std::string_view clip_path = "/pet-api/lot/getPetLatestPosture/V2";
constexpr std::string_view profile_path = "/pet-api/pet/behavior/profile";
constexpr std::string_view update_path = "/pet-api/sysAppVersion/desktop/checkUpdate";

// A text ending in ": " is the beginning of the expected failure; any other the whole of it.
void expect_failure(const velk::Result<Json>& reply, const std::string& error) {
    ASSERT_FALSE(reply) << reply->dump();
    // The open form is used where a detail follows the fixed phrase, such as a parser's message,
    // so that the test does not depend on its wording.
    if (error.ends_with(": ")) {
        EXPECT_THAT(reply.error(), StartsWith(error));
    } else {
        EXPECT_EQ(reply.error(), error);
    }
}

// Owns the server for one test. The query helpers are static so that the captureless lambdas in
// the case tables can call them.
class ServiceQueries : public ::testing::Test {
  protected:
    void SetUp() override {
        velk::testing::start_program();
        // Comes after start_program, so the running program is the one whose service address is
        // changed to the fixture's server.
        velk::testing::use_dev_service(api_.base_url(), "");
    }
    void TearDown() override { velk::testing::end_program(); }
    // Scripts the reply for one method and path. The loops call it directly before each query, so
    // every case is answered with its own body.
    void answer(std::string_view method, std::string_view path, std::string body, int status = 200) {
        api_.script(std::string(method), std::string(path), {.status = status, .body = std::move(body)});
    }
    // block_on runs the query to its end on the spot, which lets the tests read its result, the
    // log and the recorded requests without further waiting.
    static velk::Result<Json> latest(std::int64_t pet = 7) {
        return runtime::block_on(commands::get_latest_pet_video("dev", pet, "android"));
    }
    static velk::Result<Json> profile(std::int64_t pet = 7) {
        return runtime::block_on(commands::get_pet_behavior_profile("dev", pet));
    }
    static velk::Result<Json> update() { return runtime::block_on(commands::check_update()); }

    pet_service::Server api_;
};

TEST_F(ServiceQueries, FirstClipAsksWithoutCredentialAndTrimsTheUrl) {
    // A credential is stored although this query does not need one; only then does the missing
    // header at the end prove that it is not sent.
    ASSERT_TRUE(auth::save_credential({"x-tok", "secret", 1, "", "", 7}));
    struct Case {
        std::string body;
        std::string url;
    };
    for (const auto& c : std::initializer_list<Case>{
             {R"({"code":0,"msg":"ok","data":{"generatedVideoUrl":"  http://c/a.mp4\n"}})", "http://c/a.mp4"},
             {R"({"code":0,"msg":"ok","data":{"generatedVideoUrl":" \t\u3000 "}})", ""},
             {R"({"code":0,"msg":"ok","data":{"generatedVideoUrl":"\u00a0http://c/b.mp4\u2003"},"x":{}})",
              "http://c/b.mp4"},
             {R"({"code":0,"msg":"ok","data":null})", ""},
             {R"({"code":0,"msg":"ok"})", ""},
             {R"({"code":0,"msg":"ok","data":{}})", ""},
             {R"([0,"ok",["http://c/c.mp4"]])", "http://c/c.mp4"},
         }) {
        SCOPED_TRACE(c.body);
        answer("GET", clip_path, c.body);
        velk::testing::capture_log();
        auto reply = latest();
        // A reply with code 0 but no address is an ordinary answer, so nothing is logged for it.
        EXPECT_EQ(velk::testing::captured_log(), "");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, Json(c.url));
    }
    const auto sent = api_.requests_to(clip_path);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].target, std::string(clip_path) + "?petId=7&sysType=android");
    EXPECT_FALSE(sent[0].header("x-tok"));
}

TEST_F(ServiceQueries, FirstClipServiceCodeIsAnEmptySuccessWithALine) {
    // The body carries an address on purpose: with a code other than 0 it must be ignored, and the
    // caller gets an empty text instead of an error.
    answer("GET", clip_path,
           R"({"code":500,"msg":"没有画面","data":{"generatedVideoUrl":"http://c/a.mp4"}})");
    velk::testing::capture_log();
    auto reply = latest(-3);
    EXPECT_EQ(velk::testing::captured_log(), "[video] petId=-3 暂无可用画面：code=500 msg=没有画面\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Json(""));
}

TEST_F(ServiceQueries, FirstClipFailuresByStage) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // The HTTP status is judged before the body, so the 404 fails even with a good body. The rest
    // break the strict reading: msg missing or null, a repeated key, wrong types, text after the
    // end. An object may leave out data, but an array of two elements is too short.
    for (const auto& c : std::initializer_list<Case>{
             {404, R"({"code":0,"msg":"ok"})", "HTTP request failed: 404 Not Found"},
             {200, R"({"code":0})", "parse response json failed: "},
             {200, R"({"code":0,"msg":null})", "parse response json failed: "},
             {200, R"({"code":0,"code":0,"msg":""})", "parse response json failed: "},
             {200, R"({"code":0,"msg":"","data":"x"})", "parse response json failed: "},
             {200, R"({"code":0,"msg":"","data":{"generatedVideoUrl":5}})", "parse response json failed: "},
             {200, R"([0,"ok"])", "parse response json failed: "},
             {200, R"({"code":0,"msg":""} x)", "parse response json failed: "},
         }) {
        SCOPED_TRACE(c.body);
        answer("GET", clip_path, c.body, c.status);
        expect_failure(latest(), c.error);
    }
}

TEST_F(ServiceQueries, ProfileNeedsASignInAndSendsTheCredentialHeader) {
    expect_failure(profile(), "未登录");
    // The refusal comes before any network use; the server has seen no request at all.
    EXPECT_EQ(api_.request_count(), 0u);

    // The first two values become the header's name and its content, as the check on the sent
    // request below shows.
    ASSERT_TRUE(auth::save_credential({"x-tok", "secret", 1, "", "", 7}));
    const std::string data =
        R"({"clips":[{"url":"http://c/a.mp4","clipKey":"walk"}],"rules":{"enabled":false,"cooldownMs":1.5}})";
    answer("GET", profile_path, R"({"code":0,"msg":"ok","data":)" + data + "}");
    auto reply = profile(9);
    ASSERT_TRUE(reply) << reply.error();
    // The data is handed on as it came, including the fraction in cooldownMs, without being fitted
    // to a fixed set of fields.
    EXPECT_EQ(*reply, Json::parse(data));
    const auto sent = api_.requests_to(profile_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, std::string(profile_path) + "?petId=9");
    EXPECT_EQ(sent[0].header("x-tok"), "secret");
}

TEST_F(ServiceQueries, ProfileCodeRuleOverTheSigned64BitRange) {
    ASSERT_TRUE(auth::save_credential({"x-tok", "secret", 1, "", "", 7}));
    struct Case {
        std::string body;
        std::optional<std::string> line;  // none: the data is the answer
        Json answer;
    };
    // Only an integer within the signed 64-bit range counts as a code; anything else becomes -1.
    // So 9223372036854775808, one above the maximum, gives -1, while -9223372036854775808 is kept.
    // A msg that is absent or not a text is replaced by a fixed phrase. Unlike the clip query,
    // this one accepts a repeated key, and the last value wins.
    for (const auto& c : std::initializer_list<Case>{
             {R"({"code":0,"data":[1,"two"]})", std::nullopt, Json::parse(R"([1,"two"])")},
             {R"({"code":0,"data":12})", std::nullopt, Json(12)},
             {R"({"code":0,"data":null})", std::nullopt, Json(nullptr)},
             {R"({"code":0})", std::nullopt, Json(nullptr)},
             {R"({"code":0,"data":{"a":1,"a":2}})", std::nullopt, Json::parse(R"({"a":2})")},
             {R"({"code":"0","msg":"m","data":{}})", "code=-1 msg=m", Json(nullptr)},
             {R"({"code":0.0,"data":{}})", "code=-1 msg=未知错误", Json(nullptr)},
             {R"({"code":true,"data":{}})", "code=-1 msg=未知错误", Json(nullptr)},
             {R"({"code":9223372036854775808,"data":{}})", "code=-1 msg=未知错误", Json(nullptr)},
             {R"({"code":-9223372036854775808,"msg":"low"})", "code=-9223372036854775808 msg=low",
              Json(nullptr)},
             {R"({"code":1,"msg":5})", "code=1 msg=未知错误", Json(nullptr)},
             {R"([0,"ok",{}])", "code=-1 msg=未知错误", Json(nullptr)},
             {R"("text")", "code=-1 msg=未知错误", Json(nullptr)},
         }) {
        SCOPED_TRACE(c.body);
        answer("GET", profile_path, c.body);
        velk::testing::capture_log();
        auto reply = profile(4);
        const auto printed = velk::testing::captured_log();
        // Even a refused code is a success with null as its value; the log line is the only sign
        // of the refusal.
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, c.answer);
        EXPECT_EQ(printed, c.line ? "[behavior] petId=4 取行为配置失败：" + *c.line + "\n" : "");
    }
}

TEST_F(ServiceQueries, ProfileFailuresByStageAndA401KeepsTheSignIn) {
    ASSERT_TRUE(auth::save_credential({"x-tok", "secret", 1, "", "", 7}));
    answer("GET", profile_path, "", 401);
    expect_failure(profile(), "请求行为配置失败: HTTP 401 Unauthorized");
    // A 401 is reported like any other bad status and must not sign the user out, so the
    // credential is still there to load.
    EXPECT_TRUE(auth::load_credential());
    answer("GET", profile_path, "<html>oops</html>");
    expect_failure(profile(), "解析行为配置失败: ");
}

TEST_F(ServiceQueries, UpdateCheckPostsTheVersionAndReadsTheReply) {
    struct Case {
        std::string data;
        std::string answer;
    };
    // Each data text is pasted after "code":0, hence its leading comma. An update is reported only
    // when hasUpdate is true and there is a download address: the third case lacks the address and
    // turns to false. An empty latestVersion falls back to 1.0.0, but a single space is kept.
    for (
        const auto& c : std::initializer_list<Case>{
            {"",
             R"({"hasUpdate":false,"currentVersion":"1.0.0","latestVersion":"1.0.0","downloadUrl":"","notes":"","isForceUpdate":false})"},
            {R"(,"data":null)",
             R"({"hasUpdate":false,"currentVersion":"1.0.0","latestVersion":"1.0.0","downloadUrl":"","notes":"","isForceUpdate":false})"},
            {R"(,"data":{"hasUpdate":true,"latestVersion":"1.2.0","notes":"n"})",
             R"({"hasUpdate":false,"currentVersion":"1.0.0","latestVersion":"1.2.0","downloadUrl":"","notes":"n","isForceUpdate":false})"},
            {R"(,"data":{"hasUpdate":true,"latestVersion":"","downloadUrl":"https://d/x.exe","isForceUpdate":true})",
             R"({"hasUpdate":true,"currentVersion":"1.0.0","latestVersion":"1.0.0","downloadUrl":"https://d/x.exe","notes":"","isForceUpdate":true})"},
            {R"(,"data":[true," ","u"])",
             R"({"hasUpdate":true,"currentVersion":"1.0.0","latestVersion":" ","downloadUrl":"u","notes":"","isForceUpdate":false})"},
        }) {
        SCOPED_TRACE(c.data);
        answer("POST", update_path, R"({"code":0)" + c.data + "}");
        auto reply = update();
        ASSERT_TRUE(reply) << reply.error();
        // Comparing the dumped text fixes the order of the fields as well as their values.
        EXPECT_EQ(reply->dump(), c.answer);
    }
    const auto sent = api_.requests_to(update_path);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"currentVersion":"1.0.0","platform":"windows"})");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

TEST_F(ServiceQueries, UpdateCheckFailures) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // With a code other than 0 the service's msg is itself the error, or a fixed phrase if it is
    // empty or absent. A missing field is allowed, but a null or wrongly typed one is not. The
    // array fails because its fourth element is one too many, and the last body because code is
    // required.
    for (const auto& c : std::initializer_list<Case>{
             {200, R"({"code":1,"msg":"维护中"})", "维护中"},
             {200, R"({"code":1,"msg":""})", "检查更新失败"},
             {200, R"({"code":1})", "检查更新失败"},
             {502, R"({"code":0})", "请求版本信息失败: HTTP 502 Bad Gateway"},
             {200, R"({"code":0,"msg":null})", "解析版本信息失败: "},
             {200, R"({"code":0,"data":{"notes":null}})", "解析版本信息失败: "},
             {200, R"({"code":0,"data":{"hasUpdate":"yes"}})", "解析版本信息失败: "},
             {200, R"([0,"",null,1])", "解析版本信息失败: "},
             {200, R"({"msg":"x"})", "解析版本信息失败: "},
         }) {
        SCOPED_TRACE(c.body);
        answer("POST", update_path, c.body, c.status);
        expect_failure(update(), c.error);
    }
}

// The status is read before the body: a refusal whose body breaks off is still the refusal, and
// only a broken body after a 2xx head is a failed read.
TEST_F(ServiceQueries, ABodyThatBreaksOffAfterTheHeadFailsByTheStatusFirst) {
    ASSERT_TRUE(auth::save_credential({"x-tok", "secret", 1, "", "", 7}));
    // Scripts a body of 10,000 bytes that ends after 100, so the head arrives whole and the read
    // fails in the middle.
    const auto cut = [&](std::string_view method, std::string_view path, int status) {
        api_.script(std::string(method), std::string(path),
                    {.status = status, .body = std::string(10'000, 'x'), .cut_after = 100});
    };
    struct Case {
        std::string_view method;
        std::string_view path;
        std::function<velk::Result<Json>()> query;
        int status;
        std::string error;
    };
    // Each query appears twice, with a refusing status and with 200. The first must name the
    // status; the second must use the same phrase as a body that cannot be parsed.
    for (const auto& c : std::initializer_list<Case>{
             {"GET", clip_path, [] { return latest(); }, 404, "HTTP request failed: 404 Not Found"},
             {"GET", clip_path, [] { return latest(); }, 200, "parse response json failed: "},
             {"GET", profile_path, [] { return profile(); }, 503,
              "请求行为配置失败: HTTP 503 Service Unavailable"},
             {"GET", profile_path, [] { return profile(); }, 200, "解析行为配置失败: "},
             {"POST", update_path, [] { return update(); }, 502, "请求版本信息失败: HTTP 502 Bad Gateway"},
             {"POST", update_path, [] { return update(); }, 200, "解析版本信息失败: "},
         }) {
        SCOPED_TRACE(c.error);
        cut(c.method, c.path, c.status);
        expect_failure(c.query(), c.error);
    }
}

TEST_F(ServiceQueries, ProfileTokenDoesNotFollowARedirectToAnotherOrigin) {
    ASSERT_TRUE(auth::save_credential({"x-tok", "secret", 1, "", "", 7}));
    // An origin includes both host and port, so a change of either one is tested. The first target
    // has another loopback address; the second is a separate server with its own port.
    pet_service::Server other_host({.address = "127.0.0.2"});
    pet_service::Server other_port;
    for (auto* target : {&other_host, &other_port}) {
        SCOPED_TRACE(target->base_url());
        target->script("GET", "/profile", {.body = R"({"code":0,"data":{"rules":{}}})"});
        api_.script("GET", std::string(profile_path), pet_service::Reply::redirect(target->url("/profile")));
        auto reply = profile();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, Json::parse(R"({"rules":{}})"));
        const auto sent = target->requests_to("/profile");
        ASSERT_EQ(sent.size(), 1u);
        // The redirect is followed and its answer used, yet the credential header has been dropped
        // on the way to the new origin.
        EXPECT_EQ(sent[0].header("x-tok"), std::nullopt);
    }
    // The header must still reach the configured service each time; otherwise its absence above
    // would prove nothing.
    for (const auto& sent : api_.requests_to(profile_path)) EXPECT_EQ(sent.header("x-tok"), "secret");
}

TEST_F(ServiceQueries, ReplyBodiesOverFourMebibytesFailWithTheParsePhrase) {
    ASSERT_TRUE(auth::save_credential({"x-tok", "secret", 1, "", "", 7}));
    struct Case {
        std::string_view method;
        std::string_view path;
        std::function<velk::Result<Json>()> query;
        std::string error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"GET", clip_path, [] { return latest(); }, "parse response json failed: "},
             {"GET", profile_path, [] { return profile(); }, "解析行为配置失败: "},
             {"POST", update_path, [] { return update(); }, "解析版本信息失败: "},
         }) {
        SCOPED_TRACE(c.path);
        pet_service::Reply huge;
        // One byte over the limit: 4 * 1024 * 1024 + 1 = 4,194,305.
        huge.generated_bytes = 4 * 1024 * 1024 + 1;
        // Without an announced length the query cannot refuse from the head alone; it has to
        // notice the excess while reading.
        huge.length_unannounced = true;
        api_.script(std::string(c.method), std::string(c.path), huge);
        auto reply = c.query();
        expect_failure(reply, c.error);
        if (!reply) {
            // The error must name the limit itself, 4,194,304, after the usual phrase.
            EXPECT_THAT(reply.error(), ::testing::HasSubstr("4194304"));
        }
    }
}

TEST_F(ServiceQueries, FirstClipWithANulInItsPlatformIsRefusedAtSend) {
    // The explicit length of 16 keeps what follows the NUL: 7 letters, the NUL and the 8
    // characters of "&petId=8". Without it the string would end at "android" and the case would be
    // lost.
    auto reply =
        runtime::block_on(commands::get_latest_pet_video("dev", 7, std::string("android\0&petId=8", 16)));
    expect_failure(reply, "request latest pet video failed: ");
    // The request must be refused before it leaves, so that no shortened or altered target ever
    // reaches the service.
    EXPECT_EQ(api_.request_count(), 0u);
}

TEST(UnicodeTrim, RemovesWhiteSpaceOnlyAtTheEnds) {
    // Both the line separator U+2028 and the ideographic space U+3000 count as white space. The
    // plain spaces around "a" and "b" show that only the run at each end is removed.
    EXPECT_EQ(text::trim_unicode_space("\u2028 a b \u3000"), "a b");
    EXPECT_EQ(text::trim_unicode_space("\u200b"), "\u200b");  // zero width space is not white space
    EXPECT_EQ(text::trim_unicode_space(""), "");
    // At the end, the bytes C2 85 are the UTF-8 form of U+0085, which is white space and goes. The
    // single 85 in front is not a valid character, so trimming stops there.
    EXPECT_EQ(text::trim_unicode_space("\x85x\xc2\x85"), "\x85x");  // a stray byte is kept
}

}  // namespace

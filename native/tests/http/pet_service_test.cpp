/*
 * Exercises pet_service::Server over real HTTP: each test sets up routes, scripted replies or
 * files on a server, sends requests through velk::http, and checks both the reply and what the
 * server recorded. Setup goes either through direct C++ calls or through the /__admin/ paths,
 * which other processes can also use. The fixture's helpers block the test thread until a reply
 * arrives; tests that need a request still in flight spawn it as a task and call wait_for_requests
 * before going on. The last two tests own their server through a pointer so that they can time its
 * shutdown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pet_service/server.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = velk::http;
namespace text = velk::text;
namespace asio = boost::asio;
using pet_service::Reply;
using Json = nlohmann::json;

using Outcome = std::expected<http::Response, http::Failure>;

struct StandIn : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so routes, scripts and recorded requests
    // never carry over from one test to the next.
    pet_service::Server service;

    // An HTTP error status such as 404 still comes back as a value; the error side means that no
    // usable response arrived. That is why tests assert the outcome before they read status or
    // body.
    Outcome call(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        http::Request request;
        request.method = std::move(method);
        request.url = service.url(path);
        request.body = std::move(body);
        if (request.body) request.content_type = "application/json";
        return velk::runtime::block_on(http::send(std::move(request)));
    }

    // An admin call that must succeed.
    Json admin(std::string method, std::string_view path, std::optional<std::string> body = std::nullopt) {
        auto reply = call(std::move(method), path, std::move(body));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns Json. After a failure the caller gets a null Json, whose size is
        // 0.
        EXPECT_TRUE(reply) << reply.error().description;
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200) << reply->body;
        // Parsing throws on anything but JSON, so a handler reached through this helper has to
        // answer with a JSON body, even for DELETE.
        return Json::parse(reply->body);
    }
};

TEST_F(StandIn, RoutesAnswerByMethodAndPathAndSeeTheRequest) {
    service.route("GET", "/pet-api/baby/babyList", [](const pet_service::Request& r) {
        return Reply::json(R"({"code":0,"msg":")" + r.header("tivro-pc").value_or("none") + R"("})");
    });
    service.route("*", "/any", [](const pet_service::Request& r) { return Reply::text(r.method); });

    auto listed = call("GET", "/pet-api/baby/babyList?x=1");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_EQ(listed->body, R"({"code":0,"msg":"none"})") << "the query does not take part in matching";

    auto wrong_method = call("POST", "/pet-api/baby/babyList");
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 404);

    auto any = call("DELETE", "/any");
    ASSERT_TRUE(any);
    EXPECT_EQ(any->body, "DELETE");
}

TEST_F(StandIn, ScriptsOverrideRoutesForAGivenNumberOfRequests) {
    service.route("GET", "/r", [](const pet_service::Request&) { return Reply::text("route"); });
    service.script("GET", "/r", Reply::text("scripted", 503), 2);

    std::vector<std::pair<long, std::string>> seen;
    // One request more than the script's count of 2: the first two get 503 from the script, and
    // the third falls through to the route underneath.
    for (int i = 0; i < 3; ++i) {
        auto reply = call("GET", "/r");
        ASSERT_TRUE(reply);
        seen.emplace_back(reply->status, reply->body);
    }
    EXPECT_THAT(seen, ::testing::ElementsAre(std::pair{503L, std::string("scripted")},
                                             std::pair{503L, std::string("scripted")},
                                             std::pair{200L, std::string("route")}));
}

TEST_F(StandIn, AsyncRoutesMayWaitWithoutBlockingOthers) {
    // The request is taken by value so that it lives in the coroutine frame and stays valid across
    // the co_await.
    service.route_async("GET", "/long", [](pet_service::Request) -> asio::awaitable<Reply> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return Reply::text("waited");
    });
    service.route("GET", "/short", [](const pet_service::Request&) { return Reply::text("short"); });

    http::Request request;
    request.url = service.url("/long");
    auto long_task = velk::runtime::spawn<Outcome>("long", http::send(request));
    // Without this wait the short call could finish before the long one reached the server, and
    // the test would prove nothing about overlap.
    ASSERT_TRUE(service.wait_for_requests(1));
    auto quick = call("GET", "/short");
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->body, "short");
    // Holds only while the short call returns within the 200 ms that the long handler waits.
    EXPECT_FALSE(long_task.done());
    long_task.wait_blocking();
    ASSERT_TRUE(long_task.result());
    EXPECT_EQ(long_task.result()->body, "waited");
}

TEST_F(StandIn, ThrowingHandlerAnswers500) {
    service.route("GET", "/boom",
                  [](const pet_service::Request&) -> Reply { throw std::runtime_error("kaputt"); });
    auto reply = call("GET", "/boom");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_THAT(reply->body, ::testing::HasSubstr("kaputt"));
}

TEST_F(StandIn, AdminScriptsAReplyThatOtherProcessesCanSet) {
    admin("POST", "/__admin/reply",
          R"({"method":"GET","path":"/pet-api/pet/behavior/profile","status":418,"body":"{\"code\":1}",)"
          R"("headers":{"X-From":"admin"}})");
    auto reply = call("GET", "/pet-api/pet/behavior/profile?petId=7");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 418);
    EXPECT_EQ(reply->body, R"({"code":1})");

    // Removal names the script by the same method and path that set it.
    admin("DELETE", "/__admin/reply", R"({"method":"GET","path":"/pet-api/pet/behavior/profile"})");
    auto after = call("GET", "/pet-api/pet/behavior/profile?petId=7");
    ASSERT_TRUE(after);
    EXPECT_NE(after->status, 418);
}

TEST_F(StandIn, AdminReadsAndForgetsTheRecordedRequests) {
    ASSERT_TRUE(call("POST", "/pet-api/api/qrlogin/create", R"({"clientName":"小橘","clientOs":"Windows"})"));
    auto listed = admin("GET", "/__admin/requests");
    // Has to be an ASSERT, since the checks below index the first entry.
    ASSERT_EQ(listed.size(), 1u) << "admin calls themselves are not recorded";
    EXPECT_EQ(listed[0]["method"], "POST");
    EXPECT_EQ(listed[0]["path"], "/pet-api/api/qrlogin/create");
    EXPECT_EQ(listed[0]["body"], R"({"clientName":"小橘","clientOs":"Windows"})");
    bool content_type = false;
    // Headers are listed as [name, value] pairs. Scanning them keeps the test independent of their
    // order and of other headers the client adds.
    for (const auto& header : listed[0]["headers"]) {
        if (header[0] == "Content-Type" && header[1] == "application/json") content_type = true;
    }
    EXPECT_TRUE(content_type) << listed.dump();

    admin("DELETE", "/__admin/requests");
    EXPECT_EQ(admin("GET", "/__admin/requests").size(), 0u);
}

TEST_F(StandIn, AdminServesClipBytesAndLocalFiles) {
    // The explicit length is needed because the data starts with a NUL, which would otherwise end
    // the string at once: 4 + 8 + 2 = 14 bytes. The literal is split because 'f' is a hex digit
    // and would be read as part of \x18.
    const std::string bytes(
        "\x00\x00\x00\x18"
        "ftypmp42\xff\xfe",
        14);
    http::Request put;
    put.method = "PUT";
    // The query value is form-decoded, so the file is stored under a path with a plain space,
    // while both requests below arrive with %20 and miss it.
    put.url = service.url("/__admin/file?path=" + text::form_encode("/clips/a b.mp4"));
    put.body = bytes;
    put.content_type = "application/octet-stream";
    auto stored = velk::runtime::block_on(http::send(put));
    ASSERT_TRUE(stored && stored->status == 200);

    auto clip = call("GET", "/clips/a%20b.mp4");
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->status, 404) << "paths are compared as sent";
    auto served = call("GET", "/clips/a b.mp4");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 404) << "the client sends the space as %20, another path";

    put.url = service.url("/__admin/file?path=/clips/a.mp4");
    ASSERT_TRUE(velk::runtime::block_on(http::send(put)));
    clip = call("GET", "/clips/a.mp4");
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->status, 200);
    EXPECT_EQ(clip->body, bytes);

    // The port in the name keeps test runs that are going on at the same time out of each other's
    // folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("pet-service-test-" + std::to_string(service.port()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "local.mp4";
    // The temporary stream is destroyed at the end of this statement, so the data is flushed and
    // the file closed before the server is told about it.
    std::ofstream(file, std::ios::binary) << "local clip";
    admin("POST", "/__admin/file", Json{{"path", "/clips/local.mp4"}, {"file", file.string()}}.dump());
    auto local = call("GET", "/clips/local.mp4");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->body, "local clip");

    // A file that does not exist is refused at registration, not at a later GET. Uses call because
    // admin would fail the test on any status but 200.
    auto missing =
        call("POST", "/__admin/file", Json{{"path", "/x"}, {"file", (folder / "none").string()}}.dump());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    std::filesystem::remove_all(folder);
}

TEST_F(StandIn, AdminRedirectChainsAndReset) {
    service.serve_file("/end.mp4", "end");
    // Three hops mean three redirects and so four requests: the start path, hop1, hop2 and the
    // target. The client follows them all within one call.
    admin("POST", "/__admin/redirects", R"({"path":"/start.mp4","hops":3,"target":"/end.mp4"})");
    auto reply = call("GET", "/start.mp4");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "end");
    std::vector<std::string> paths;
    for (const auto& r : service.requests()) paths.push_back(r.path);
    EXPECT_THAT(paths,
                ::testing::ElementsAre("/start.mp4", "/start.mp4/hop1", "/start.mp4/hop2", "/end.mp4"));

    // Reset drops the served file as well as the recorded requests.
    admin("POST", "/__admin/reset");
    EXPECT_EQ(service.request_count(), 0u);
    auto gone = call("GET", "/end.mp4");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

TEST_F(StandIn, ModulesMayAddAdminOperations) {
    // Atomic because the handler may run on another thread than the test body.
    std::atomic<int> confirmed = 0;
    service.route("POST", "/__admin/qr/confirm", [&](const pet_service::Request&) {
        ++confirmed;
        return Reply::json(R"({"ok":true})");
    });
    admin("POST", "/__admin/qr/confirm", "{}");
    EXPECT_EQ(confirmed, 1);
    auto unknown = call("POST", "/__admin/no/such/thing", "{}");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(service.request_count(), 0u) << "admin calls are not recorded";
}

TEST_F(StandIn, BadAdminCallsAnswer400) {
    // Three ways to be malformed: not JSON at all, no path, and a path of the wrong type.
    for (const auto& body : std::vector<std::string>{"not json", R"({"status":200})", R"({"path":7})"}) {
        SCOPED_TRACE(body);
        auto reply = call("POST", "/__admin/reply", body);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
    }
}

TEST_F(StandIn, QueryParametersAreFormDecoded) {
    // Splitting has to come before decoding: %26 becomes an '&' inside the value x&y+z and must
    // not start a new parameter. A bare name counts as present with an empty value, unlike a
    // missing one, which gives nullopt.
    ASSERT_TRUE(call("GET", "/q?qrId=a+b&qrSecret=x%26y%2Bz&empty=&flag"));
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query_param("qrId"), "a b");
    EXPECT_EQ(seen[0].query_param("qrSecret"), "x&y+z");
    EXPECT_EQ(seen[0].query_param("empty"), "");
    EXPECT_EQ(seen[0].query_param("flag"), "");
    EXPECT_EQ(seen[0].query_param("missing"), std::nullopt);
}

TEST_F(StandIn, ExtensionsHoldOneValuePerTypeAndServer) {
    struct Counter {
        int n = 0;
    };
    // The first access creates a default Counter; later ones return the same object, so the 3 is
    // still there.
    service.extension<Counter>().n = 3;
    EXPECT_EQ(service.extension<Counter>().n, 3);
    pet_service::Server other;
    EXPECT_EQ(other.extension<Counter>().n, 0);
}

TEST(StandInLifetime, ModuleTimersDoNotHoldUpStop) {
    struct Ticker {
        std::optional<asio::steady_timer> timer;
    };
    auto service = std::make_unique<pet_service::Server>();
    auto& ticker = service->extension<Ticker>();
    ticker.timer.emplace(service->context(), 1h);
    // This wait stays pending for an hour, so a shutdown that let outstanding work run dry would
    // hang here.
    ticker.timer->async_wait([](boost::system::error_code) {});

    const auto started = std::chrono::steady_clock::now();
    // Destroys the server along with its extensions; the ticker reference is dangling from here
    // on.
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(StandInLifetime, StopEndsParkedConnectionsPromptly) {
    auto service = std::make_unique<pet_service::Server>();
    Reply parked = Reply::text("late");
    parked.delay = 30s;
    service->script("GET", "/parked", parked);
    // 100 bytes at one per second take well over a minute, and the parked reply waits 30 s, so
    // neither can finish by itself within the 2 s limit below.
    Reply trickle = Reply::text(std::string(100, 't'));
    trickle.trickle_bytes = 1;
    trickle.trickle_interval = 1s;
    service->script("GET", "/trickle", trickle);

    std::vector<velk::runtime::Task<Outcome>> tasks;
    for (const auto* path : {"/parked", "/trickle"}) {
        http::Request request;
        request.url = service->url(path);
        tasks.push_back(velk::runtime::spawn<Outcome>("parked", http::send(request)));
    }
    // Both requests must have reached the server first, or the shutdown would be timed with
    // nothing parked.
    ASSERT_TRUE(service->wait_for_requests(2));
    const auto started = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    for (auto& task : tasks) {
        task.wait_blocking();
        // The trickled reply may have delivered some bytes by now; a body cut short must still
        // count as a failure, not as a short response.
        EXPECT_FALSE(task.result()) << "the client sees the connection go";
    }
}

}  // namespace

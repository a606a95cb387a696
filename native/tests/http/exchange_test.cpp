/*
 * Drives the client coroutine http::send against a scripted local server and checks both ends of
 * each transfer. A typical test scripts routes on the server, runs a request through exchange(),
 * then compares the returned Outcome with the requests the server recorded, so scripting has to
 * come before sending. Failures are sorted by stage: Send covers everything up to the head of the
 * final reply, Body what follows it. Tests that need overlap or cancellation spawn tasks on the
 * runtime instead of blocking. The timeout cap and the proxy variable outlive a single test, so
 * whatever sets them must also clear them. The plain TEST cases at the end check helper functions
 * without a server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pet_service/server.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = velk::http;
namespace text = velk::text;
namespace asio = boost::asio;
using pet_service::Reply;
using ::testing::HasSubstr;

using Outcome = std::expected<http::Response, http::Failure>;

// Blocks the test thread until the coroutine finishes. The request is taken by value and moved on,
// so a caller that passes a named request can still read its fields afterwards, as the JSON test
// does with request.body.
Outcome exchange(http::Request request) {
    return velk::runtime::block_on(http::send(std::move(request)));
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own server,
// without routes or recorded requests from the test before.
struct HttpExchange : ::testing::Test {
    pet_service::Server service;

    // The cap lives outside the fixture and would shorten the timeouts of later tests. TearDown
    // also runs after a failed ASSERT, which a reset at the end of a test body would not.
    void TearDown() override { velk::testing::cap_timeouts(std::nullopt); }

    // Sets nothing but the URL, so method, body and timeout keep their defaults; the routes
    // scripted for "GET" rely on that. The path may carry a query string.
    http::Request get(std::string_view path) {
        http::Request request;
        request.url = service.url(path);
        return request;
    }
};

TEST_F(HttpExchange, JsonBodyArrivesByteForByteWithItsContentType) {
    service.script("POST", "/pet-api/api/qrlogin/create", Reply::json(R"({"code":0})"));
    http::Request request;
    request.method = "POST";
    request.url = service.url("/pet-api/api/qrlogin/create");
    // The non-ASCII name makes byte length and character count differ: its five characters take 15
    // bytes in UTF-8, so a Content-Length counted in characters would be 10 too small.
    request.body = R"({"clientName":"小橘的电脑","clientOs":"Windows"})";
    request.content_type = "application/json";

    auto reply = exchange(request);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is an error to read.
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"code":0})");

    auto seen = service.requests_to("/pet-api/api/qrlogin/create");
    // Has to be an ASSERT, since the lines below index seen[0] and an empty list would be read out
    // of bounds.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, *request.body);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(request.body->size()));
}

TEST_F(HttpExchange, FormEncodedQueryAndHeadersReachTheService) {
    service.script("GET", "/pet-api/api/qrlogin/poll", Reply::json(R"({"code":0})"));
    // Both values need encoding: a raw "&" would start a new parameter and a raw "+" would be read
    // back as a space. "x&y+z" therefore travels as "x%26y%2Bz", while the space in "a b" becomes
    // "+".
    http::Request request = get("/pet-api/api/qrlogin/poll?qrId=" + text::form_encode("a b") +
                                "&qrSecret=" + text::form_encode("x&y+z"));
    request.headers = {{"tivro-pc", "token-value"}};

    auto reply = exchange(request);
    ASSERT_TRUE(reply) << reply.error().description;

    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/pet-api/api/qrlogin/poll?qrId=a+b&qrSecret=x%26y%2Bz");
    EXPECT_EQ(seen[0].query_param("qrId"), "a b");
    EXPECT_EQ(seen[0].query_param("qrSecret"), "x&y+z");
    // Sent as "tivro-pc" and looked up in capitals, because header names are compared without
    // regard to case.
    EXPECT_EQ(seen[0].header("TIVRO-PC"), "token-value");
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpExchange, PostWithoutBodySendsAnEmptyOne) {
    // The route is left unscripted on purpose: the test is about what was sent, and an unknown
    // path is still recorded.
    http::Request request = get("/no/such/route");
    request.method = "POST";
    auto reply = exchange(request);
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->status, 404) << "no route: the stand-in's own 404";
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    // nullopt means the header was absent, whereas a header sent with no value reads as "".
    // libcurl by itself labels a POST as form data, so the absence has to be brought about by the
    // client.
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
}

// An HTTP error status is an ordinary reply, not a Failure: even 500 and the unassigned 599 come
// back with status and body intact. The 500 case carries a body that reports code 0, so the status
// must come from the head and not be inferred from the body.
TEST_F(HttpExchange, StatusCodesComeBackWithTheirBodies) {
    struct Case {
        int status;
        std::string body;
        std::string status_text;
    };
    for (const auto& c : std::vector<Case>{
             {404, R"({"code":404})", "404 Not Found"},
             {599, "odd", "599 <unknown status code>"},
             {500, R"({"code":0,"msg":"ok","data":null})", "500 Internal Server Error"},
             {204, "", "204 No Content"},
             {201, "made", "201 Created"},
         }) {
        SCOPED_TRACE(c.status);
        // Scripting the same route again replaces its reply, so each round sees its own status.
        service.script("GET", "/status", Reply::text(c.body, c.status));
        auto reply = exchange(get("/status"));
        ASSERT_TRUE(reply) << reply.error().description;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_EQ(std::to_string(reply->status) + " " + http::reason_phrase(reply->status), c.status_text);
    }
}

TEST_F(HttpExchange, RedirectIsFollowedToItsTarget) {
    service.script("GET", "/clips/old.mp4", Reply::redirect("/clips/new.mp4"));
    // The length is given explicitly because the data starts with a NUL byte; built from the bare
    // literal, the string would be empty and the test would no longer show that binary data
    // survives.
    service.serve_file("/clips/new.mp4", std::string("\x00\x01mp4", 5));

    auto reply = exchange(get("/clips/old.mp4"));
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::string("\x00\x01mp4", 5));
    // Both hops are recorded, in the order they arrived, while the caller sees only the last
    // reply.
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/clips/old.mp4");
    EXPECT_EQ(seen[1].path, "/clips/new.mp4");
}

// Pins the redirect limit from both sides: a chain of ten still arrives, one more does not.
TEST_F(HttpExchange, TenRedirectsInARowAreFollowedEleventhFailsBeforeTheHead) {
    service.serve_file("/end", "arrived", "text/plain");
    service.redirect_chain("/ten", 10, "/end");
    service.redirect_chain("/eleven", 11, "/end");

    auto ten = exchange(get("/ten"));
    ASSERT_TRUE(ten) << ten.error().description;
    EXPECT_EQ(ten->body, "arrived");
    // Ten redirects plus the final fetch of /end make eleven requests.
    EXPECT_EQ(service.requests().size(), 11u);

    // Drops only the recorded requests and keeps the routes, so the /eleven chain is still in
    // place while the count for /end starts again from zero.
    service.clear_requests();
    auto eleven = exchange(get("/eleven"));
    ASSERT_FALSE(eleven);
    // Redirect heads have arrived by now, but the stage stays Send until the head of a final reply
    // is there.
    EXPECT_EQ(eleven.error().stage, http::Stage::Send);
    EXPECT_THAT(eleven.error().description, HasSubstr("redirect"));
    EXPECT_EQ(service.requests_to("/end").size(), 0u);
}

TEST_F(HttpExchange, SilenceBeforeTheHeadTimesOutAtSend) {
    // The cap of 300 ms is far below the server's delay of 3 s, so the timeout has to strike
    // before any head is sent.
    velk::testing::cap_timeouts(300ms);
    Reply slow = Reply::json(R"({"code":0})");
    slow.delay = 3s;
    service.script("GET", "/pet-api/baby/babyList", slow);

    const auto started = std::chrono::steady_clock::now();
    auto reply = exchange(get("/pet-api/baby/babyList"));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::Send);
    EXPECT_THAT(reply.error().description, HasSubstr("timed out"));
    // Well under the 3 s delay, which shows that the timer ended the wait and not the late reply.
    // The gap above 300 ms leaves room for a slow machine.
    EXPECT_LT(took, 2s);
}

// The timeout covers the body too, and steady progress does not extend it. 64 bytes at 2 per 100
// ms need about 3.2 s, so at 800 ms the head and roughly a quarter of the body have arrived, which
// puts the failure at Body.
TEST_F(HttpExchange, SlowBodyTimesOutAtBody) {
    velk::testing::cap_timeouts(800ms);
    Reply trickle = Reply::text(std::string(64, 'v'));
    trickle.trickle_bytes = 2;
    trickle.trickle_interval = 100ms;
    service.script("GET", "/clips/slow.mp4", trickle);

    auto reply = exchange(get("/clips/slow.mp4"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::Body);
    EXPECT_THAT(reply.error().description, HasSubstr("timed out"));
}

TEST_F(HttpExchange, TrickledBodyWithinTheTimeoutArrivesWhole) {
    // Ten bytes in steps of three go out as 3, 3, 3 and 1, so the client has to join several
    // pieces, the last one short.
    Reply trickle = Reply::text("abcdefghij");
    trickle.trickle_bytes = 3;
    trickle.trickle_interval = 5ms;
    service.script("GET", "/clips/ok.mp4", trickle);

    auto reply = exchange(get("/clips/ok.mp4"));
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->body, "abcdefghij");
}

// Separates three kinds of lost connection, and shows that http::status_first, which changes the
// Outcome in place, turns a failure into a reply only when a head with an error status had
// arrived.
TEST_F(HttpExchange, ConnectionLostMidBodyFailsAtBodyAndWithoutAnyReplyAtSend) {
    Reply cut = Reply::text(std::string(1000, 'c'));
    cut.cut_after = 100;
    service.script("GET", "/cut", cut);
    Reply dropped;
    dropped.drop = true;
    service.script("GET", "/drop", dropped);

    Reply refused_cut = Reply::text(std::string(1000, 'n'), 404);
    refused_cut.cut_after = 100;
    service.script("GET", "/refused-cut", refused_cut);

    auto partial = exchange(get("/cut"));
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().stage, http::Stage::Body);
    // The failure keeps the status of the head it did receive, and status_first decides by that
    // value.
    EXPECT_EQ(partial.error().status, 200);
    http::status_first(partial);
    EXPECT_FALSE(partial) << "a broken body after a 2xx head stays a failure";

    auto refused = exchange(get("/refused-cut"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, http::Stage::Body);
    EXPECT_EQ(refused.error().status, 404);
    http::status_first(refused);
    // The 404 already answers the request, so losing its body does not matter: the failure becomes
    // a reply with status 404 and an empty body, without the 100 bytes that came through.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(refused->body, "");

    auto nothing = exchange(get("/drop"));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().stage, http::Stage::Send);
    // Status 0 marks that no head arrived at all. status_first has nothing to build a reply from
    // and leaves the failure alone.
    EXPECT_EQ(nothing.error().status, 0);
    http::status_first(nothing);
    EXPECT_FALSE(nothing);
}

// CR or LF in a name or value could end the header line and start another one, and a NUL would cut
// a C string short. Such requests must fail before a connection carries anything.
TEST_F(HttpExchange, InvalidHeadersFailAtSendWithoutReachingTheService) {
    struct Case {
        std::string name;
        std::string value;
        std::string note;
    };
    for (const auto& c : std::vector<Case>{
             {"", "v", "empty name"},
             {"bad name", "v", "space in name"},
             {"bad:name", "v", "colon in name"},
             {"bad\r\nInjected", "v", "CR LF in name"},
             {"tivro-pc", "v\r\nInjected: 1", "CR LF in value"},
             {"tivro-pc", std::string("v\0w", 3), "NUL in value"},
             {"名字", "v", "non-ASCII name"},
         }) {
        // Alone, and after a header already put in the request (which the refusal must free).
        for (const bool after_a_good_one : {false, true}) {
            SCOPED_TRACE(c.note + (after_a_good_one ? ", after a good header" : ""));
            http::Request request = get("/pet-api/baby/babyList");
            if (after_a_good_one) request.headers.push_back({"X-Good", "yes"});
            request.headers.push_back({c.name, c.value});
            auto reply = exchange(request);
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().stage, http::Stage::Send);
            EXPECT_THAT(reply.error().description, ::testing::Not(HasSubstr("Injected: 1")))
                << "a value may be a credential and is not repeated";
            // The refused name may itself contain a line break, so the description must not repeat
            // it raw; otherwise a single error would spread over several lines.
            EXPECT_THAT(reply.error().description, ::testing::Not(::testing::ContainsRegex("[\r\n]")));
        }
    }
    // Holds for all 14 exchanges, seven bad headers each tried alone and after a good one. Checked
    // once at the end because the count adds up over the rounds.
    EXPECT_EQ(service.request_count(), 0u);
}

// The content type is a field of its own beside the header list, so it needs the same check; the
// description names the field but not the refused value.
TEST_F(HttpExchange, AnInvalidContentTypeFailsAtSendWithoutReachingTheService) {
    http::Request request = get("/h");
    request.method = "POST";
    request.headers = {{"X-Good", "yes"}};
    request.body = "{}";
    request.content_type = "application/json\r\nInjected: 1";
    auto reply = exchange(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::Send);
    EXPECT_THAT(reply.error().description, HasSubstr("Content-Type"));
    EXPECT_THAT(reply.error().description, ::testing::Not(HasSubstr("Injected")));
    EXPECT_EQ(service.request_count(), 0u);
}

// libcurl takes "Name:" with nothing after it as an order to leave that header out, so an empty
// value needs its own form to reach the server. Tab and UTF-8 bytes mark the other side of the
// refusal rule: unusual in a value, but allowed.
TEST_F(HttpExchange, EmptyHeaderValueIsSentAsEmpty) {
    http::Request request = get("/h");
    request.headers = {{"X-Empty", ""}, {"X-Tab", "a\tb"}, {"X-Utf8", "小橘"}};
    // No route is scripted for /h, so the reply is a 404; the assertion asks only that the
    // exchange completes.
    ASSERT_TRUE(exchange(request));
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("X-Empty"), "");
    EXPECT_EQ(seen[0].header("X-Tab"), "a\tb");
    EXPECT_EQ(seen[0].header("X-Utf8"), "小橘");
}

TEST_F(HttpExchange, UnusableUrlsFailAtSend) {
    // Covers each way of failing before a head: text that is no URL, schemes other than HTTP, a
    // refused connection, and a TLS handshake with a server that speaks plain HTTP.
    for (const auto& url : std::vector<std::string>{
             "",
             "not a url",
             "file:///etc/passwd",
             "ftp://127.0.0.1/clip.mp4",
             "http://127.0.0.1:1/x",  // nothing listens on port 1
             "https://127.0.0.1:" + std::to_string(service.port()) + "/tls-to-a-plain-port",
         }) {
        SCOPED_TRACE(url);
        http::Request request;
        request.url = url;
        auto reply = exchange(request);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().stage, http::Stage::Send);
        EXPECT_FALSE(reply.error().description.empty());
    }
}

// The limit on schemes also applies to redirect targets. The first URL is plain HTTP, so a check
// of the request's own URL alone would let this one through.
TEST_F(HttpExchange, RedirectToALocalFileIsRefused) {
    service.script("GET", "/sneaky", Reply::redirect("file:///etc/passwd"));
    auto reply = exchange(get("/sneaky"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::Send);
}

TEST_F(HttpExchange, AbortedTaskEndsPromptlyAndTheClientKeepsWorking) {
    Reply parked = Reply::json(R"({"code":0})");
    parked.delay = 20s;
    service.script("GET", "/pet-api/api/qrlogin/poll", parked);

    http::Request request = get("/pet-api/api/qrlogin/poll");
    // Longer than the server's 20 s delay, so neither the reply nor the timeout can end the task
    // within the 2 s allowed below; only the abort can.
    request.timeout = 45s;
    auto task = velk::runtime::spawn<Outcome>("poll", http::send(request));
    // Waits until the request has reached the server, so that the abort hits an exchange in flight
    // and not a task that has yet to start.
    ASSERT_TRUE(service.wait_for_requests(1));

    const auto aborted_at = std::chrono::steady_clock::now();
    task.abort();
    task.wait_blocking();
    EXPECT_LT(std::chrono::steady_clock::now() - aborted_at, 2s);
    EXPECT_TRUE(task.failed()) << "an aborted exchange ends with operation_aborted, not with a reply";

    service.script("GET", "/after", Reply::text("still here"));
    // A new exchange must work at once, so the aborted one may not leave the client blocked or
    // broken.
    auto after = exchange(get("/after"));
    ASSERT_TRUE(after) << after.error().description;
    EXPECT_EQ(after->body, "still here");
}

TEST_F(HttpExchange, AbortMidBodyClosesTheConnection) {
    // 10,000 bytes at one per 10 ms would take about 100 s, so the transfer cannot finish by
    // itself during the test.
    Reply trickle = Reply::text(std::string(10'000, 't'));
    trickle.trickle_bytes = 1;
    trickle.trickle_interval = 10ms;
    service.script("GET", "/clips/endless.mp4", trickle);

    auto task = velk::runtime::spawn<Outcome>("download", http::send(get("/clips/endless.mp4")));
    ASSERT_TRUE(service.wait_for_requests(1));
    // Establishes that a connection is open before the abort; without this, the final check for
    // zero could pass with nothing ever connected.
    ASSERT_EQ(service.open_connections(), 1u);
    task.abort();
    task.wait_blocking();
    EXPECT_TRUE(task.failed());

    // The service notices at its next write that the client hung up.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls because the server learns of the hang-up with a delay. The deadline keeps a connection
    // that never closes from hanging the test; the check after the loop then reports it.
    while (service.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(service.open_connections(), 0u);
}

// Cancellation here comes from operator|| and not from Task::abort: when one side finishes first,
// the other is cancelled, and a cancelled send must close its connection.
TEST_F(HttpExchange, LosingASelectDropsTheTransfer) {
    Reply trickle = Reply::text(std::string(10'000, 't'));
    trickle.trickle_bytes = 1;
    trickle.trickle_interval = 10ms;
    service.script("GET", "/clips/endless.mp4", trickle);

    // The request is a by-value parameter, not a capture, so the coroutine frame owns it for as
    // long as the coroutine runs.
    auto winner = velk::runtime::block_on([](http::Request request) -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        // The result is a variant whose index names the side that finished first: 0 for the
        // transfer, 1 for the sleep.
        auto outcome = co_await (http::send(std::move(request)) || velk::clock::sleep_for(100ms));
        co_return outcome.index();
    }(get("/clips/endless.mp4")));
    EXPECT_EQ(winner, 1u) << "the sleep ends first";

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (service.open_connections() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(service.open_connections(), 0u);
}

TEST_F(HttpExchange, TimeoutAfterAFollowedRedirectIsStillBeforeTheHead) {
    velk::testing::cap_timeouts(300ms);
    Reply late = Reply::text("late");
    late.delay = 3s;
    service.script("GET", "/late", late);
    service.script("GET", "/moved", Reply::redirect("/late"));

    auto reply = exchange(get("/moved"));
    ASSERT_FALSE(reply);
    // The redirect's own head did arrive, but it does not count: the wait for the head of /late is
    // still part of Send. The two recorded requests confirm that the redirect was followed before
    // time ran out.
    EXPECT_EQ(reply.error().stage, http::Stage::Send);
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(HttpExchange, ProxyFromTheEnvironmentCarriesTheRequest) {
    // The stand-in plays the proxy: a proxied request names the whole URL as its target.
    const std::string url = "http://velk-proxy-probe.invalid/pet-api/baby/babyList";
    // The route key is the complete URL, as a proxy sees it. Names under .invalid never resolve,
    // so a reply can only have come through the proxy.
    service.script("GET", url, Reply::json(R"({"code":0})"));
    ::setenv("http_proxy", service.base_url().c_str(), 1);
    auto reply = exchange([&] {
        http::Request request;
        request.url = url;
        return request;
    }());
    ::unsetenv("http_proxy");
    // Checked only after the variable has been unset. A failing ASSERT leaves the test at once,
    // and a proxy setting left behind would redirect the requests of later tests in the same
    // process.
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->body, R"({"code":0})");
    auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, url);
}

TEST_F(HttpExchange, ManyConcurrentExchangesAreAnsweredIndependently) {
    constexpr int n = 24;
    for (int i = 0; i < n; ++i) {
        Reply reply = Reply::text("reply " + std::to_string(i));
        // With n = 24 the first request waits 120 ms and the last 5 ms, so replies arrive roughly
        // in reverse order and a mix-up between exchanges would show in the bodies.
        reply.delay = std::chrono::milliseconds((n - i) * 5);  // the last asked answers first
        service.script("GET", "/n/" + std::to_string(i), reply);
    }
    std::vector<velk::runtime::Task<Outcome>> tasks;
    for (int i = 0; i < n; ++i) {
        tasks.push_back(
            velk::runtime::spawn<Outcome>("concurrent", http::send(get("/n/" + std::to_string(i)))));
    }
    // Collects in the order of asking, not of answering; waiting on a task that has already
    // finished simply returns its result.
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        tasks[i].wait_blocking();
        auto reply = tasks[i].result();
        ASSERT_TRUE(reply) << reply.error().description;
        EXPECT_EQ(reply->body, "reply " + std::to_string(i));
    }
    EXPECT_EQ(service.request_count(), static_cast<std::size_t>(n));
}

TEST_F(HttpExchange, LongWaitingExchangesDoNotHoldUpShortOnes) {
    // More parked exchanges than the runtime has workers: none of them may occupy a worker.
    const auto parked_count = velk::runtime::worker_count() + 2;
    Reply parked = Reply::text("late");
    parked.delay = 20s;
    service.script("GET", "/parked", parked);
    std::vector<velk::runtime::Task<Outcome>> parked_tasks;
    for (std::size_t i = 0; i < parked_count; ++i) {
        parked_tasks.push_back(velk::runtime::spawn<Outcome>("parked", http::send(get("/parked"))));
    }
    // All parked requests must have arrived before the quick one is sent, otherwise some workers
    // might still be free for reasons that prove nothing.
    ASSERT_TRUE(service.wait_for_requests(parked_count));

    service.script("GET", "/quick", Reply::text("quick"));
    auto quick = exchange(get("/quick"));
    ASSERT_TRUE(quick) << quick.error().description;
    EXPECT_EQ(quick->body, "quick");
    // Aborts them all before waiting for any, so that the shutdowns overlap and the test does not
    // sit through the 20 s delays.
    for (auto& t : parked_tasks) t.abort();
    for (auto& t : parked_tasks) t.wait_blocking();
}

// ---- What one exchange keeps to itself and what it refuses: its own connection, the credential
// header's origin, a reply read only up to its head, the size of a body, unsendable URL bytes.

http::Request to(std::string url, std::string method = "GET") {
    // Takes a finished URL where HttpExchange::get takes a path, which lets a test send strings
    // that service.url() would not produce, such as a lone NUL.
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

TEST_F(HttpExchange, EveryExchangeHasAConnectionOfItsOwn) {
    service.script("GET", "/pet-api/baby/babyList", Reply::json(R"({"code":0,"data":[]})"));
    service.script("POST", "/pet-api/api/qrlogin/logout", Reply::json(R"({"code":0})"));
    for (int i = 0; i < 3; ++i) {
        auto reply = exchange(to(service.url("/pet-api/baby/babyList")));
        ASSERT_TRUE(reply) << reply.error().description;
    }
    auto revoked = exchange(to(service.url("/pet-api/api/qrlogin/logout"), "POST"));
    ASSERT_TRUE(revoked) << revoked.error().description;

    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 4u);
    // The client's port identifies a connection, so four requests from four different ports mean
    // that none was reused. The set drops duplicates, and a shared connection would make it
    // smaller than the list.
    std::set<std::uint16_t> ports;
    for (const auto& request : seen) {
        EXPECT_NE(request.client_port, 0);
        ports.insert(request.client_port);
    }
    EXPECT_EQ(ports.size(), seen.size()) << "no connection carries two operations";
}

TEST_F(HttpExchange, TheCredentialHeaderStaysWithItsOrigin) {
    // Another host on loopback, and another port of this host: both are other origins.
    pet_service::Server other_host({.address = "127.0.0.2"});
    pet_service::Server other_port;
    const http::Header credential{"tivro-pc", "tok-secret"};

    struct Case {
        std::string note;
        std::string method;
        std::string location;
        int status;
        // Whether requests after the first hop should carry the credential. In the last case the
        // final target is the starting origin again, yet the value is false: once another origin
        // has been visited, the credential is not put back.
        bool credential_at_target;
    };
    for (const auto& c : std::vector<Case>{
             {"relative, same origin", "GET", "/target", 302, true},
             {"absolute, same origin", "GET", service.url("/target"), 302, true},
             {"another host", "GET", other_host.url("/target"), 302, false},
             {"another port", "GET", other_port.url("/target"), 302, false},
             {"another host, POST kept by 307", "POST", other_host.url("/target"), 307, false},
             {"another port, POST turned into GET", "POST", other_port.url("/target"), 302, false},
             {"away and back again", "GET", other_port.url("/back"), 302, false},
         }) {
        SCOPED_TRACE(c.note);
        // All three servers start each round empty, so the requests gathered below belong to this
        // case alone. "*" accepts any method, since a redirect may turn a POST into a GET.
        for (auto* server : {&service, &other_host, &other_port}) {
            server->reset();
            server->script("*", "/target", Reply::text("arrived"));
        }
        service.script("*", "/start", Reply::redirect(c.location, c.status));
        other_port.script("*", "/back", Reply::redirect(service.url("/target")));

        auto request = to(service.url("/start"), c.method);
        // The credential has a field of its own because it follows other rules than the header
        // list: X-Other goes along to every hop, the credential only while the origin stays the
        // same.
        request.credential = credential;
        request.headers = {{"X-Other", "kept"}};
        auto reply = exchange(request);
        ASSERT_TRUE(reply) << reply.error().description;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "arrived");

        const auto first = service.requests_to("/start");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].header("tivro-pc"), "tok-secret") << "the origin itself gets it";
        // Gathers every hop after the first from all three servers. For "away and back again"
        // these are /back and /target, and neither may show the credential.
        std::vector<pet_service::Request> later;
        for (auto* server : {&service, &other_host, &other_port}) {
            for (const auto& r : server->requests()) {
                if (r.path != "/start") later.push_back(r);
            }
        }
        ASSERT_FALSE(later.empty());
        for (const auto& r : later) {
            SCOPED_TRACE(r.path);
            EXPECT_EQ(r.header("X-Other"), "kept");
            if (c.credential_at_target) {
                EXPECT_EQ(r.header("tivro-pc"), "tok-secret");
            } else {
                EXPECT_EQ(r.header("tivro-pc"), std::nullopt);
            }
        }
    }
}

// After 301, 302 and 303 a POST goes on as a GET without its body; 307 and 308 repeat method and
// body unchanged.
TEST_F(HttpExchange, RedirectsKeepOrChangeTheMethodAsBrowsersDo) {
    struct Case {
        int status;
        std::string method;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {301, "GET", ""},
             {302, "GET", ""},
             {303, "GET", ""},
             {307, "POST", R"({"a":1})"},
             {308, "POST", R"({"a":1})"},
         }) {
        SCOPED_TRACE(c.status);
        service.reset();
        service.script("*", "/start", Reply::redirect("/target", c.status));
        service.script("*", "/target", Reply::text("arrived"));
        auto request = to(service.url("/start"), "POST");
        request.body = R"({"a":1})";
        request.content_type = "application/json";
        auto reply = exchange(request);
        ASSERT_TRUE(reply) << reply.error().description;
        const auto seen = service.requests_to("/target");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].body, c.body);
    }
}

TEST_F(HttpExchange, AnExchangeThatSkipsTheBodyEndsWithTheHead) {
    // A body that would take a minute to come: only the status is wanted.
    velk::testing::cap_timeouts(2s);
    Reply stalled = Reply::json(std::string(100, 'x'));
    stalled.trickle_bytes = 1;
    stalled.trickle_interval = 60s;
    service.script("POST", "/pet-api/api/qrlogin/logout", stalled);
    // 307 keeps the POST, which the logout route needs because it is scripted for that method
    // only. It also shows that skipping the body does not stop at the redirect's head.
    service.script("POST", "/moved", Reply::redirect("/pet-api/api/qrlogin/logout", 307));

    for (const std::string path : {"/pet-api/api/qrlogin/logout", "/moved"}) {
        SCOPED_TRACE(path);
        auto request = to(service.url(path), "POST");
        // With the body read, the 2 s cap would end the exchange as a failure at Body, since one
        // byte comes every 60 s. A reply with status 200 therefore proves that the client stopped
        // after the head.
        request.read_body = false;
        auto reply = exchange(request);
        ASSERT_TRUE(reply) << reply.error().description;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "");
    }
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 fail. It must hold with and
// without an announced length, because without one the excess only shows while the bytes are being
// counted.
TEST_F(HttpExchange, AReplyBodyOverItsLimitFailsAtBodyWithItsStatus) {
    struct Case {
        std::string note;
        std::size_t limit;
        std::uint64_t size;
        bool announced;
        bool fits;
    };
    for (const auto& c : std::vector<Case>{
             {"at the limit", 1000, 1000, true, true},
             {"at the limit, unannounced", 1000, 1000, false, true},
             {"over, announced", 1000, 1001, true, false},
             {"over, streamed without a length", 1000, 1001, false, false},
             {"far over, streamed", 1000, 10'000'000, false, false},
             {"the default of the service's replies", http::api_reply_limit, http::api_reply_limit, false,
              true},
             {"over the default", http::api_reply_limit, http::api_reply_limit + 1, false, false},
         }) {
        SCOPED_TRACE(c.note);
        Reply big;
        big.generated_bytes = c.size;
        big.length_unannounced = !c.announced;
        service.script("GET", "/big", big);
        auto request = to(service.url("/big"));
        // Cases at the default leave body_limit untouched, so they test the value a request starts
        // with and not one set here.
        if (c.limit != http::api_reply_limit) request.body_limit = c.limit;
        auto reply = exchange(request);
        if (c.fits) {
            ASSERT_TRUE(reply) << reply.error().description;
            EXPECT_EQ(reply->body.size(), c.size);
            continue;
        }
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().stage, http::Stage::Body);
        EXPECT_EQ(reply.error().status, 200);
        // The description must name both the status and the limit, so that a log line alone tells
        // an oversized reply from a broken connection.
        EXPECT_THAT(reply.error().description, HasSubstr("200 OK"));
        EXPECT_THAT(reply.error().description, HasSubstr(std::to_string(c.limit)));
    }
}

// Spaces and control bytes are escaped before sending: a space becomes %20, a tab %09 and 0x7F
// %7F, in the path and in the query alike. An escape already present stays as it is; escaping its
// percent sign again would turn %20 into %2520 and ask for a different file.
TEST_F(HttpExchange, UrlBytesTheClientRefusesGoAsEscapes) {
    struct Case {
        std::string path;
        std::string target;
    };
    for (const auto& c : std::vector<Case>{
             {"/clips/a b.mp4", "/clips/a%20b.mp4"},
             {"/clips/a.mp4 ", "/clips/a.mp4%20"},
             {"/clips/tab\there\x7f.mp4", "/clips/tab%09here%7F.mp4"},
             {"/clips/\x01\x1f.mp4?x=a b", "/clips/%01%1F.mp4?x=a%20b"},
             {"/clips/%20kept.mp4", "/clips/%20kept.mp4"},
             {"/clips/小橘.mp4", "/clips/%e5%b0%8f%e6%a9%98.mp4"},  // curl's own escapes
         }) {
        SCOPED_TRACE(c.target);
        service.reset();
        auto reply = exchange(to(service.url(c.path)));
        // These paths have no route and are answered with 404, which is enough here: the recorded
        // target is what counts.
        ASSERT_TRUE(reply) << reply.error().description;
        const auto seen = service.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].target, c.target);
    }
}

// libcurl takes the URL as a C string, so without this refusal "/clips/a", NUL, "b.mp4" would be
// cut to "/clips/a" and fetch something else. The explicit lengths keep the NUL bytes in the test
// strings.
TEST_F(HttpExchange, AUrlWithANulIsRefusedBeforeAnythingIsSent) {
    for (const auto& url : {service.url(std::string("/clips/a\0b.mp4", 14)), std::string("\0", 1),
                            service.url("/x") + std::string("\0", 1)}) {
        auto reply = exchange(to(url));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().stage, http::Stage::Send);
        EXPECT_THAT(reply.error().description, HasSubstr("NUL"));
    }
    EXPECT_EQ(service.request_count(), 0u);
}

// Follows the form encoding of browsers, not general URL escaping: a space becomes "+", "*" stays
// as it is and "~" is escaped. Encoding works on bytes, so one character of three UTF-8 bytes
// gives three escapes.
TEST(HttpFormEncode, KeepsOnlyTheUnreservedSet) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {"a b", "a+b"},
             {"&", "%26"},
             {"+", "%2B"},
             {"AZaz09*-._", "AZaz09*-._"},
             {"~!'()", "%7E%21%27%28%29"},
             {"/?=%", "%2F%3F%3D%25"},
             {"小", "%E5%B0%8F"},
             {"", ""},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::form_encode(c.in), c.out);
    }
}

// A code without a standard phrase gets the same placeholder whatever its class: 299 and 499 do
// not fall back to the phrase for 200 or 400, and 0, the status of a failure without a head, is
// accepted too.
TEST(HttpReasonPhrase, StandardPhrasesAndTheUnknown) {
    struct Case {
        long status;
        std::string phrase;
    };
    for (const auto& c : std::vector<Case>{
             {200, "OK"},
             {204, "No Content"},
             {302, "Found"},
             {401, "Unauthorized"},
             {404, "Not Found"},
             {500, "Internal Server Error"},
             {503, "Service Unavailable"},
             // where Beast's obsolete_reason would answer otherwise
             {103, "Early Hints"},
             {418, "I'm a teapot"},
             {499, "<unknown status code>"},
             {599, "<unknown status code>"},
             {299, "<unknown status code>"},
             {0, "<unknown status code>"},
         }) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(http::reason_phrase(c.status), c.phrase);
    }
}

// The effective timeout is the smaller of request and cap: with a cap of 200 ms, 45 s becomes 200
// ms while 100 ms stays 100 ms.
TEST(HttpTimeout, OverrideOnlyShortens) {
    EXPECT_EQ(http::effective_timeout(45s), 45s);
    velk::testing::cap_timeouts(200ms);
    EXPECT_EQ(http::effective_timeout(45s), 200ms);
    EXPECT_EQ(http::effective_timeout(100ms), 100ms);
    // No fixture cleans up here, so the test removes the cap itself. The checks are EXPECTs, which
    // do not leave the function, so this line is reached even when one of them fails.
    velk::testing::cap_timeouts(std::nullopt);
    EXPECT_EQ(http::effective_timeout(10s), 10s);
}

}  // namespace

/*
 * Drives the scripted push service through its HTTP admin routes while real connection attempts
 * run against it. The one test walks through a whole life: a send with nobody connected, a refused
 * attempt, an accepted one ended by a kick, the recorded sessions, and a reset. The steps build on
 * each other, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "ws/connection.hpp"
#include "ws_fixture.hpp"

namespace {

namespace ws = velk::ws;
namespace runtime = velk::runtime;
using ::testing::HasSubstr;

class PushAdmin : public ws::testing::ChannelTest {
  protected:
    // The base set-up has to run first, because the admin routes join the two services it
    // provides.
    void SetUp() override {
        ChannelTest::SetUp();
        pet_service::attach_push_admin(*api_, *push_);
    }

    // Blocks until the reply is there. A failed request is reported and gives an empty response,
    // so the caller's own checks can still run.
    velk::http::Response call(std::string method, std::string path, std::string body = {}) {
        velk::http::Request request;
        request.method = std::move(method);
        request.url = api_->url(path);
        if (!body.empty()) {
            request.body = std::move(body);
            request.content_type = "application/json";
        }
        auto reply = runtime::block_on(velk::http::send(std::move(request)));
        EXPECT_TRUE(reply.has_value());
        return reply ? *reply : velk::http::Response{};
    }
};

TEST_F(PushAdmin, ScriptsThePushServiceOverHttp) {
    EXPECT_EQ(call("POST", "/__admin/push/send", R"({"kind":"text","data":"x"})").status,
              409);  // nobody connected

    // With "times" at 1 the refusal is used up by the first attempt, and the second one connects.
    EXPECT_EQ(call("POST", "/__admin/push/refuse", R"({"status":403,"times":1})").status, 200);
    sign_in();
    auto credential = velk::auth::load_credential();
    auto refused =
        runtime::block_on(ws::ws_connection(*app_, "dev", 7, ws::next_ws_generation(), *credential));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->end, ws::WsConnectionEnd::ServerStop);

    // This attempt must run in the background, since the test sends the kick that ends it.
    auto task = runtime::spawn<ws::WsConnectionResult>(
        "attempt", ws::ws_connection(*app_, "dev", 7, ws::next_ws_generation(), *credential));
    ASSERT_TRUE(
        push_->wait_for_frames(pet_service::PushFrame::Kind::Text, 1, std::string(R"({"type":"ping"})")));
    // The data is JSON inside a JSON string, hence the escaped quotes; the client receives the
    // inner object.
    EXPECT_EQ(
        call("POST", "/__admin/push/send", R"({"kind":"text","data":"{\"type\":\"kicked\",\"msg\":\"m\"}"})")
            .status,
        200);
    task.wait_blocking();
    ASSERT_TRUE(task.result().has_value());
    EXPECT_EQ(task.result()->text, "m");
    ASSERT_TRUE(push_->wait_for_frames(pet_service::PushFrame::Kind::Close, 1));

    const auto sessions = nlohmann::json::parse(call("GET", "/__admin/push/sessions").body);
    // The refused attempt is recorded too, so it comes first and the accepted one second.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["refusedStatus"], 403);
    EXPECT_EQ(sessions[1]["accepted"], true);
    EXPECT_THAT(sessions[1]["target"].get<std::string>(), HasSubstr("?petId=7&client=pc&clientId="));
    EXPECT_EQ(sessions[1]["received"][0]["kind"], "text");
    EXPECT_EQ(sessions[1]["received"][0]["data"], std::string(R"({"type":"ping"})"));
    EXPECT_EQ(sessions[1]["received"].back()["kind"], "close");
    EXPECT_FALSE(sessions[1]["received"].back().contains("code"));

    EXPECT_EQ(call("POST", "/__admin/push/reset").status, 200);
    EXPECT_EQ(nlohmann::json::parse(call("GET", "/__admin/push/sessions").body).size(), 0u);
    EXPECT_EQ(api_->request_count(), 0u);  // admin calls are not recorded
}

}  // namespace

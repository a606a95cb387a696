/*
 * Plays both sides of a QR sign-in against a running service: the computer creates a session and
 * polls it, while the phone's part is played by posts to the admin routes. The fixture's helpers
 * turn each step into one blocking HTTP request and hand back the parsed JSON. The steps of a test
 * build on each other, because the service keeps the session between requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "pet_service/qr_login.hpp"
#include "pet_service/server.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace {

namespace http = velk::http;
namespace text = velk::text;
using Json = nlohmann::json;

// What a script or another process sees of the stand-in's QR sign-in, over HTTP only.
struct QrStandIn : ::testing::Test {
    pet_service::Server service;

    Json call(std::string method, std::string path, std::string body = "") {
        http::Request request;
        request.method = std::move(method);
        request.url = service.url(path);
        if (!body.empty()) {
            request.body = std::move(body);
            request.content_type = "application/json";
        }
        request.timeout = std::chrono::seconds(5);
        auto reply = velk::runtime::block_on(http::send(std::move(request)));
        EXPECT_TRUE(reply);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed request is
        // recorded above and null is returned here before the reply is read.
        if (!reply) return nullptr;
        return Json::parse(reply->body);
    }
    Json poll(const Json& created) {
        // Both values are encoded so that a character such as & or + stays part of the value.
        return call(
            "GET", "/pet-api/api/qrlogin/poll?qrId=" + text::form_encode(created["qrId"].get<std::string>()) +
                       "&qrSecret=" + text::form_encode(created["qrSecret"].get<std::string>()));
    }
};

TEST_F(QrStandIn, ThePhoneActsThroughTheAdminRoutes) {
    const auto created =
        call("POST", "/pet-api/api/qrlogin/create", R"({"clientName":"pc","clientOs":"Windows"})");
    ASSERT_EQ(created["code"], 0);
    const auto data = created["data"];
    EXPECT_EQ(data["expiresIn"], 120);
    EXPECT_FALSE(data["qrContent"].get<std::string>().empty());

    call("POST", "/__admin/qr/hold", R"({"ms":0})");
    EXPECT_EQ(poll(data)["data"]["status"], "NEW");
    call("POST", "/__admin/qr/scan", "{}");
    EXPECT_EQ(poll(data)["data"]["status"], "SCANNED");
    call("POST", "/__admin/qr/confirm", R"({"data":{"tokenValue":"t","userId":4,"petId":7}})");
    const auto confirmed = poll(data)["data"];
    EXPECT_EQ(confirmed, Json::parse(R"({"status":"CONFIRMED","tokenValue":"t","userId":4,"petId":7})"));

    const auto sessions = call("GET", "/__admin/qr/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["clientOs"], "Windows");
    EXPECT_EQ(sessions[0]["status"], "CONFIRMED");
    // The three polls above: NEW, SCANNED and CONFIRMED.
    EXPECT_EQ(sessions[0]["polls"], 3);
}

TEST_F(QrStandIn, AWrongSecretOrACancelledSessionAnswersAServiceCode) {
    const auto data =
        call("POST", "/pet-api/api/qrlogin/create", R"({"clientName":"pc","clientOs":"Windows"})")["data"];
    Json forged = data;
    // Only the secret differs; the copied qrId still names the live session.
    forged["qrSecret"] = "guess";
    EXPECT_NE(poll(forged)["code"], 0);
    call("POST", "/pet-api/api/qrlogin/cancel",
         Json{{"qrId", data["qrId"]}, {"qrSecret", data["qrSecret"]}}.dump());
    // The secret is right this time, so the refusal comes from the cancel.
    EXPECT_NE(poll(data)["code"], 0);
    EXPECT_EQ(pet_service::qr::sessions(service)[0].status, "CANCELLED");
}

}  // namespace

#pragma once

// QR sign-in: create a session at the service and answer its code as SVG, poll its status (one
// long poll per call), store the credential once the phone confirms, or cancel the session.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "auth/texts.hpp"
#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/json_read.hpp"
#include "platform/result.hpp"

namespace velk::auth {

// The session being signed in with; its secret goes nowhere but to the service.
struct PendingQr {
    std::mutex mutex;
    std::optional<std::string> qrId;
    std::optional<std::string> qrSecret;
};
PendingQr& PENDING_QR();

struct QrCreateData {
    std::string qrId;
    std::string qrSecret;
    std::string qrContent;
    std::int32_t expiresIn = 0;
};

struct QrPollData {
    std::string status;
    std::optional<std::string> tokenName;
    std::optional<std::string> tokenValue;
    std::optional<std::int64_t> userId;
    std::optional<std::int64_t> petId;
    std::optional<std::string> nickName;
    std::optional<std::string> img;
};

const json::Record<QrCreateData>& qr_create_record();
const json::Record<QrPollData>& qr_poll_record();

inline constexpr std::string_view default_token_name = "tivro-pc";

// The confirmation's checks.
Result<std::string> require_token_value(std::optional<std::string> token_value);
Result<std::int64_t> require_user_id(std::optional<std::int64_t> user_id);
std::string token_name_or_default(std::optional<std::string> token_name);

// How the diagnostic lines write an optional value: None, Some(5), Some("text") (escaped).
std::string debug_text(const std::optional<std::string>& text);

// Commands. start answers {qrId, qrSvg, expiresIn}; poll {status} and, on "CONFIRMED", login;
// cancel null.
boost::asio::awaitable<Result<Json>> qr_login_start(std::string env, std::string client_os,
                                                    std::string client_name);
boost::asio::awaitable<Result<Json>> qr_login_poll(platform::App& app, std::string env);
boost::asio::awaitable<Result<Json>> qr_login_cancel(std::string env);

}  // namespace velk::auth

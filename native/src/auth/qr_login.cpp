/*
 * Runs the QR sign-in as three coroutines that share one pending session, an id and a secret
 * behind a mutex. A start asks the service for a session, draws its code and then makes it the
 * pending one; each poll works on a copy of it; a cancel takes it out before telling the service.
 * A poll answered with "CONFIRMED" goes on to confirm(), which checks the token and user, saves
 * the credential, ends the session and starts the pet refresh. The mutex is held only for short
 * copies and swaps, not across a co_await.
 */
#include "auth/qr_login.hpp"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive of the
// compiler, not of this code).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <iostream>

#include "auth/qr_svg.hpp"
#include "auth/texts.hpp"
#include "pets/refresh.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace velk::auth {
namespace {

struct Session {
    std::string qrId;
    std::string qrSecret;
};

// Returns both halves or nothing. The copy lets the caller wait on the network without holding the
// lock.
std::optional<Session> pending_copy() {
    auto& pending = PENDING_QR();
    std::lock_guard lock(pending.mutex);
    if (!pending.qrId || !pending.qrSecret) return std::nullopt;
    return Session{*pending.qrId, *pending.qrSecret};
}

// A confirmed poll ends only its own session: a newer start that happened while it waited keeps
// its session pending.
void clear_pending_if(const Session& session) {
    auto& pending = PENDING_QR();
    std::lock_guard lock(pending.mutex);
    // Both halves must match. Comparing and clearing under one lock keeps a start on another
    // thread from slipping its session in between.
    if (pending.qrId == session.qrId && pending.qrSecret == session.qrSecret) {
        pending.qrId.reset();
        pending.qrSecret.reset();
    }
}

Json status_answer(const std::string& status) {
    Json answer = Json::object();
    answer["status"] = status;
    return answer;
}

// The phone confirmed: the credential is stored, the session ends and the pet list follows.
Result<Json> confirm(platform::App& app, const Session& session, QrPollData data) {
    // An empty token is treated like a missing one, so the line below reports hasToken=false and
    // require_token_value refuses it.
    if (data.tokenValue && data.tokenValue->empty()) data.tokenValue.reset();
    // Written before the checks, so a confirmation that fails them still leaves a trace. It tells
    // only whether a token came, not its value.
    log::error_line(qr_confirmed_line(text::some_or_none(data.userId), text::some_or_none(data.petId),
                                      debug_text(data.tokenName), data.tokenValue.has_value()));
    // The token is checked before the user, so a reply that lacks both fails with no_token_text.
    auto token_value = require_token_value(std::move(data.tokenValue));
    if (!token_value) return fail(std::move(token_value.error()));
    auto user_id = require_user_id(data.userId);
    if (!user_id) return fail(std::move(user_id.error()));
    StoredCredential credential{
        .tokenName = token_name_or_default(std::move(data.tokenName)),
        .tokenValue = std::move(*token_value),
        .userId = *user_id,
        .nickName = data.nickName.value_or(""),
        .img = data.img.value_or(""),
        .petId = data.petId,
    };
    // Saving comes before ending the session: if the save fails, the session stays pending and can
    // be polled again, and no pet refresh is started.
    if (auto saved = save_credential(credential); !saved) return fail(std::move(saved.error()));
    clear_pending_if(session);
    pets::spawn_pet_refresh(app);
    Json answer = Json::object();
    answer["status"] = "CONFIRMED";
    // Built from the credential in hand, without reading the store again.
    answer["login"] = login_state_value(login_state_from_credential(credential));
    return answer;
}

}  // namespace

PendingQr& PENDING_QR() {
    // Created on the first call and shared by every caller afterwards; the language makes this
    // first construction safe across threads.
    static PendingQr value;
    return value;
}

const json::Record<QrCreateData>& qr_create_record() {
    using D = QrCreateData;
    // Built once, so the returned reference stays valid for later calls. All four fields are
    // required: a reply without one of them fails as a parse error.
    static const json::Record<D> record{"QrCreateData",
                                        {
                                            json::required("qrId", &D::qrId),
                                            json::required("qrSecret", &D::qrSecret),
                                            json::required("qrContent", &D::qrContent),
                                            json::required("expiresIn", &D::expiresIn),
                                        }};
    return record;
}

const json::Record<QrPollData>& qr_poll_record() {
    using D = QrPollData;
    // Only the status is required, so a poll that has nothing but a status to tell still parses.
    // What a confirmation needs beyond that is checked in confirm().
    static const json::Record<D> record{"QrPollData",
                                        {
                                            json::required("status", &D::status),
                                            json::defaulted("tokenName", &D::tokenName),
                                            json::defaulted("tokenValue", &D::tokenValue),
                                            json::defaulted("userId", &D::userId),
                                            json::defaulted("petId", &D::petId),
                                            json::defaulted("nickName", &D::nickName),
                                            json::defaulted("img", &D::img),
                                        }};
    return record;
}

Result<std::string> require_token_value(std::optional<std::string> token_value) {
    // Tests for absence only; confirm() has already turned an empty token into an absent one.
    if (!token_value) return fail(std::string(no_token_text));
    return std::move(*token_value);
}

Result<std::int64_t> require_user_id(std::optional<std::int64_t> user_id) {
    if (!user_id) return fail(std::string(no_user_text));
    return *user_id;
}

std::string token_name_or_default(std::optional<std::string> token_name) {
    // Only a missing name gets the default; an empty name is kept.
    return token_name ? std::move(*token_name) : std::string(default_token_name);
}

std::string debug_text(const std::optional<std::string>& text) {
    return text::some_or_none(text);
}

boost::asio::awaitable<Result<Json>> qr_login_start(std::string env, std::string client_os,
                                                    std::string client_name) {
    const http::Phrases phrases{qr_request_failed, qr_parse_failed};
    http::Request request;
    request.method = "POST";
    request.url = qr_login_url(env, "create");
    request.body =
        json_body(Json{{"clientName", std::move(client_name)}, {"clientOs", std::move(client_os)}});
    request.content_type = "application/json";
    request.timeout = std::chrono::seconds(10);
    auto reply = co_await http::send(std::move(request));
    http::status_first(reply);
    if (!reply) co_return fail(http::failure_text(reply.error(), phrases));
    // A status outside 200 to 299 fails here, before the body is parsed, so an error page is not
    // reported as a parse failure.
    if (reply->status < 200 || reply->status > 299)
        co_return fail(std::string(qr_request_failed) + http::status_failure_text(reply->status));
    auto envelope = read_api_envelope(reply->body, json::record_reader(qr_create_record()));
    if (!envelope) co_return fail(std::string(phrases.parse) + envelope.error());
    // The service's own message becomes the error text as it stands, without a prefix; it is empty
    // if the reply had no msg.
    if (envelope->code != 0) co_return fail(std::move(envelope->msg));
    if (!envelope->data) co_return fail(std::string(qr_data_empty_text));
    auto& data = *envelope->data;
    // Drawn before the session is stored, so content that cannot be drawn leaves the earlier
    // pending session in place.
    auto svg = qr_svg(data.qrContent);
    if (!svg) co_return fail(std::move(svg.error()));
    {
        // An older session is replaced without telling the service; it expires there by itself.
        auto& pending = PENDING_QR();
        std::lock_guard lock(pending.mutex);
        // Both halves change under one lock; otherwise a poll could pair the new id with the old
        // secret.
        pending.qrId = data.qrId;
        pending.qrSecret = data.qrSecret;
    }
    Json answer = Json::object();
    // The page gets the id but not the secret as a field, since poll and cancel take both from the
    // pending session.
    answer["qrId"] = data.qrId;
    answer["qrSvg"] = std::move(*svg);
    answer["expiresIn"] = data.expiresIn;
    co_return answer;
}

boost::asio::awaitable<Result<Json>> qr_login_poll(platform::App& app, std::string env) {
    const http::Phrases phrases{poll_failed, poll_parse_failed};
    // This copy serves the whole call: a start or cancel during the wait does not change the id
    // and secret used here.
    const auto session = pending_copy();
    if (!session) co_return fail(std::string(no_session_text));
    http::Request request;
    request.method = "GET";
    // Encoded because a character such as & or = inside either value would otherwise split the
    // query.
    request.url = qr_login_url(env, "poll") + "?qrId=" + text::form_encode(session->qrId) +
                  "&qrSecret=" + text::form_encode(session->qrSecret);
    // Longer than the 10 seconds of start, because the service may hold this request open until
    // the status changes.
    request.timeout = std::chrono::seconds(45);
    auto reply = co_await http::send(std::move(request));
    http::status_first(reply);
    if (!reply) co_return fail(http::failure_text(reply.error(), phrases));
    if (reply->status < 200 || reply->status > 299)
        co_return fail(std::string(poll_failed) + http::status_failure_text(reply->status));
    auto envelope = read_api_envelope(reply->body, json::record_reader(qr_poll_record()));
    if (!envelope) co_return fail(std::string(phrases.parse) + envelope.error());
    // Any non-zero code is answered as an expired session, not as an error. This test precedes the
    // data check because such a reply may carry no data. The pending session is left as it is.
    if (envelope->code != 0) co_return status_answer("EXPIRED");
    if (!envelope->data) co_return fail(std::string(poll_data_empty_text));
    auto& data = *envelope->data;
    // Every other status goes to the page unchanged, and the session stays pending for the next
    // poll.
    if (data.status != "CONFIRMED") co_return status_answer(data.status);

    co_return confirm(app, *session, std::move(data));
}

boost::asio::awaitable<Result<Json>> qr_login_cancel(std::string env) {
    std::optional<std::string> id, secret;
    {
        auto& pending = PENDING_QR();
        std::lock_guard lock(pending.mutex);
        // Taking and clearing are one step under the lock, so a second cancel finds nothing to
        // send and a later poll fails with no_session_text.
        id = std::exchange(pending.qrId, std::nullopt);
        secret = std::exchange(pending.qrSecret, std::nullopt);
    }
    // With nothing pending, the answer is null without a request.
    if (!id || !secret) co_return Json(nullptr);
    http::Request request;
    request.method = "POST";
    request.url = qr_login_url(env, "cancel");
    request.body = json_body(Json{{"qrId", *id}, {"qrSecret", *secret}});
    request.content_type = "application/json";
    request.timeout = std::chrono::seconds(5);
    request.read_body = false;  // the answer does not depend on it
    auto reply = co_await http::send(std::move(request));
    if (!reply) {
        // Only a request that could not be built fails the command. A failed send is logged and
        // still answers null, and an HTTP error status is ignored. In each case the pending
        // session is already gone.
        if (reply.error().stage == http::Stage::Build) {
            co_return fail(std::string(http::client_build_failed) + reply.error().description);
        }
        if (reply.error().stage == http::Stage::Send) {
            log::error_line(std::string(qr_cancel_failed_line) + reply.error().description);
        }
    }
    // The reply says nothing that matters: the session is gone here either way.
    co_return Json(nullptr);
}

}  // namespace velk::auth

#include "auth/revoke.hpp"

#include "auth/env.hpp"
#include "auth/texts.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace velk::auth {

boost::asio::awaitable<void> revoke_token_task(std::string env, StoredCredential credential) {
    http::Request request;
    request.method = "POST";
    request.url = api_base_for_env(env) + "/pet-api/api/qrlogin/logout";
    request.credential = http::Header{credential.tokenName, credential.tokenValue};
    request.timeout = std::chrono::seconds(5);
    // Only the status is told: a body that is slow to come must not turn it into a failure.
    request.read_body = false;
    auto reply = co_await http::send(std::move(request));
    if (!reply) {
        if (reply.error().stage == http::Stage::Build) {
            log::error_line(std::string(revoke_client_failed_line) + reply.error().description);
        } else {
            log::error_line(std::string(revoke_failed_line) + reply.error().description);
        }
        co_return;
    }
    // One write a line, so that lines from other threads do not cut into it. Whatever the status: the
    // service's answer changes nothing here, and there is no retry.
    log::error_line(revoke_sent_line(http::status_text(reply->status)));
}

}  // namespace velk::auth

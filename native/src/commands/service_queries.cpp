/*
 * Each query here builds a request, awaits http::send and then checks the reply in a fixed order:
 * transport error, status outside 200 to 299, unreadable body, and last the service's own `code`.
 * Only a `code` of 0 counts as success, but the queries treat other values differently: the clip
 * and profile queries log them and answer with an empty value, while the update check fails. Clip
 * and update replies are read through typed record descriptions; the profile reply is picked apart
 * by hand, because its `data` is handed on without a fixed shape.
 */
#include "commands/service_queries.hpp"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive of the
// compiler, not of this code).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "commands/texts.hpp"
#include "config/app_config.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace velk::commands {
namespace {

// A refused query of the profile or the version: its phrase, then "HTTP", the status and its reason.
std::string refused_text(std::string_view phrase, long status) {
    return std::string(phrase) + http::status_failure_text(status);
}

// Both descriptions are function-local statics, built once on the first call, so the returned
// reference stays valid between calls. `video` has to come before `record`, whose reader for
// `data` is made from it.
const json::Record<ApiResp>& api_resp_record() {
    static const json::Record<PetVideoData> video{
        "PetVideoData", {json::optional("generatedVideoUrl", &PetVideoData::generatedVideoUrl)}};
    static const json::Record<ApiResp> record{
        "ApiResp",
        {
            json::required("code", &ApiResp::code),
            json::required("msg", &ApiResp::msg),
            json::optional("data", &ApiResp::data, json::optional_of(json::record_reader(video))),
        }};
    return record;
}

// Only `code` must be present. A reply of {"code":0} is therefore accepted, with an empty `msg`
// and no `data`, and check_update has to cope with both.
const json::Record<UpdateEnvelope>& update_envelope_record() {
    using D = DesktopUpdateData;
    static const json::Record<D> data{"DesktopUpdateData",
                                      {
                                          json::defaulted("hasUpdate", &D::hasUpdate),
                                          json::defaulted("latestVersion", &D::latestVersion),
                                          json::defaulted("downloadUrl", &D::downloadUrl),
                                          json::defaulted("notes", &D::notes),
                                          json::defaulted("isForceUpdate", &D::isForceUpdate),
                                      }};
    static const json::Record<UpdateEnvelope> record{
        "UpdateEnvelope",
        {
            json::required("code", &UpdateEnvelope::code),
            json::defaulted("msg", &UpdateEnvelope::msg),
            json::defaulted("data", &UpdateEnvelope::data, json::optional_of(json::record_reader(data))),
        }};
    return record;
}

// The last member of that name, as the plain JSON reading keeps it.
std::optional<json::Value> last_member(const json::Value& object, std::string_view name) {
    // A reply that is an array or a bare number has no members, so its code reads as -1 and its
    // message as the fallback text.
    if (object.kind() != json::Kind::Object) return std::nullopt;
    std::optional<json::Value> found;
    // The loop runs on after a match so that a later duplicate wins: {"code":1,"code":0} gives 0.
    for (const auto& member : object.children())
        if (member.key() == name) found = member;
    return found;
}

}  // namespace

// A body without `code` or `msg` is an error; one without `data` or without the URL inside it is
// not.
Result<ApiResp> read_api_resp(std::string_view body) {
    return json::read_record(body, api_resp_record());
}

// The strings are taken by value because the coroutine suspends during the request, and a
// reference to a caller's temporary could dangle by then.
boost::asio::awaitable<Result<Json>> get_latest_pet_video(std::string env, std::int64_t pet_id,
                                                          std::string sys_type) {
    const http::Phrases phrases{video_request_failed, video_parse_failed};
    http::Request request;
    request.method = "GET";
    // sysType goes in as given: the page's value needs no encoding.
    request.url = auth::api_base_for_env(env) + "/pet-api/lot/getPetLatestPosture/V2" +
                  "?petId=" + std::to_string(pet_id) + "&sysType=" + sys_type;
    request.timeout = std::chrono::seconds(5);
    auto reply = co_await http::send(std::move(request));
    // This has to run before the error check: a refusal whose body then failed to arrive is
    // reported by its status, not as a broken transfer.
    http::status_first(reply);
    if (!reply) co_return fail(http::failure_text(reply.error(), phrases));
    if (reply->status < 200 || reply->status > 299)
        co_return fail(std::string(http_request_failed) + http::status_text(reply->status));
    auto envelope = read_api_resp(reply->body);
    if (!envelope) co_return fail(std::string(phrases.parse) + envelope.error());
    // A non-zero code still counts as a successful command with no clip; the reason goes only to
    // the log.
    if (envelope->code != 0) {
        log::error_line(no_video_line(pet_id, envelope->code, envelope->msg));
        co_return Json("");
    }
    if (!envelope->data || !envelope->data->generatedVideoUrl) co_return Json("");
    // A URL made up of white space alone trims to "", the same answer as having no clip.
    co_return Json(std::string(text::trim_unicode_space(*envelope->data->generatedVideoUrl)));
}

// The kind is checked before the integer is read. A missing code, or a text such as "0", gives -1,
// which is not 0 and so sends the caller down its failure path. A -1 sent by the service itself
// looks the same.
std::int64_t profile_code(const json::Value& reply) {
    const auto code = last_member(reply, "code");
    if (!code || code->kind() != json::Kind::Integer) return -1;
    return code->integer();
}

// Used for the log line only; the page gets null whatever the message says.
std::string profile_msg(const json::Value& reply) {
    const auto msg = last_member(reply, "msg");
    if (!msg || msg->kind() != json::Kind::String) return std::string(unknown_error_text);
    return std::string(msg->text());
}

boost::asio::awaitable<Result<Json>> get_pet_behavior_profile(std::string env, std::int64_t pet_id) {
    const http::Phrases phrases{profile_request_failed, profile_parse_failed};
    // Without a stored credential the command fails here, before any request is made.
    auto record = auth::load_credential();
    if (!record) co_return fail(std::string(auth::not_signed_in_text));
    http::Request request;
    request.method = "GET";
    request.url =
        auth::api_base_for_env(env) + "/pet-api/pet/behavior/profile?petId=" + std::to_string(pet_id);
    request.credential = http::Header{record->tokenName, record->tokenValue};
    request.timeout = std::chrono::seconds(10);
    // The request has been given its credential by now, so the loaded record is dropped instead of
    // staying in the coroutine frame for a wait of up to ten seconds.
    record.reset();
    auto reply = co_await http::send(std::move(request));
    http::status_first(reply);
    if (!reply) co_return fail(http::failure_text(reply.error(), phrases));
    // A 401 here is only a failed query: the sign-in stays.
    if (reply->status < 200 || reply->status > 299)
        co_return fail(refused_text(profile_request_failed, reply->status));
    auto doc = json::Document::parse(reply->body);
    if (!doc) co_return fail(std::string(phrases.parse) + doc.error());
    const auto root = doc->root();
    const auto code = profile_code(root);
    // Success without a `data` member gives null too, but unlike a refused code it leaves no log
    // line.
    if (code == 0) {
        const auto data = last_member(root, "data");
        co_return data ? data->to_json() : Json(nullptr);
    }
    log::error_line(no_profile_line(pet_id, code, profile_msg(root)));
    co_return Json(nullptr);
}

Result<UpdateEnvelope> read_update_envelope(std::string_view body) {
    return json::read_record(body, update_envelope_record());
}

// Starts from the answer "nothing newer", with both versions set to the current one, and lets the
// service's data override it. Without data that starting answer is returned as it stands.
UpdateCheckResult update_check_result(const std::optional<DesktopUpdateData>& data,
                                      std::string current_version) {
    UpdateCheckResult result;
    result.currentVersion = current_version;
    result.latestVersion = current_version;
    if (!data) return result;
    // An update that cannot be downloaded is not offered: hasUpdate true with an empty downloadUrl
    // comes out as false, though a latestVersion such as "2.0" is still reported.
    result.hasUpdate = data->hasUpdate && !data->downloadUrl.empty();
    if (!data->latestVersion.empty()) result.latestVersion = data->latestVersion;
    result.downloadUrl = data->downloadUrl;
    result.notes = data->notes;
    result.isForceUpdate = data->isForceUpdate;
    return result;
}

// All six keys are written every time, empty texts included, so the receiver need not handle
// missing ones.
Json update_check_value(const UpdateCheckResult& result) {
    Json out = Json::object();
    out["hasUpdate"] = result.hasUpdate;
    out["currentVersion"] = result.currentVersion;
    out["latestVersion"] = result.latestVersion;
    out["downloadUrl"] = result.downloadUrl;
    out["notes"] = result.notes;
    out["isForceUpdate"] = result.isForceUpdate;
    return out;
}

boost::asio::awaitable<Result<Json>> check_update() {
    const http::Phrases phrases{update_request_failed, update_parse_failed};
    const std::string version(config::version);
    const std::string env = auth::service_env();
    http::Request request;
    request.method = "POST";
    request.url = auth::api_base_for_env(env) + "/pet-api/sysAppVersion/desktop/checkUpdate";
    request.body = auth::json_body(Json{{"currentVersion", version}, {"platform", "windows"}});
    request.content_type = "application/json";
    request.timeout = std::chrono::seconds(8);
    auto reply = co_await http::send(std::move(request));
    http::status_first(reply);
    if (!reply) co_return fail(http::failure_text(reply.error(), phrases));
    if (reply->status < 200 || reply->status > 299)
        co_return fail(refused_text(update_request_failed, reply->status));
    auto envelope = read_update_envelope(reply->body);
    if (!envelope) co_return fail(std::string(phrases.parse) + envelope.error());
    // Here a non-zero code is a real failure. The service's message is shown when there is one;
    // `msg` may be absent from the reply, hence the fallback text.
    if (envelope->code != 0)
        co_return fail(envelope->msg.empty() ? std::string(update_failed_text) : envelope->msg);
    co_return update_check_value(update_check_result(envelope->data, version));
}

}  // namespace velk::commands

#include "main/dispatch.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <optional>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "auth/qr_login.hpp"
#include "commands/clip_cache.hpp"
#include "commands/service_queries.hpp"
#include "commands/settings_keys.hpp"
#include "main/texts.hpp"
#include "pets/logout.hpp"
#include "pets/pet_state.hpp"
#include "pets/refresh.hpp"
#include "pets/switch_pet.hpp"
#include "platform/json_read.hpp"
#include "platform/log.hpp"
#include "platform/page_bridge.hpp"
#include "platform/runtime.hpp"
#include "platform/settings_store.hpp"
#include "tray/tray_menu.hpp"
#include "ws/channel_state.hpp"

namespace velk::app {
namespace {

namespace asio = boost::asio;
using platform::InvokeReply;
using platform::bridge::argument_error;
using Args = std::variant<Json, platform::Bytes>;

// ---- Arguments -----------------------------------------------------------------------------

// The argument `key` as JSON, or the argument error for a missing key, a non-object argument
// or a bytes payload.
Result<Json> argument(std::string_view command, const Args& args, std::string_view key) {
    if (std::holds_alternative<platform::Bytes>(args))
        return fail(argument_error(command, key, bytes_payload_text(command, key)));
    const Json& object = std::get<Json>(args);
    auto it = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || it == object.end())
        return fail(argument_error(command, key, platform::bridge::missing_key_text(command, key)));
    return *it;
}

// Reads the JSON value with one of the strict readers, so that a mismatch is described in the
// same words as a mismatch in a service reply.
template <class T>
Result<T> typed_argument(std::string_view command, const Args& args, std::string_view key,
                         Result<T> (*reader)(const json::Value&)) {
    auto value = argument(command, args, key);
    if (!value) return fail(value.error());
    auto doc = json::Document::parse(value->dump());
    if (!doc) return fail(argument_error(command, key, doc.error()));
    auto read = reader(doc->root());
    if (!read) return fail(argument_error(command, key, read.error()));
    return std::move(*read);
}

Result<std::string> text_argument(std::string_view command, const Args& args, std::string_view key) {
    return typed_argument<std::string>(command, args, key, json::read_string);
}

Result<bool> bool_argument(std::string_view command, const Args& args, std::string_view key) {
    return typed_argument<bool>(command, args, key, json::read_bool);
}

Result<std::int64_t> i64_argument(std::string_view command, const Args& args, std::string_view key) {
    return typed_argument<std::int64_t>(command, args, key, json::read_i64);
}

Result<InvokeReply> json_reply(Result<Json> value) {
    if (!value) return fail(value.error());
    return InvokeReply(std::move(*value));
}

Result<InvokeReply> null_reply() {
    return InvokeReply(Json(nullptr));
}

// ---- The shell's own commands --------------------------------------------------------------

Result<InvokeReply> quit_app(platform::App& app) {
    app.exit(0);
    return null_reply();
}

Result<InvokeReply> set_locale(platform::App& app, const Args& args) {
    auto locale = text_argument("set_locale", args, "locale");
    if (!locale) return fail(locale.error());
    if (auto stored = commands::store_setting(app, "locale", Json(*locale)); !stored)
        return fail(stored.error());
    tray::rebuild_tray_menu(app);
    (void)app.emit("settings-changed", nullptr);
    return null_reply();
}

Result<InvokeReply> set_keep_logged_in(platform::App& app, const Args& args) {
    auto keep = bool_argument("set_keep_logged_in", args, "keep");
    if (!keep) return fail(keep.error());
    if (auto stored = commands::store_setting(app, "keepLoggedIn", Json(*keep)); !stored)
        return fail(stored.error());
    log::error_line(keep_logged_in_line(*keep));
    return null_reply();
}

// ---- Synchronous commands ------------------------------------------------------------------

using SyncBody = Result<InvokeReply> (*)(platform::App& app, const Args& args);

struct SyncCommand {
    std::string_view name;
    SyncBody body;
};

const std::array<SyncCommand, 12>& sync_commands() {
    static const std::array<SyncCommand, 12> table{{
        {"get_login_state", [](platform::App&, const Args&) { return json_reply(auth::get_login_state()); }},
        {"logout",
         [](platform::App& app, const Args&) {
             pets::logout(app);
             return null_reply();
         }},
        {"switch_current_pet",
         [](platform::App& app, const Args& args) -> Result<InvokeReply> {
             auto pet_id = i64_argument("switch_current_pet", args, "petId");
             if (!pet_id) return fail(pet_id.error());
             return json_reply(pets::switch_current_pet_reply(app, *pet_id));
         }},
        {"get_pet_state",
         [](platform::App& app, const Args&) { return json_reply(pets::get_pet_state(app)); }},
        {"ws_status", [](platform::App&, const Args&) { return json_reply(ws::ws_status_reply()); }},
        {"ws_current_pet",
         [](platform::App&, const Args&) { return json_reply(ws::ws_current_pet_reply()); }},
        {"ws_disconnect",
         [](platform::App& app, const Args&) { return json_reply(ws::ws_disconnect_reply(app)); }},
        {"quit_app", [](platform::App& app, const Args&) { return quit_app(app); }},
        {"set_locale", set_locale},
        {"get_app_env", [](platform::App&, const Args&) { return json_reply(Json(auth::app_env())); }},
        {"get_keep_logged_in",
         [](platform::App& app, const Args&) { return json_reply(Json(commands::keep_logged_in(app))); }},
        {"set_keep_logged_in", set_keep_logged_in},
    }};
    return table;
}

// ---- Asynchronous commands -----------------------------------------------------------------

asio::awaitable<Result<InvokeReply>> qr_login_start(Args args) {
    constexpr std::string_view name = "qr_login_start";
    auto env = text_argument(name, args, "env");
    if (!env) co_return fail(env.error());
    auto client_os = text_argument(name, args, "clientOs");
    if (!client_os) co_return fail(client_os.error());
    auto client_name = text_argument(name, args, "clientName");
    if (!client_name) co_return fail(client_name.error());
    co_return json_reply(co_await auth::qr_login_start(*env, *client_os, *client_name));
}

asio::awaitable<Result<InvokeReply>> qr_login_poll(platform::App& app, Args args) {
    auto env = text_argument("qr_login_poll", args, "env");
    if (!env) co_return fail(env.error());
    co_return json_reply(co_await auth::qr_login_poll(app, *env));
}

asio::awaitable<Result<InvokeReply>> qr_login_cancel(Args args) {
    auto env = text_argument("qr_login_cancel", args, "env");
    if (!env) co_return fail(env.error());
    co_return json_reply(co_await auth::qr_login_cancel(*env));
}

asio::awaitable<Result<InvokeReply>> refresh_pet_list(platform::App& app, Args) {
    co_return json_reply(co_await pets::refresh_pet_list_reply(app));
}

asio::awaitable<Result<InvokeReply>> apply_settings(platform::App& app, Args args) {
    // The one optional argument: a bytes payload still fails it, as it would a required one.
    if (std::holds_alternative<platform::Bytes>(args)) {
        auto refused = argument("apply_settings", args, "autostart");
        co_return fail(refused.error());
    }
    co_return json_reply(commands::apply_settings(app, std::get<Json>(args)));
}

asio::awaitable<Result<InvokeReply>> get_latest_pet_video(Args args) {
    constexpr std::string_view name = "get_latest_pet_video";
    auto env = text_argument(name, args, "env");
    if (!env) co_return fail(env.error());
    auto pet_id = i64_argument(name, args, "petId");
    if (!pet_id) co_return fail(pet_id.error());
    auto sys_type = text_argument(name, args, "sysType");
    if (!sys_type) co_return fail(sys_type.error());
    co_return json_reply(co_await commands::get_latest_pet_video(*env, *pet_id, *sys_type));
}

asio::awaitable<Result<InvokeReply>> fetch_pet_video(platform::App& app, Args args) {
    auto url = text_argument("fetch_pet_video", args, "url");
    if (!url) co_return fail(url.error());
    auto bytes = co_await commands::fetch_pet_video(app, *url);
    if (!bytes) co_return fail(bytes.error());
    co_return InvokeReply(std::move(*bytes));
}

asio::awaitable<Result<InvokeReply>> get_pet_behavior_profile(Args args) {
    constexpr std::string_view name = "get_pet_behavior_profile";
    auto env = text_argument(name, args, "env");
    if (!env) co_return fail(env.error());
    auto pet_id = i64_argument(name, args, "petId");
    if (!pet_id) co_return fail(pet_id.error());
    co_return json_reply(co_await commands::get_pet_behavior_profile(*env, *pet_id));
}

asio::awaitable<Result<InvokeReply>> check_update(Args) {
    co_return json_reply(co_await commands::check_update());
}

// Runs one asynchronous command as its own task and answers from it; a body that throws still
// answers, so the page's call never hangs.
asio::awaitable<void> answer_from_task(asio::awaitable<Result<InvokeReply>> body, platform::Replier reply) {
    std::optional<Result<InvokeReply>> answer;
    try {
        answer.emplace(co_await std::move(body));
    } catch (const std::exception& error) {
        answer.emplace(fail(error.what()));
    }
    reply(std::move(*answer));
}

std::optional<asio::awaitable<Result<InvokeReply>>> async_body(platform::App& app, std::string_view name,
                                                               Args args) {
    if (name == "qr_login_start") return qr_login_start(std::move(args));
    if (name == "qr_login_poll") return qr_login_poll(app, std::move(args));
    if (name == "qr_login_cancel") return qr_login_cancel(std::move(args));
    if (name == "refresh_pet_list") return refresh_pet_list(app, std::move(args));
    if (name == "apply_settings") return apply_settings(app, std::move(args));
    if (name == "get_latest_pet_video") return get_latest_pet_video(std::move(args));
    if (name == "fetch_pet_video") return fetch_pet_video(app, std::move(args));
    if (name == "get_pet_behavior_profile") return get_pet_behavior_profile(std::move(args));
    if (name == "check_update") return check_update(std::move(args));
    return std::nullopt;
}

}  // namespace

bool invoke_dispatch(platform::App& app, platform::InvokeRequest request, platform::Replier reply) {
    for (const auto& command : sync_commands()) {
        if (command.name != request.command) continue;
        reply(command.body(app, request.args));
        return true;
    }
    auto body = async_body(app, request.command, std::move(request.args));
    if (!body) return false;
    runtime::spawn(command_task_name(request.command), answer_from_task(std::move(*body), std::move(reply)));
    return true;
}

}  // namespace velk::app

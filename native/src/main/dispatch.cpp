/*
 * Runs a page's command by name and answers through the replier. invoke_dispatch first searches
 * the table of synchronous commands, whose bodies run and reply before it returns. Any other name
 * goes to async_body, which picks a coroutine; that is spawned as a task and replies when it
 * finishes. Required arguments pass through typed_argument on both routes, so a bad one is
 * reported in the same form. A false result means that no command has the name and that the
 * replier has not been called.
 */
#include "main/dispatch.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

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
    // A bytes payload has no keys, so asking it for any key fails. This test must come first:
    // std::get<Json> below would throw on bytes.
    if (std::holds_alternative<platform::Bytes>(args))
        return fail(argument_error(command, key, bytes_payload_text(command, key)));
    const Json& object = std::get<Json>(args);
    // An array, a string or null is treated like an object without the key. A key that is present
    // with the value null counts as found and is left to the typed reader.
    auto it = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || it == object.end())
        return fail(argument_error(command, key, platform::bridge::missing_key_text(command, key)));
    return *it;
}

// The strict reader of each argument type, so that a mismatch is described in the same words as
// a mismatch in a service reply.
template <class T>
Result<T> read_value(const json::Value& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return json::read_string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return json::read_bool(value);
    } else {
        // A further argument type needs a branch of its own; until it has one, the build stops
        // here.
        static_assert(std::is_same_v<T, std::int64_t>);
        return json::read_i64(value);
    }
}

// Joins the two steps, finding the key and reading its type, and puts both kinds of failure into
// the argument error text.
template <class T>
Result<T> typed_argument(std::string_view command, const Args& args, std::string_view key) {
    auto value = argument(command, args, key);
    if (!value) return fail(value.error());
    // The readers take a json::Value, not a Json, so the value is written out and parsed again.
    // The document stays alive until the read result has been returned.
    auto doc = json::Document::parse(value->dump());
    if (!doc) return fail(argument_error(command, key, doc.error()));
    auto read = read_value<T>(doc->root());
    if (!read) return fail(argument_error(command, key, read.error()));
    return std::move(*read);
}

// Reports success as a bool so that the fold in read_arguments can chain calls with &&. `error` is
// written on failure only, and the slot then stays empty.
template <class T>
bool read_into(std::optional<T>& slot, std::string& error, std::string_view command, const Args& args,
               std::string_view key) {
    auto value = typed_argument<T>(command, args, key);
    if (!value) {
        error = std::move(value.error());
        return false;
    }
    slot = std::move(*value);
    return true;
}

// A command without arguments uses none of the parameters.
template <class... T, std::size_t... I>
Result<std::tuple<T...>> read_arguments(
    [[maybe_unused]] std::string_view command, [[maybe_unused]] const Args& args,
    [[maybe_unused]] const std::array<std::string_view, sizeof...(T)>& keys, std::index_sequence<I...>) {
    // The slots start empty and are filled one by one. With no types at all the fold is true, and
    // the result is an empty tuple.
    std::tuple<std::optional<T>...> slots;
    std::string error;
    // && stops at the first failure: the keys are read in their order and the first failing one
    // is the answer.
    if (!(read_into(std::get<I>(slots), error, command, args, keys[I]) && ...)) return fail(std::move(error));
    // Every slot holds a value here, because the fold above has returned otherwise.
    return std::tuple<T...>(std::move(*std::get<I>(slots))...);
}

// A command's declared arguments, of the types T and under `keys`, read at once.
template <class... T>
Result<std::tuple<T...>> arguments(std::string_view command, const Args& args,
                                   const std::array<std::string_view, sizeof...(T)>& keys) {
    return read_arguments<T...>(command, args, keys, std::index_sequence_for<T...>{});
}

// Passes an error on unchanged and wraps a value as the JSON form of a reply.
Result<InvokeReply> json_reply(Result<Json> value) {
    if (!value) return fail(value.error());
    return InvokeReply(std::move(*value));
}

// The success answer of commands that have nothing to return.
Result<InvokeReply> null_reply() {
    return InvokeReply(Json(nullptr));
}

// ---- The shell's own commands --------------------------------------------------------------

Result<InvokeReply> quit_app(platform::App& app) {
    app.exit(0);
    return null_reply();
}

// The order matters: the locale is stored before the menu is rebuilt and the pages are notified.
// If storing fails, neither happens and the page gets the cause.
Result<InvokeReply> set_locale(platform::App& app, const Args& args) {
    auto locale = typed_argument<std::string>("set_locale", args, "locale");
    if (!locale) return fail(locale.error());
    if (auto stored = commands::store_setting(app, "locale", Json(*locale)); !stored)
        return fail(stored.error());
    tray::rebuild_tray_menu(app);
    (void)app.emit("settings-changed", nullptr);
    return null_reply();
}

// The line is logged only once the value has been saved, so the log does not report a choice that
// failed to store.
Result<InvokeReply> set_keep_logged_in(platform::App& app, const Args& args) {
    auto keep = typed_argument<bool>("set_keep_logged_in", args, "keep");
    if (!keep) return fail(keep.error());
    if (auto stored = commands::store_setting(app, "keepLoggedIn", Json(*keep)); !stored)
        return fail(stored.error());
    log::error_line(keep_logged_in_line(*keep));
    return null_reply();
}

// ---- Synchronous commands ------------------------------------------------------------------

using SyncBody = Result<InvokeReply> (*)(platform::App& app, const Args& args);

// The body is a plain function pointer, so a lambda in the table cannot capture anything; what it
// needs comes in through `app` and `args`.
struct SyncCommand {
    std::string_view name;
    SyncBody body;
};

// Built once, on the first call. The 12 must equal the number of rows: with fewer rows the rest
// would have an empty name and a null body.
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
             // The number is read strictly as a 64-bit integer, and a mismatch is answered before
             // any pet is switched.
             auto pet_id = typed_argument<std::int64_t>("switch_current_pet", args, "petId");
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

// Reads the command's declared arguments, then awaits `query` with them and answers with its JSON.
template <class... T, class Query>
asio::awaitable<Result<InvokeReply>> json_query(std::string command, Args args,
                                                std::array<std::string_view, sizeof...(T)> keys,
                                                Query query) {
    // Everything read here was passed by value and lives in the coroutine's own frame, since the
    // caller's request may be gone by the time the task runs. On a bad argument the query is not
    // called.
    auto read = arguments<T...>(command, args, keys);
    if (!read) co_return fail(read.error());
    // std::apply spreads the tuple over the query's parameters: <string, int64_t> with the keys
    // "env" and "petId" becomes query(env, petId).
    co_return json_reply(co_await std::apply(query, std::move(*read)));
}

asio::awaitable<Result<InvokeReply>> apply_settings(platform::App& app, Args args) {
    // The one optional argument: a bytes payload still fails it, as it would a required one.
    if (std::holds_alternative<platform::Bytes>(args)) {
        // Called for its error text alone; with bytes it fails for any key, so error() is present.
        auto refused = argument("apply_settings", args, "autostart");
        co_return fail(refused.error());
    }
    // Nothing is awaited in this call: the settings work runs through in one go inside the task.
    co_return json_reply(commands::apply_settings(app, std::get<Json>(args)));
}

// Stays apart from json_query because its reply carries the fetched bytes, not JSON.
asio::awaitable<Result<InvokeReply>> fetch_pet_video(platform::App& app, Args args) {
    auto url = typed_argument<std::string>("fetch_pet_video", args, "url");
    if (!url) co_return fail(url.error());
    auto bytes = co_await commands::fetch_pet_video(app, *url);
    if (!bytes) co_return fail(bytes.error());
    co_return InvokeReply(std::move(*bytes));
}

// Runs one asynchronous command as its own task and answers from it; a body that throws still
// answers, so the page's call never hangs.
asio::awaitable<void> answer_from_task(asio::awaitable<Result<InvokeReply>> body, platform::Replier reply) {
    // Empty until the body has either returned or thrown; one of the two fills it.
    std::optional<Result<InvokeReply>> answer;
    try {
        answer.emplace(co_await std::move(body));
    } catch (const std::exception& error) {
        answer.emplace(fail(error.what()));
    }
    // Outside the try block, so an exception from the reply itself cannot lead to a second answer.
    reply(std::move(*answer));
}

// Only chooses and creates the coroutine; an awaitable does not start until it is awaited. At most
// one branch is taken, so `args` is moved once.
std::optional<asio::awaitable<Result<InvokeReply>>> async_body(platform::App& app, std::string_view name,
                                                               Args args) {
    using std::int64_t;
    using std::string;
    // The task outlives the request, so the command's name goes into it as a copy.
    const string command(name);
    // Types, keys and the query's parameters match by position: reordering one of the three lists
    // means reordering the others.
    if (name == "qr_login_start")
        return json_query<string, string, string>(command, std::move(args), {"env", "clientOs", "clientName"},
                                                  auth::qr_login_start);
    // The lambda supplies `app`, which is not a page argument. It is held by reference and must
    // outlive the task.
    if (name == "qr_login_poll")
        return json_query<string>(command, std::move(args), {"env"},
                                  [&app](string env) { return auth::qr_login_poll(app, std::move(env)); });
    if (name == "qr_login_cancel")
        return json_query<string>(command, std::move(args), {"env"}, auth::qr_login_cancel);
    if (name == "refresh_pet_list")
        return json_query<>(command, std::move(args), {},
                            [&app] { return pets::refresh_pet_list_reply(app); });
    if (name == "apply_settings") return apply_settings(app, std::move(args));
    if (name == "get_latest_pet_video")
        return json_query<string, int64_t, string>(command, std::move(args), {"env", "petId", "sysType"},
                                                   commands::get_latest_pet_video);
    if (name == "fetch_pet_video") return fetch_pet_video(app, std::move(args));
    if (name == "get_pet_behavior_profile")
        return json_query<string, int64_t>(command, std::move(args), {"env", "petId"},
                                           commands::get_pet_behavior_profile);
    if (name == "check_update") return json_query<>(command, std::move(args), {}, commands::check_update);
    // No asynchronous command has this name either.
    return std::nullopt;
}

}  // namespace

bool invoke_dispatch(platform::App& app, platform::InvokeRequest request, platform::Replier reply) {
    for (const auto& command : sync_commands()) {
        // Names are compared exactly, including case.
        if (command.name != request.command) continue;
        reply(command.body(app, request.args));
        return true;
    }
    // The arguments are given away here, but request.command remains usable for the task name
    // below.
    auto body = async_body(app, request.command, std::move(request.args));
    // `reply` has not been moved yet, so the caller can still answer an unknown command.
    if (!body) return false;
    // True is returned as soon as the task is spawned; it says that the command was accepted, not
    // that it succeeded.
    runtime::spawn(command_task_name(request.command), answer_from_task(std::move(*body), std::move(reply)));
    return true;
}

}  // namespace velk::app

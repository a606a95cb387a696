/*
 * Turns a page's reserved command into an operation name, has that name checked, and passes the
 * call to the handler of its group, which reads the arguments and calls the App. run() is the
 * entry; it builds one Call that borrows the request, and the helpers in detail share it. Argument
 * readers return a value or an error text, and the handlers pass the first such failure back.
 * Replies are JSON: an operation with nothing to report answers null, and an unknown one gets the
 * not-found text.
 */
#pragma once

// The built-in operations a page may call under reserved "plugin:<group>|<op>" names: window
// control and queries, events, the version, the settings store, the URL opener and launch at
// login. Each is checked against the permission set before it runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/page_bridge.hpp"
#include "platform/result.hpp"
#include "platform/settings_store.hpp"

// Defined inline here so the references to the backend's App functions come from the backend's
// own library (or the test), whichever backend is linked.

namespace velk::platform::builtins {

// Looks at the prefix only, so a malformed name such as "plugin:window" still counts as built-in;
// run() then answers it with the not-found text.
inline bool is_builtin(std::string_view command);

// "plugin:window|show" -> "window.show"; fails for a name without group and operation.
inline Result<std::string> permission_name(std::string_view command);

using PermissionCheck = std::function<Status(const PermissionRequest&)>;

// Runs one call on the main thread. `origin` is the calling page's origin and
// `request.window_label` its window; a call the check refuses does not run.
inline Result<InvokeReply> run(App& app, const PermissionCheck& check, const InvokeRequest& request,
                               std::string_view origin);

namespace detail {

inline constexpr std::string_view prefix = "plugin:";

// Holds references only, so it must not outlive the request that run() was given. args is the
// request's JSON, or a null value when the page sent raw bytes.
struct Call {
    const InvokeRequest& request;
    const Json& args;
};

inline std::string arg_error(const Call& call, std::string_view key, std::string_view cause) {
    return bridge::argument_error(call.request.command, key, cause);
}

// The pointer leads into the call's own arguments and is good only as long as they are. A key that
// is present with the value null is returned as a value; only an absent key is an error.
inline Result<const Json*> field(const Call& call, std::string_view key) {
    if (!call.args.is_object()) return fail(arg_error(call, key, "the arguments are not an object"));
    auto it = call.args.find(std::string(key));
    if (it == call.args.end())
        return fail(arg_error(call, key, bridge::missing_key_text(call.request.command, key)));
    return &*it;
}

inline Result<std::string> text_arg(const Call& call, std::string_view key) {
    auto value = field(call, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_string())
        return fail(arg_error(call, key, "expected a string, got " + std::string((*value)->type_name())));
    return (*value)->get<std::string>();
}

inline Result<bool> bool_arg(const Call& call, std::string_view key) {
    auto value = field(call, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_boolean())
        return fail(arg_error(call, key, "expected a boolean, got " + std::string((*value)->type_name())));
    return (*value)->get<bool>();
}

inline Result<double> size_arg(const Call& call, std::string_view key) {
    auto value = field(call, key);
    if (!value) return fail(value.error());
    if (!(*value)->is_number())
        return fail(arg_error(call, key, "expected a number, got " + std::string((*value)->type_name())));
    auto number = (*value)->get<double>();
    // Both ends are allowed: 1 and 100000 pass, 0.5 does not. The range is tested in negated form
    // so that NaN, for which each comparison is false, is refused too.
    if (!(number >= 1 && number <= 100000)) return fail(arg_error(call, key, "size out of range"));
    return number;
}

// An absent key and an explicit null give the same result, so this is only for arguments where the
// two mean the same.
inline Json optional_arg(const Call& call, std::string_view key) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(std::string(key));
    return it == call.args.end() ? Json(nullptr) : *it;
}

// Built in place: a moved InvokeReply temporary trips GCC 12's maybe-uninitialized warning
// under the sanitizers.
inline Result<InvokeReply> answer(Json value) {
    return Result<InvokeReply>(std::in_place, std::in_place_type<Json>, std::move(value));
}

inline Result<InvokeReply> done(Status status) {
    if (!status) return fail(status.error());
    return answer(nullptr);
}

// The label comes from the arguments, not from request.window_label, so a page can address a
// window other than its own.
inline Result<Window> target_window(App& app, const Call& call) {
    auto label = text_arg(call, "label");
    if (!label) return fail(label.error());
    auto window = app.window(*label);
    if (!window) return fail(window_not_found_text(*label));
    return *window;
}

inline Result<InvokeReply> window_op(App& app, const Call& call, std::string_view op) {
    // Answered before a target is looked up, because this is the one window operation that needs
    // no label.
    if (op == "get_all_windows") {
        Json labels = Json::array();
        for (auto& w : app.windows()) labels.push_back(w.label());
        return answer(std::move(labels));
    }
    // From here on a label is required, so an unknown operation without one reports the missing
    // label, not the unknown name.
    auto window = target_window(app, call);
    if (!window) return fail(window.error());
    if (op == "show") return done(window->show());
    if (op == "hide") return done(window->hide());
    if (op == "close") return done(window->close());
    if (op == "set_focus") return done(window->set_focus());
    if (op == "start_dragging") return done(window->start_dragging());
    if (op == "is_visible" || op == "is_focused") {
        auto value = op == "is_visible" ? window->is_visible() : window->is_focused();
        if (!value) return fail(value.error());
        return answer(*value);
    }
    if (op == "set_size") {
        // Both sizes are read before the window is touched, so a bad height leaves the width as it
        // was too.
        auto width = size_arg(call, "width");
        if (!width) return fail(width.error());
        auto height = size_arg(call, "height");
        if (!height) return fail(height.error());
        return done(window->set_size(*width, *height));
    }
    if (op == "set_always_on_top" || op == "set_ignore_cursor_events") {
        auto value = bool_arg(call, "value");
        if (!value) return fail(value.error());
        return done(op == "set_always_on_top" ? window->set_always_on_top(*value)
                                              : window->set_ignore_cursor_events(*value));
    }
    return fail(bridge::not_found_text(call.request.command));
}

// The event name is read before the operation is told apart, and a missing payload is sent as
// null.
inline Result<InvokeReply> event_op(App& app, const Call& call, std::string_view op) {
    auto event = text_arg(call, "event");
    if (!event) return fail(event.error());
    auto payload = optional_arg(call, "payload");
    if (op == "emit") return done(app.emit(*event, payload));
    if (op == "emit_to") {
        auto target = text_arg(call, "target");
        if (!target) return fail(target.error());
        return done(app.emit_to(*target, *event, payload));
    }
    return fail(bridge::not_found_text(call.request.command));
}

// A page names its store by a file name in the settings folder; anything that could reach
// another folder is refused, so a page cannot read or write files elsewhere.
inline Result<std::shared_ptr<SettingsStore>> page_store(App& app, const Call& call) {
    auto path = text_arg(call, "path");
    if (!path) return fail(path.error());
    const std::filesystem::path name(*path);
    // has_parent_path() catches "a/b.json", but "." and ".." have no parent part and need their
    // own tests. A backslash separates folders on Windows only and is refused on each platform; a
    // NUL would end the name early in system calls that take C strings. A plain "settings.json"
    // passes.
    if (path->empty() || name.has_parent_path() || name.is_absolute() || *path == "." || *path == ".." ||
        path->find('\\') != std::string::npos || path->find('\0') != std::string::npos)
        return fail("store path not allowed: " + *path);
    return app.settings_store(*path);
}

inline Result<InvokeReply> store_op(App& app, const Call& call, std::string_view op) {
    auto store = page_store(app, call);
    if (!store) return fail(store.error());
    // The reference stays good because the shared pointer in store lives until this function
    // returns.
    auto& s = **store;
    if (op == "get" || op == "set" || op == "has" || op == "delete") {
        auto key = text_arg(call, "key");
        if (!key) return fail(key.error());
        if (op == "get") {
            auto value = s.get(*key);
            // The reply is a pair of value and presence, so the page can tell a missing key,
            // [null, false], from a key that holds null, [null, true].
            return answer(Json::array({value ? *value : Json(nullptr), value.has_value()}));
        }
        if (op == "set") {
            // Read with field() and not a typed reader, so a value of whatever JSON type can be
            // stored, null included; leaving the key out is an error.
            auto value = field(call, "value");
            if (!value) return fail(value.error());
            s.set(*key, **value);
            return answer(nullptr);
        }
        if (op == "has") return answer(s.has(*key));
        // Only "delete" is left at this point; a name added to the outer condition needs its own
        // branch above, or it would remove the key.
        return answer(s.remove(*key));
    }
    if (op == "clear" || op == "reset") {
        s.clear();
        return answer(nullptr);
    }
    if (op == "keys") {
        Json keys = Json::array();
        for (auto& k : s.keys()) keys.push_back(k);
        return answer(std::move(keys));
    }
    if (op == "values" || op == "entries") {
        Json list = Json::array();
        // For a key "a" holding 1, "values" adds 1 and "entries" adds ["a", 1].
        for (auto& [k, v] : s.entries()) list.push_back(op == "values" ? v : Json::array({k, v}));
        return answer(std::move(list));
    }
    if (op == "length") return answer(s.length());
    if (op == "reload") return done(s.reload());
    if (op == "save") return done(s.save());
    return fail(bridge::not_found_text(call.request.command));
}

}  // namespace detail

inline bool is_builtin(std::string_view command) {
    return command.starts_with(detail::prefix);
}

// For "plugin:window|show" the rest is "window|show" and the bar is at 6, which gives "window" and
// "show". An empty group ("plugin:|show", bar at 0) or an empty operation ("plugin:window|", bar +
// 1 equal to the size 7) is refused. Only the first bar splits, so a later one stays in the
// operation.
inline Result<std::string> permission_name(std::string_view command) {
    if (!is_builtin(command)) return fail("not a built-in operation");
    auto rest = command.substr(detail::prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return fail("bad built-in name");
    return std::string(rest.substr(0, bar)) + "." + std::string(rest.substr(bar + 1));
}

inline Result<InvokeReply> run(App& app, const PermissionCheck& check, const InvokeRequest& request,
                               std::string_view origin) {
    auto permission = permission_name(request.command);
    if (!permission) return fail(bridge::not_found_text(request.command));
    // Static because args may refer to it. With raw bytes the readers see null and fail with "the
    // arguments are not an object".
    static const Json no_args = nullptr;
    const Json& args = std::holds_alternative<Json>(request.args) ? std::get<Json>(request.args) : no_args;
    const detail::Call call{request, args};

    PermissionRequest asked;
    asked.origin = origin;
    asked.window_label = request.window_label;
    asked.operation = *permission;
    // The URL has to be known before the check, which may decide by it. The same string is opened
    // later, so what was checked and what is opened cannot differ.
    if (asked.operation == "opener.open_url") {
        auto url = detail::text_arg(call, "url");
        if (!url) return fail(url.error());
        asked.url = *url;
    }
    // Without a check nothing is granted; calling an empty std::function would throw instead.
    if (!check) return fail(not_allowed_text(asked.operation));
    if (auto allowed = check(asked); !allowed) return fail(allowed.error());

    // permission_name() has put a dot in, so the search cannot fail. group and op are views into
    // *permission, which must stay unchanged while they are used.
    auto dot = permission->find('.');
    auto group = std::string_view(*permission).substr(0, dot);
    auto op = std::string_view(*permission).substr(dot + 1);
    if (group == "window") return detail::window_op(app, call, op);
    if (group == "event") return detail::event_op(app, call, op);
    if (group == "store") return detail::store_op(app, call, op);
    if (*permission == "app.version") return detail::answer(app.version());
    if (*permission == "opener.open_url") return detail::done(app.open_url(asked.url));
    if (*permission == "opener.reveal_item_in_dir") {
        auto path = detail::text_arg(call, "path");
        if (!path) return fail(path.error());
        return detail::done(app.reveal_in_folder(*path));
    }
    if (*permission == "autostart.enable") return detail::done(app.autostart_enable());
    if (*permission == "autostart.disable") return detail::done(app.autostart_disable());
    if (*permission == "autostart.is_enabled") {
        auto enabled = app.autostart_is_enabled();
        if (!enabled) return fail(enabled.error());
        return detail::answer(*enabled);
    }
    // Reached when the check grants a name that no branch above handles.
    return fail(bridge::not_found_text(request.command));
}

}  // namespace velk::platform::builtins

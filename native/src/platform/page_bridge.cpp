/*
 * Turns a page's request into values the program can use, and a command's result into an HTTP
 * answer or a script. The origin checks rest on parse_uri: origin_of joins its lower-cased parts
 * into one string, and a URI that cannot be parsed gives an empty origin, which never equals
 * own_origin. The functions share no state, and JSON answers and script arguments are both written
 * by json_text.
 */
#include "platform/page_bridge.hpp"

#include <algorithm>
#include <cctype>

#include "platform/json_read.hpp"
#include "platform/text.hpp"

namespace velk::platform::bridge {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string media_type(std::string_view content_type) {
    // "Application/JSON; charset=utf-8" gives "application/json"; without a semicolon, find
    // returns npos and substr takes the whole value.
    auto semicolon = content_type.find(';');
    auto type = content_type.substr(0, semicolon);
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
    return lower(type);
}

}  // namespace

Result<UriParts> parse_uri(std::string_view uri) {
    auto colon = uri.find("://");
    if (colon == std::string_view::npos || colon == 0) return fail("not an absolute URI");
    UriParts parts;
    parts.scheme = lower(uri.substr(0, colon));
    if (!std::ranges::all_of(parts.scheme, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
        return fail("bad scheme");
    auto rest = uri.substr(colon + 3);
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    // User information has no place in the pages' URIs; refusing it keeps "velk://localhost@evil" out.
    if (authority.find('@') != std::string_view::npos) return fail("user information in URI");
    auto port_colon = authority.rfind(':');
    auto host = authority;
    // An authority with "]" stays whole as the host, because the last colon of "[::1]" lies inside
    // the address.
    if (port_colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        host = authority.substr(0, port_colon);
        auto digits = authority.substr(port_colon + 1);
        if (!digits.empty()) {
            auto port = text::parse_decimal<std::uint16_t>(digits, text::Sign::None);
            if (!port) return fail("bad port");
            parts.port = *port;
        }
    }
    parts.host = lower(host);
    if (authority_end == std::string_view::npos) {
        parts.path = "/";
        return parts;
    }
    auto tail = rest.substr(authority_end);
    auto path = tail.substr(0, tail.find_first_of("?#"));
    parts.path = path.empty() ? "/" : std::string(path);
    return parts;
}

std::string origin_of(std::string_view uri) {
    auto parts = parse_uri(uri);
    if (!parts || parts->host.empty()) return {};
    auto origin = parts->scheme + "://" + parts->host;
    if (parts->port) origin += ":" + std::to_string(*parts->port);
    return origin;
}

Status check_own_origin(std::string_view request_uri, std::string_view page_uri,
                        std::optional<std::string_view> origin_header) {
    if (origin_of(request_uri) != own_origin) return fail("request to another origin refused");
    if (origin_of(page_uri) != own_origin)
        return fail("request from another origin refused: " + origin_of(page_uri));
    if (origin_header && *origin_header != own_origin)
        return fail("request from another origin refused: " + std::string(*origin_header));
    return {};
}

bool navigation_allowed(std::string_view uri) {
    // "about:blank" has no "://", so its origin is empty and it is refused.
    return origin_of(uri) == own_origin;
}

Result<std::string> command_from_path(std::string_view path) {
    if (!path.starts_with(ipc_prefix)) return fail("not an IPC path");
    auto encoded = path.substr(ipc_prefix.size());
    if (encoded.empty()) return fail("empty command name");
    // Decoding comes after the prefix is cut, so "/ipc/a%2Fb" names the command "a/b".
    auto name = text::percent_decode(encoded);
    if (!name) return fail("bad escape in command name");
    return std::move(*name);
}

Result<std::variant<Json, Bytes>> decode_body(std::string_view content_type, std::string_view body) {
    // One result, changed in place: returning fresh variant temporaries from several branches
    // trips GCC 12's maybe-uninitialized warning under the sanitizers.
    Result<std::variant<Json, Bytes>> out(std::in_place, std::in_place_type<Json>, nullptr);
    const auto type = media_type(content_type);
    if (type == "application/octet-stream") {
        // An empty octet-stream body becomes empty Bytes, not JSON null.
        out->emplace<Bytes>(body.begin(), body.end());
    } else if (!body.empty()) {
        // The type is checked only when there is content: an empty body that gets here stays null
        // whatever its type, and a missing type is read as JSON.
        if (!type.empty() && type != "application/json" && type != "text/plain")
            return fail("unsupported request type: " + std::string(content_type));
        // The strict reader bounds the nesting, which everything downstream (copies of the
        // arguments, their text) walks recursively, and refuses a NUL and what follows it.
        auto parsed = json::read_text(body, json::read_json);
        if (!parsed) return fail("request body is not JSON: " + parsed.error());
        std::get<Json>(*out) = std::move(*parsed);
    }
    return out;
}

Answer encode_answer(Result<InvokeReply> reply) {
    Answer answer;
    // The error case must return first, since the lines below dereference reply, which holds a
    // value only on success.
    if (!reply) {
        answer.status = 400;
        answer.content_type = "text/plain; charset=utf-8";
        answer.body = to_bytes(reply.error());
        return answer;
    }
    if (auto* bytes = std::get_if<Bytes>(&*reply)) {
        answer.content_type = "application/octet-stream";
        answer.body = std::move(*bytes);
        return answer;
    }
    answer.content_type = "application/json";
    answer.body = to_bytes(json_text(std::get<Json>(*reply)));
    return answer;
}

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

// With missing_key_text as the cause, key "id" of command "open" gives "invalid args `id` for
// command `open`: command open missing required key id".
std::string argument_error(std::string_view command, std::string_view key, std::string_view cause) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += cause;
    return text;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// json_text quotes and escapes the label: a"b becomes "a\"b", where the raw text would end the
// string literal early.
std::string label_script(std::string_view label) {
    return "window.__VELK_WINDOW_LABEL__ = " + json_text(Json(std::string(label))) + ";";
}

// Event "a" with payload {"n":1} ends in dispatch("a", {"n":1}); so the page receives the payload
// as a value, not as text to parse.
std::string dispatch_script(std::string_view event, const Json& payload) {
    // A view whose page has not installed the bridge yet (or never will) drops the event quietly.
    return "window.__VELK_IPC__ && window.__VELK_IPC__.dispatch(" + json_text(Json(std::string(event))) +
           ", " + json_text(payload) + ");";
}

}  // namespace velk::platform::bridge

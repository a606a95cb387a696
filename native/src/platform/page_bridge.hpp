#pragma once

// The native half of the page interface (docs/page-interface.md), without any window: how a
// request from a page is read, how its answer is written, which requests come from the pages'
// own origin, and the scripts the desktop backend evaluates in a web view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace velk::platform::bridge {

// The pages' own origin and where they send their requests.
inline constexpr std::string_view scheme = "velk";
inline constexpr std::string_view own_host = "localhost";
inline constexpr std::string_view own_origin = "velk://localhost";
inline constexpr std::string_view ipc_prefix = "/ipc/";

struct UriParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without port
    std::optional<std::uint16_t> port;
    std::string path;  // "/" when empty; without query or fragment
};

// Splits an absolute "scheme://host[:port]/path?query#fragment" URI; fails for anything else.
Result<UriParts> parse_uri(std::string_view uri);

// "scheme://host[:port]" of an absolute URI, or empty when it has none.
std::string origin_of(std::string_view uri);

// A page's request is the program's own only when it goes to the own origin, from a page that
// the web view shows from the own origin, with an Origin header (when the engine sends one)
// that names the own origin.
Status check_own_origin(std::string_view request_uri, std::string_view page_uri,
                        std::optional<std::string_view> origin_header);

// Whether a web view may go to `uri`: only the own origin.
bool navigation_allowed(std::string_view uri);

// "/ipc/<name>" with the name percent-encoded: the command name, decoded.
Result<std::string> command_from_path(std::string_view path);

// Reads a request's body by its Content-Type: none is JSON null, JSON text is parsed, an
// octet-stream body stays bytes.
Result<std::variant<Json, Bytes>> decode_body(std::string_view content_type, std::string_view body);

struct Answer {
    int status = 200;
    std::string content_type;
    Bytes body;
};

// The HTTP form of a command's answer: 200 with JSON or bytes, 400 with the error text.
Answer encode_answer(Result<InvokeReply> reply);

// The answer to a name that is neither a built-in operation nor one of the program's commands.
std::string not_found_text(std::string_view command);

// A command's argument refused: "invalid args `{key}` for command `{command}`: {cause}". The
// built-in operations and the program's commands answer alike.
std::string argument_error(std::string_view command, std::string_view key, std::string_view cause);
// The cause for an argument the request lacks: "command {command} missing required key {key}".
std::string missing_key_text(std::string_view command, std::string_view key);

// Run before the page's own scripts so the page reads its window's label synchronously.
std::string label_script(std::string_view label);

// Delivers one event to the page's listeners.
std::string dispatch_script(std::string_view event, const Json& payload);

// The event a window's own view receives when it gains or loses focus.
inline constexpr std::string_view focus_event = "velk://focus";

// JSON text as a JavaScript expression; invalid UTF-8 is replaced rather than thrown on.
std::string json_text(const Json& value);

}  // namespace velk::platform::bridge

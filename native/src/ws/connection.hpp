#pragma once

// One connection attempt of the realtime channel: the socket URL, the WebSocket handshake,
// the heartbeat, and the service's messages (kicks and clip pushes).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credential.hpp"
#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/json_read.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "ws/texts.hpp"

namespace velk::ws {

inline constexpr std::chrono::seconds heartbeat_period{20};
inline constexpr std::chrono::seconds silence_limit{70};
inline constexpr std::string_view ping_text = R"({"type":"ping"})";
// The longest message the service may send; a longer one ends the connection.
inline constexpr std::size_t message_limit = std::size_t{1} << 20;
// How long a close frame may take to get out once this side gave the connection up (nobody
// waits for it; a service that takes no bytes is then cut off).
inline constexpr std::chrono::seconds close_time_limit{5};

enum class WsConnectionEnd { Closed, Superseded, ServerStop };

struct WsConnectionOutcome {
    WsConnectionEnd end = WsConnectionEnd::Closed;
    std::string text{};  // ServerStop: what to tell the user
};

// A failure (opening or handshake) carries its text; never the URL or the token.
using WsConnectionResult = Result<WsConnectionOutcome>;

struct PlaylistEntry {
    std::string url;
    bool loop = false;
};

struct WsVideoPayload {
    std::int64_t petId = 0;
    std::string url;
    std::optional<std::string> action;
    std::vector<PlaylistEntry> playlist;
};

// Compact JSON: petId, url, then action and playlist only when present / not empty.
Json ws_video_value(const WsVideoPayload& payload);
std::string ws_video_json(const WsVideoPayload& payload);

// COMPUTERNAME when set and valid UTF-8 (empty allowed), else HOSTNAME by the same rule, else "desktop".
std::string ws_client_name();
// base + "/ws/" + token + "?petId=…&client=pc&clientId=…"
std::string ws_socket_url(std::string_view env, std::string_view token, std::int64_t pet_id,
                          std::string_view client_name);

// One step over an array's elements from `next`: the next element that makes an entry (an object
// whose string `url` is not blank once Unicode white space is trimmed), converted; none at the end.
std::optional<PlaylistEntry> next_playlist_entry(const std::vector<json::Value>& elements, std::size_t& next);
// A pushed pet id: a JSON integer in the signed 64-bit range, or a string "[+-]?[0-9]+" in range.
std::optional<std::int64_t> pushed_pet_id(const json::Value& value);

// What one text frame from the service asks for.
struct PushDecision {
    enum class Kind { Ignore, Unparsable, Kick, Dropped, Video };
    Kind kind = Kind::Ignore;
    std::string kick_msg, kick_reason;
    std::int64_t pushed_pet = 0;  // Dropped
    WsVideoPayload video;         // Video
};
PushDecision read_push(std::string_view text, std::int64_t pet_id);

// Looks the socket's host and port up and calls `done` once, from any thread, with the addresses
// or the failure's text, or never (a lookup that hangs). The attempt stops waiting for it when
// its generation changes.
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
// Tests put one in place of the system resolver: process::Settings::name_lookup.
using NameLookup = decltype(process::Settings::name_lookup);

// Runs one attempt until it ends. Reports `Connected` after the handshake.
boost::asio::awaitable<WsConnectionResult> ws_connection(platform::App& app, std::string env,
                                                         std::int64_t pet_id, std::uint64_t generation,
                                                         auth::StoredCredential credential);

}  // namespace velk::ws

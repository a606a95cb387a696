// The socket URL and what the service's text frames mean; no I/O here.

#include <cstdlib>

#include "auth/env.hpp"
#include "platform/text.hpp"
#include "ws/connection.hpp"

namespace velk::ws {
namespace {

// The member of an object by key; a repeated key gives its last occurrence, as a parsed map would.
std::optional<json::Value> member(const json::Value& object, std::string_view key) {
    // Anything but an object reads as having no members, so a frame that is a bare number or array
    // gets through read_push without a kind check and ends as Ignore.
    if (object.kind() != json::Kind::Object) return std::nullopt;
    std::optional<json::Value> found;
    for (const auto& child : object.children()) {
        // No early exit on a match: a later duplicate has to overwrite the earlier one.
        if (child.key() == key) found = child;
    }
    return found;
}

// A missing key and a value of another kind, null included, look the same to the caller, which
// then applies its own default.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
    auto value = member(object, key);
    if (!value || value->kind() != json::Kind::String) return std::nullopt;
    return std::string(value->text());
}

}  // namespace

Json ws_video_value(const WsVideoPayload& payload) {
    Json value = Json::object();
    value["petId"] = payload.petId;
    value["url"] = payload.url;
    // Only an absent action is left out; an empty string is still written.
    if (payload.action) value["action"] = *payload.action;
    if (!payload.playlist.empty()) {
        Json list = Json::array();
        for (const auto& entry : payload.playlist) {
            Json item = Json::object();
            item["url"] = entry.url;
            item["loop"] = entry.loop;
            list.push_back(std::move(item));
        }
        value["playlist"] = std::move(list);
    }
    return value;
}

std::string ws_video_json(const WsVideoPayload& payload) {
    // The service's texts may carry anything; never let a stray byte throw here.
    return ws_video_value(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ws_client_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(name);
        // A value that is not valid UTF-8 moves on to the next variable, not straight to the
        // fallback.
        if (value && text::valid_utf8(value)) return value;
    }
    return "desktop";
}

std::string ws_socket_url(std::string_view env, std::string_view token, std::int64_t pet_id,
                          std::string_view client_name) {
    // Token and client name are encoded because a raw "/", "?" or "&" in them would change the
    // path or query. The result carries the token, so keep it out of logs and failure texts.
    return auth::ws_base_for_env(env) + "/ws/" + text::percent_encode(token) +
           "?petId=" + std::to_string(pet_id) + "&client=pc&clientId=" + text::percent_encode(client_name);
}

std::optional<PlaylistEntry> next_playlist_entry(const std::vector<json::Value>& elements,
                                                 std::size_t& next) {
    while (next < elements.size()) {
        // The index moves on before the checks, so rejected elements are consumed too. With [5,
        // {"url":" "}, {"url":"a"}] and next = 0, the call returns "a" and leaves next = 3; the
        // following call returns nothing.
        const auto& element = elements[next++];
        if (element.kind() != json::Kind::Object) continue;
        auto url = string_member(element, "url");
        if (!url) continue;
        auto trimmed = std::string(text::trim_unicode_space(*url));
        if (trimmed.empty()) continue;
        auto loop = member(element, "loop");
        // Only a JSON true sets the flag; 1 or "true" counts as false.
        return PlaylistEntry{std::move(trimmed), loop && loop->kind() == json::Kind::Bool && loop->boolean()};
    }
    return std::nullopt;
}

std::optional<std::int64_t> pushed_pet_id(const json::Value& value) {
    if (value.kind() == json::Kind::Integer) return value.integer();
    if (value.kind() != json::Kind::String) return std::nullopt;
    return text::parse_decimal<std::int64_t>(value.text());
}

PushDecision read_push(std::string_view text, std::int64_t pet_id) {
    PushDecision decision;
    auto doc = json::Document::parse(text);
    if (!doc) {
        decision.kind = PushDecision::Kind::Unparsable;
        return decision;
    }
    const auto root = doc->root();
    // Any string type settles the frame here, even if it also carries data. A type that is missing
    // or not a string falls through to the clip push below.
    if (auto type = member(root, "type"); type && type->kind() == json::Kind::String) {
        if (type->text() != "kicked") return decision;  // "connected", "pong", ...: nothing to do
        decision.kind = PushDecision::Kind::Kick;
        // The default replaces a missing or non-string msg, not an empty one. handle_text hands
        // this text on as the ServerStop outcome, while the reason only reaches the log.
        decision.kick_msg = string_member(root, "msg").value_or(std::string(kick_default_msg));
        decision.kick_reason = string_member(root, "reason").value_or(std::string(absent_value_text));
        return decision;
    }

    const auto data = member(root, "data");
    // Lookups in a missing `data` (or one that is not an object) find nothing.
    const auto field = [&](std::string_view key) { return data ? member(*data, key) : std::nullopt; };
    const auto string_field = [&](std::string_view key) {
        return data ? string_member(*data, key) : std::nullopt;
    };

    std::vector<PlaylistEntry> playlist;
    auto source = field("playlist");
    // The second spelling counts only when the first key is absent: a "playlist" that is null or
    // empty still hides "playList".
    if (!source) source = field("playList");
    if (source && source->kind() == json::Kind::Array) {
        const auto elements = source->children();
        std::size_t next = 0;
        while (auto entry = next_playlist_entry(elements, next)) playlist.push_back(std::move(*entry));
    }

    std::string url;
    if (!playlist.empty()) {
        // Copied, not moved, since the entry stays in the playlist that is sent along.
        url = playlist.front().url;
    } else if (auto generated = string_field("generatedVideoUrl")) {
        url = std::move(*generated);
    }
    // Checked before the pet id, so a push without a clip is ignored silently and never reported
    // as Dropped.
    if (url.empty()) return decision;

    if (auto pushed = field("petId")) {
        // Only a readable, different id drops the push. For pet_id 7, "8" gives Dropped with
        // pushed_pet 8, while a missing or unreadable petId is accepted as meant for pet 7.
        if (auto id = pushed_pet_id(*pushed); id && *id != pet_id) {
            decision.kind = PushDecision::Kind::Dropped;
            decision.pushed_pet = *id;
            return decision;
        }
    }

    decision.kind = PushDecision::Kind::Video;
    decision.video = WsVideoPayload{pet_id, std::move(url), string_field("action"), std::move(playlist)};
    return decision;
}

}  // namespace velk::ws

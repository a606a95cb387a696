// The socket URL and what the service's text frames mean; no I/O here.

#include <charconv>
#include <cstdlib>

#include "auth/env.hpp"
#include "ws/connection.hpp"

namespace velk::ws {
namespace {

// Decodes one UTF-8 sequence at text[i]; false for a malformed one.
bool decode_utf8(std::string_view text, std::size_t& i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
        out = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    out = code;
    i += length;
    return true;
}

bool valid_utf8(std::string_view text) {
    char32_t ignored = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!decode_utf8(text, i, ignored)) return false;
    }
    return true;
}

// White space as Unicode's White_Space property defines it.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The member of an object by key; a repeated key gives its last occurrence, as a parsed map would.
std::optional<json::Value> member(const json::Value& object, std::string_view key) {
    if (object.kind() != json::Kind::Object) return std::nullopt;
    std::optional<json::Value> found;
    for (const auto& child : object.children()) {
        if (child.key() == key) found = child;
    }
    return found;
}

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

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string ws_client_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(name);
        if (value && valid_utf8(value)) return value;
    }
    return "desktop";
}

std::string ws_socket_url(std::string_view env, std::string_view token, std::int64_t pet_id,
                          std::string_view client_name) {
    return auth::ws_base_for_env(env) + "/ws/" + percent_encode(token) + "?petId=" + std::to_string(pet_id) +
           "&client=pc&clientId=" + percent_encode(client_name);
}

std::string trim_unicode_space(std::string_view text) {
    // Find the first and one past the last character that is not white space.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        char32_t c = 0;
        if (!decode_utf8(text, i, c)) {
            c = 0xFFFD;  // a broken byte is not white space
            i = at + 1;
        }
        if (!unicode_space(c)) {
            if (begin == text.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::optional<PlaylistEntry> next_playlist_entry(const std::vector<json::Value>& elements,
                                                 std::size_t& next) {
    while (next < elements.size()) {
        const auto& element = elements[next++];
        if (element.kind() != json::Kind::Object) continue;
        auto url = string_member(element, "url");
        if (!url) continue;
        auto trimmed = trim_unicode_space(*url);
        if (trimmed.empty()) continue;
        auto loop = member(element, "loop");
        return PlaylistEntry{std::move(trimmed), loop && loop->kind() == json::Kind::Bool && loop->boolean()};
    }
    return std::nullopt;
}

std::optional<std::int64_t> pushed_pet_id(const json::Value& value) {
    if (value.kind() == json::Kind::Integer) return value.integer();
    if (value.kind() != json::Kind::String) return std::nullopt;
    std::string_view text = value.text();
    // One optional sign, then ASCII digits only; from_chars takes "-" but not "+".
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return out;
}

PushDecision read_push(std::string_view text, std::int64_t pet_id) {
    PushDecision decision;
    auto doc = json::Document::parse(text);
    if (!doc) {
        decision.kind = PushDecision::Kind::Unparsable;
        return decision;
    }
    const auto root = doc->root();
    if (auto type = member(root, "type"); type && type->kind() == json::Kind::String) {
        if (type->text() != "kicked") return decision;  // "connected", "pong", ...: nothing to do
        decision.kind = PushDecision::Kind::Kick;
        decision.kick_msg = string_member(root, "msg").value_or(std::string(kick_default_msg));
        decision.kick_reason = string_member(root, "reason").value_or("-");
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
    if (!source) source = field("playList");
    if (source && source->kind() == json::Kind::Array) {
        const auto elements = source->children();
        std::size_t next = 0;
        while (auto entry = next_playlist_entry(elements, next)) playlist.push_back(std::move(*entry));
    }

    std::string url;
    if (!playlist.empty()) {
        url = playlist.front().url;
    } else if (auto generated = string_field("generatedVideoUrl")) {
        url = std::move(*generated);
    }
    if (url.empty()) return decision;

    if (auto pushed = field("petId")) {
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

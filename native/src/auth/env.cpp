/*
 * Turns an environment name into service addresses and a JSON value into request body text. The
 * name comes from the build settings unless the process settings carry their own. The address
 * functions then match it exactly, so an unknown or empty name selects production. For "dev"
 * alone, a non-empty base from the process settings replaces the one built from host and port.
 */
#include "auth/env.hpp"

#include <nlohmann/json.hpp>

#include "config/build.hpp"
#include "platform/process.hpp"

namespace velk::auth {

namespace {

constexpr std::string_view dev_api_port = "48080";
constexpr std::string_view dev_ws_port = "48182";

std::string dev_api_base() {
    // An empty setting counts as unset. A set base is returned as it is, so it must bring its own
    // scheme and port.
    if (auto base = process::settings().dev_api_base; !base.empty()) return base;
    return "http://" + std::string(config::build_settings().dev_host) + ":" + std::string(dev_api_port);
}

std::string dev_ws_base() {
    if (auto base = process::settings().dev_ws_base; !base.empty()) return base;
    return "ws://" + std::string(config::build_settings().dev_host) + ":" + std::string(dev_ws_port);
}

// The body writer's key order is that of a sorted map, whose std::string keys compare as
// unsigned bytes: ascending byte order.
nlohmann::json sorted(const Json& value) {
    // Copies the value level by level into nlohmann::json, whose objects keep their keys sorted.
    // Arrays keep their element order.
    switch (value.type()) {
        case Json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, member] : value.items()) out[key] = sorted(member);
            return out;
        }
        case Json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& element : value) out.push_back(sorted(element));
            return out;
        }
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        // Kept apart from the signed case, so that a number above 9223372036854775807 does not
        // turn negative.
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case Json::value_t::number_float:
            return value.get<double>();
        default:
            return nullptr;
    }
}

}  // namespace

std::string app_env() {
    return std::string(config::build_settings().env);
}

std::string service_env() {
    // Only an absent setting falls back to the build's name; one set to an empty string is used as
    // it is.
    return process::settings().env.value_or(app_env());
}

std::string api_base_for_env(std::string_view env) {
    if (env == "dev") return dev_api_base();
    if (env == "test") return "https://" + std::string(config::build_settings().test_api_host);
    return "https://" + std::string(config::build_settings().prod_api_host);
}

std::string ws_base_for_env(std::string_view env) {
    if (env == "dev") return dev_ws_base();
    if (env == "test") return "wss://" + std::string(config::build_settings().test_ws_host);
    return "wss://" + std::string(config::build_settings().prod_ws_host);
}

std::string qr_login_url(std::string_view env, std::string_view action) {
    return api_base_for_env(env) + "/pet-api/api/qrlogin/" + std::string(action);
}

// The clientOs and clientName members, for example, come out with clientName first, since N sorts
// before O.
std::string json_body(const Json& value) {
    // Texts that are not valid UTF-8 cannot reach here from parsed JSON; replacing keeps the
    // writer from throwing should one be built in code.
    return sorted(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velk::auth

#pragma once

// Environments, the service addresses they select, request bodies and the common reply envelope.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/json_read.hpp"
#include "platform/result.hpp"

namespace velk::auth {

// The reply of the QR sign-in actions and of the pet list.
template <class T>
struct ApiEnvelope {
    std::int32_t code = 0;  // 0 means success
    std::string msg;
    std::optional<T> data;
};

// The build's own environment name: "prod", or "dev" in a development build (VELK_BUILD_ENV).
std::string app_env();
// The environment every service call uses: app_env(), unless the process settings name another.
std::string service_env();

// "dev" (exactly) is the development server, "test" (exactly) the test environment, and every
// other name production. No trimming, no case folding.
std::string api_base_for_env(std::string_view env);
// The push service's socket base for the same names: ws://host:48182 for "dev", else wss://host.
std::string ws_base_for_env(std::string_view env);

// The URL of a QR sign-in action ("create", "poll", "cancel").
std::string qr_login_url(std::string_view env, std::string_view action);

// A request body: compact JSON, object keys in ascending byte order at every level, non-ASCII
// text written as UTF-8 rather than escaped.
std::string json_body(const Json& value);

// The envelope's fields, with `data` read by the record's own reader.
template <class T>
json::Record<ApiEnvelope<T>> api_envelope_record(json::Reader<T> data_reader) {
    using E = ApiEnvelope<T>;
    return json::Record<E>{"ApiEnvelope",
                           {
                               json::required("code", &E::code),
                               json::defaulted("msg", &E::msg),
                               json::optional("data", &E::data, json::optional_of(std::move(data_reader))),
                           }};
}

// Reads a reply body as an envelope: an object (code required, msg missing reads as "", data
// missing or null reads as none), or an array of exactly the three fields.
template <class T>
Result<ApiEnvelope<T>> read_api_envelope(std::string_view body, json::Reader<T> data_reader) {
    return json::read_record(body, api_envelope_record<T>(std::move(data_reader)));
}

}  // namespace velk::auth

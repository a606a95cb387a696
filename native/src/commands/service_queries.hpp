#pragma once

// The pet window's and the settings page's queries of the service: the pet's most recent clip,
// its behaviour profile, and whether a newer version of the program exists.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/json_read.hpp"
#include "platform/result.hpp"

namespace velk::commands {

// ---- First clip ---------------------------------------------------------------------------------

struct PetVideoData {
    std::optional<std::string> generatedVideoUrl;
};

// Unlike the common envelope, this one requires `msg`.
struct ApiResp {
    std::int32_t code = 0;
    std::string msg;
    std::optional<PetVideoData> data;
};

Result<ApiResp> read_api_resp(std::string_view body);

// Command `get_latest_pet_video`: the clip URL, or "" when the service has none.
boost::asio::awaitable<Result<Json>> get_latest_pet_video(std::string env, std::int64_t pet_id,
                                                          std::string sys_type);

// ---- Behaviour profile --------------------------------------------------------------------------

// The reply's `code`: an integer in the signed 64-bit range, anything else -1.
std::int64_t profile_code(const json::Value& reply);
// The reply's `msg` when it is a text, else "未知错误".
std::string profile_msg(const json::Value& reply);

// Command `get_pet_behavior_profile`: the reply's `data` unchanged, or null when the service
// reports a failure.
boost::asio::awaitable<Result<Json>> get_pet_behavior_profile(std::string env, std::int64_t pet_id);

// ---- Update check -------------------------------------------------------------------------------

struct DesktopUpdateData {
    bool hasUpdate = false;
    std::string latestVersion;
    std::string downloadUrl;
    std::string notes;
    bool isForceUpdate = false;
};

struct UpdateEnvelope {
    std::int32_t code = 0;
    std::string msg;
    std::optional<DesktopUpdateData> data;
};

struct UpdateCheckResult {
    bool hasUpdate = false;
    std::string currentVersion;
    std::string latestVersion;
    std::string downloadUrl;
    std::string notes;
    bool isForceUpdate = false;
};

Result<UpdateEnvelope> read_update_envelope(std::string_view body);
UpdateCheckResult update_check_result(const std::optional<DesktopUpdateData>& data,
                                      std::string current_version);
Json update_check_value(const UpdateCheckResult& result);

// Command `check_update`: asks the service of service_env() about this build's version.
boost::asio::awaitable<Result<Json>> check_update();

}  // namespace velk::commands

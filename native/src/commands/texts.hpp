#pragma once

// What the pet window's and the settings page's service queries answer when they fail.

#include <string_view>

#include "auth/texts.hpp"

namespace velk::commands {

inline constexpr std::string_view video_request_failed = "request latest pet video failed: ";
inline constexpr std::string_view video_parse_failed = "parse response json failed: ";
inline constexpr std::string_view http_request_failed = "HTTP request failed: ";
inline constexpr std::string_view profile_request_failed = "请求行为配置失败: ";
inline constexpr std::string_view profile_parse_failed = "解析行为配置失败: ";
inline constexpr std::string_view unknown_error_text = "未知错误";
inline constexpr std::string_view update_request_failed = "请求版本信息失败: ";
inline constexpr std::string_view update_parse_failed = "解析版本信息失败: ";
inline constexpr std::string_view update_failed_text = "检查更新失败";

}  // namespace velk::commands

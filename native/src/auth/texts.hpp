#pragma once

// What the sign-in module says to the user: its failure phrases and the texts that other modules
// show when the sign-in is missing or no longer accepted.

#include <string_view>

namespace velk::auth {

inline constexpr std::string_view not_signed_in_text = "未登录";
inline constexpr std::string_view sign_in_expired_text = "登录已过期，请重新扫码登录";

inline constexpr std::string_view no_session_text = "二维码会话不存在，请刷新";
inline constexpr std::string_view no_token_text = "服务端未返回令牌";
inline constexpr std::string_view no_user_text = "服务端未返回用户";
inline constexpr std::string_view qr_data_empty_text = "二维码数据为空";
inline constexpr std::string_view poll_data_empty_text = "轮询数据为空";
inline constexpr std::string_view qr_request_failed = "请求二维码失败: ";
inline constexpr std::string_view qr_parse_failed = "解析二维码响应失败: ";
inline constexpr std::string_view poll_failed = "轮询失败: ";
inline constexpr std::string_view poll_parse_failed = "解析轮询响应失败: ";
inline constexpr std::string_view qr_draw_failed = "生成二维码失败: ";

}  // namespace velk::auth

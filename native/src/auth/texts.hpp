#pragma once

// What the sign-in module says: its failure phrases, its "[auth]" lines, and the texts that other
// modules show when the sign-in is missing or no longer accepted.

#include <cstdint>
#include <string>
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
inline constexpr std::string_view qr_data_too_long = "data too long";

inline constexpr std::string_view keyring_open_failed = "open keyring failed: ";
inline constexpr std::string_view credential_serialize_failed = "serialize credential failed: ";
inline constexpr std::string_view credential_save_failed = "save credential failed: ";

// What stands for a token's value that a reader's message quoted: `string "…"` becomes `string (…)`.
inline constexpr std::string_view redacted_value = " (…)";

// ---- Lines of standard error ----------------------------------------------------------------------

inline constexpr std::string_view credential_unreadable_line = "[auth] 凭据反序列化失败，按未登录处理: ";
inline constexpr std::string_view credential_write_failed_line = "[auth] 凭据写入失败：";
inline constexpr std::string_view qr_cancel_failed_line = "[auth] 取消二维码会话失败（将等待其自然过期）: ";
inline constexpr std::string_view revoke_client_failed_line =
    "[auth] 构造 http client 失败，跳过吊销 PC 令牌: ";
inline constexpr std::string_view revoke_failed_line = "[auth] 吊销 PC 令牌失败（本地登出照常完成）: ";

// The optional values come written as some_or_none writes them.
inline std::string credential_written_line(std::int64_t user_id, std::string_view pet_id) {
    return "[auth] 凭据已写入系统凭据库 userId=" + std::to_string(user_id) + " petId=" + std::string(pet_id);
}

inline std::string qr_confirmed_line(std::string_view user_id, std::string_view pet_id,
                                     std::string_view token_name, bool has_token) {
    return "[auth] 扫码确认 userId=" + std::string(user_id) + " petId=" + std::string(pet_id) +
           " tokenName=" + std::string(token_name) + " hasToken=" + (has_token ? "true" : "false");
}

inline std::string revoke_sent_line(std::string_view status) {
    return "[auth] 已通知服务端吊销 PC 令牌 status=" + std::string(status);
}

}  // namespace velk::auth

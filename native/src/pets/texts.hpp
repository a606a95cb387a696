#pragma once

// What the pets module says: its failure phrases, with the kinds its callers tell apart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/texts.hpp"

namespace velk::pets {

// A refresh failure that callers act on is told by its kind, never by its text.
enum class RefreshFailure {
    Unauthorized,  // the service refused the sign-in: sign out
    StateChanged,  // a sign-out, switch or new sign-in overtook the refresh
    Other,         // shown or logged, nothing more
};

struct RefreshError {
    RefreshFailure kind = RefreshFailure::Other;
    std::string text;
};

inline constexpr std::string_view unauthorized_text = "UNAUTHORIZED";
inline constexpr std::string_view state_changed_text = "状态已变化，已放弃本次刷新";
inline constexpr std::string_view list_request_failed = "请求宠物列表失败: ";
inline constexpr std::string_view list_parse_failed = "解析宠物列表失败: ";

inline std::string pet_not_listed_text(std::int64_t pet_id) {
    return "宠物 " + std::to_string(pet_id) + " 不在当前账号的宠物列表里";
}

// ---- Lines of standard error ----------------------------------------------------------------------

inline constexpr std::string_view logout_line = "[pets] 退出登录";
inline constexpr std::string_view switch_pet_line = "[pets] 切换当前宠物 → ";
inline constexpr std::string_view overtaken_in_flight_line =
    "[pets] 刷新期间发生了登出/切换/重登，放弃本次结果";
inline constexpr std::string_view overtaken_at_end_line = "[pets] 刷新收尾前状态已变化，放弃本次结果";
inline constexpr std::string_view after_login_refresh_failed_line = "[pets] 登录后刷新宠物列表失败：";
inline constexpr std::string_view refresh_failed_line = "[pets] 刷新宠物列表失败：";

// The optional values come written as some_or_none writes them.
inline std::string list_refreshed_line(std::size_t count, std::string_view current, std::string_view served) {
    return "[pets] 列表刷新完成 count=" + std::to_string(count) + " current=" + std::string(current) +
           " (之前 WS 订阅 " + std::string(served) + ")";
}

}  // namespace velk::pets

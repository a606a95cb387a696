#pragma once

// What the pets module says: its failure phrases, with the kinds its callers tell apart.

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

}  // namespace velk::pets

#pragma once

// What the realtime channel tells the user through its status and its events.

#include <string_view>

#include "auth/texts.hpp"

namespace velk::ws {

inline constexpr std::string_view kick_default_msg = "已在另一台电脑登录";
inline constexpr std::string_view too_many_failures_text = "连接失败次数过多，请重新扫码登录";
inline constexpr std::string_view signed_out_text = "已退出登录";

}  // namespace velk::ws

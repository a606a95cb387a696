#pragma once

// What the tray shows and says: the menu's labels in both languages, the pets' names in it and
// its "[tray]" lines.

#include <cstdint>
#include <string>
#include <string_view>

namespace velk::tray {

struct TrayLabels {
    std::string show_hide;
    std::string current_pet;
    std::string refresh_pets;
    std::string login;
    std::string logout;
    std::string autostart;
    std::string settings;
    std::string quit;
    std::string tooltip;
};

inline const TrayLabels& chinese_tray_labels() {
    static const TrayLabels labels{"显示 / 隐藏宠物", "当前宠物", "刷新宠物列表", "扫码登录…", "退出登录",
                                   "开机自启",        "设置…",    "退出",         "Quorral"};
    return labels;
}

inline const TrayLabels& english_tray_labels() {
    static const TrayLabels labels{"Show / Hide Pet",  "Current Pet", "Refresh Pet List",
                                   "Sign in with QR…", "Sign out",    "Launch at login",
                                   "Settings…",        "Exit",        "Quorral"};
    return labels;
}

inline constexpr std::string_view open_log_label = "打开日志";

// A pet without a name.
inline std::string unnamed_pet_text(std::int64_t pet_id) {
    return "宠物 #" + std::to_string(pet_id);
}

// A pet whose nickname and name differ.
inline std::string nick_and_name_text(std::string_view nick, std::string_view name) {
    return std::string(nick) + "（" + std::string(name) + "）";
}

// ---- Lines of standard error ----------------------------------------------------------------------

inline constexpr std::string_view bad_pet_item_line = "[tray] 非法宠物菜单项 id=";
inline constexpr std::string_view switch_failed_line = "[tray] 切换宠物失败：";
inline constexpr std::string_view refresh_failed_line = "[tray] 刷新宠物列表失败：";
inline constexpr std::string_view menu_build_failed_line = "[tray] 重建菜单失败，沿用旧菜单：";
inline constexpr std::string_view menu_set_failed_line = "[tray] 挂载菜单失败：";

}  // namespace velk::tray

#pragma once

// What the tray shows: the menu's labels in both languages and the texts of its lines.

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

}  // namespace velk::tray

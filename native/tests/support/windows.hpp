#pragma once

// The program's three windows as the test backend creates them: `pet` shown, `login` and
// `settings` hidden.

#include "platform/app.hpp"

namespace velk::testing {

inline platform::AppConfig three_windows() {
    platform::AppConfig config;
    config.identifier = "com.quorral.velkorrin";
    for (auto [label, visible] : {std::pair{"pet", true}, {"login", false}, {"settings", false}}) {
        platform::WindowConfig window;
        window.label = label;
        window.visible = visible;
        config.windows.push_back(window);
    }
    return config;
}

}  // namespace velk::testing

#pragma once

// The program as its own start-up builds it, for the tests that drive more than one module: a
// fresh process (every knob and every registered piece of state reset), the test desktop with the
// product's configuration and window table, the product's own tray, a signed-in account and the
// stand-in pet service.

#include <gtest/gtest.h>

#include <string>

#include "auth/credential.hpp"
#include "commands/settings_keys.hpp"
#include "config/app_config.hpp"
#include "main/startup.hpp"
#include "pet_service/push.hpp"
#include "pet_service/server.hpp"
#include "platform/process.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace velk::testing {

// The product's configuration (identity, window table, icons, grants) without pages.
inline platform::AppConfig program_config() {
    return config::build_app_context({});
}

// A fresh process on a fresh test desktop; nothing signed in, no tray yet.
inline platform::App& start_program() {
    auto& app = platform::testing::reset(program_config());
    process::reset_for_testing();
    return app;
}

// The tray as the set-up step makes it; the records start empty after it.
inline void create_program_tray() {
    auto& app = platform::testing::app();
    commands::manage_tray_autostart_item(app);
    ASSERT_TRUE(app::create_tray_icon(app));
    platform::testing::clear_records();
}

// A stored credential, its log line kept out of the test's output.
inline void sign_in(const auth::StoredCredential& credential) {
    capture_log();
    ASSERT_TRUE(auth::save_credential(credential));
    captured_log();
}

// The stand-in pet service on random loopback ports, with every service call pointed at it.
struct StandInService {
    pet_service::Server api;
    pet_service::PushServer push;
    StandInService() { use_dev_service(api.base_url(), push.base_url()); }
};

}  // namespace velk::testing

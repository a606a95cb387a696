#pragma once

// How a native test starts and ends the program: a fresh process (every knob and every registered
// piece of state reset), the test desktop with the product's configuration and window table (or a
// suite's own), the product's own tray, a signed-in account and the stand-in pet service.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "auth/credential.hpp"
#include "commands/settings_keys.hpp"
#include "config/app_config.hpp"
#include "main/startup.hpp"
#include "pet_service/push.hpp"
#include "pet_service/server.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace velk::testing {

// The product's configuration (identity, window table, icons, grants) without pages.
inline platform::AppConfig program_config() {
    return config::build_app_context({});
}

// A fresh process on a fresh test desktop made from `config`; nothing signed in, no tray yet. A
// suite whose cases need other windows than the product's starts from its own table.
inline platform::App& start_program(platform::AppConfig config) {
    auto& app = platform::testing::reset(std::move(config));
    process::reset_for_testing();
    return app;
}

// The same with the product's own configuration.
inline platform::App& start_program() {
    return start_program(program_config());
}

// The process as it starts again, with the system's clock, so that nothing a case turned or
// started runs on into the next one.
inline void end_program() {
    process::reset_for_testing();
    clock::install_system();
}

// The same for a suite whose tasks may still sleep on its manual clock (the settings store's
// autosave): they are woken and let finish first, so that no task outlives the case. The clock
// moves on again each round, for a task that only began its sleep after the last move.
inline void end_program(clock::ManualClock& manual) {
    process::reset_for_testing();
    manual.advance(std::chrono::hours(1));
    for (int i = 0; i < 400 && manual.sleepers() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        manual.advance(std::chrono::hours(1));
    }
    clock::install_system();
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

// The stand-in pet service on random loopback ports. start_program() points the service calls
// back at the build's own hosts, so a suite calls use() after it.
struct StandInService {
    pet_service::Server api;
    pet_service::PushServer push;
    // Every service call goes to "dev", here.
    void use() const { use_dev_service(api.base_url(), push.base_url()); }
};

}  // namespace velk::testing

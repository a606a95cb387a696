#pragma once

// What the channel's tests share: a fresh test desktop, the manual clock, a stored sign-in and
// the stand-in service (HTTP for the token revocation, push for the channel).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "main/action_log.hpp"
#include "pet_service/push.hpp"
#include "pet_service/server.hpp"
#include "pets/logout.hpp"
#include "platform/clock.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/eventually.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "ws/channel.hpp"
#include "ws/channel_state.hpp"
#include "ws/connection.hpp"

namespace velk::ws::testing {

namespace desk = velk::platform::testing;

// Holds characters that have a meaning in URLs: unescaped, "/" would split a path, "+" may be read
// as a space and "=" separates a query's name from its value. A token that is not encoded properly
// would arrive changed.
inline constexpr std::string_view test_token = "tok/en+v=al ue";

using velk::testing::eventually;

class ChannelTest : public ::testing::Test {
  protected:
    // The log lines and the records are cleared after the steps that could add to them, so what
    // start-up leaves behind does not count as the test's own.
    void SetUp() override {
        app_ = &velk::testing::start_program();
        clock_ = std::make_shared<clock::ManualClock>();
        clock::install(clock_);
        velk::testing::clear_log_lines();
        stand_in_.use();
        desk::clear_records();
    }

    void TearDown() override { velk::testing::end_program(); }

    // The support function has to be called by its qualified name, since this method hides it.
    void sign_in(std::int64_t pet = 7) {
        auth::StoredCredential credential;
        credential.tokenName = "x-pet-token";
        credential.tokenValue = std::string(test_token);
        credential.userId = 1;
        credential.nickName = "n";
        credential.petId = pet;
        velk::testing::sign_in(credential);
    }

    // Holds the test desktop: its credential store answers nobody (and events wait) until the
    // lock is released.
    static std::unique_lock<std::mutex> hold_desktop() { return std::unique_lock(desk::desktop().mutex); }

    // The action log's messages, without their time stamps.
    std::vector<std::string> action_lines() {
        std::vector<std::string> lines;
        auto path = velk::app::action_log_path(*app_);
        // Without a path the result is empty, as it is when the file cannot be opened, because the
        // loop then reads nothing.
        if (!path) return lines;
        std::ifstream in(*path);
        for (std::string line; std::getline(in, line);) {
            // Cuts after the first "] ": in "[t] sent" it is found at 2, so the text from 4 on,
            // "sent", remains. A line without it is kept whole.
            const auto end = line.find("] ");
            lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
        }
        return lines;
    }

    // Keeps the recorded order, which lets statuses() be compared as a sequence.
    std::vector<desk::RecordedEvent> events_named(std::string_view name) {
        std::vector<desk::RecordedEvent> out;
        for (auto& event : desk::events()) {
            if (event.name == name) out.push_back(std::move(event));
        }
        return out;
    }

    // pet-ws-status payloads as "status" or "status（reason）".
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& event : events_named("pet-ws-status")) {
            // at() throws when the field is missing, so a malformed payload fails the test instead
            // of passing as an empty status.
            std::string text = event.payload.at("status").get<std::string>();
            if (event.payload.contains("reason"))
                text += "（" + event.payload.at("reason").get<std::string>() + "）";
            out.push_back(std::move(text));
        }
        return out;
    }

    // Compares whole lines, and only among those starting with "[ws]"; a text without that prefix
    // can't be found.
    bool has_log_line(std::string_view line) {
        for (const auto& l : velk::testing::log_lines_starting("[ws]")) {
            if (l == line) return true;
        }
        return false;
    }

    platform::App* app_ = nullptr;
    std::shared_ptr<clock::ManualClock> clock_;
    velk::testing::StandInService stand_in_;
    // This pointer and the next are initialised from stand_in_, and members are initialised in the
    // order of declaration, so both must stay below it.
    pet_service::Server* const api_ = &stand_in_.api;
    pet_service::PushServer* const push_ = &stand_in_.push;
};

}  // namespace velk::ws::testing

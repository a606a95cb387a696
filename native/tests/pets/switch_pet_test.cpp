/*
 * Checks switching the current pet by hand: what it changes, when it does nothing, and how far a
 * failed switch gets. The fixture starts with pets 7 and 8 in the state, 7 being current and
 * served by the channel, and each test stores a credential if it needs one. A switch looks for the
 * pet in the list, raises the generation, saves the credential and only then moves the state, the
 * channel and the pages. The tests follow that order by checking which parts have changed after a
 * success or a failure.
 */
#include "pets/switch_pet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "main/action_log.hpp"
#include "pet_service/push.hpp"
#include "pets/pet_state.hpp"
#include "pets/refresh.hpp"
#include "platform/clock.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "ws/channel_state.hpp"

namespace {

namespace auth = velk::auth;
namespace desk = velk::platform::testing;
namespace pets = velk::pets;
namespace ws = velk::ws;
using Lines = std::vector<std::string>;

Lines pet_events() {
    Lines out;
    // All channel status events are left out, including the stop, so only changes of the pet state
    // remain.
    for (const auto& event : desk::events())
        if (event.name != "pet-ws-status") out.push_back(event.name + " " + event.payload.dump());
    return out;
}

class PetSwitch : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = std::make_shared<velk::clock::ManualClock>();
        velk::clock::install(clock_);
        velk::testing::start_program();
        velk::testing::use_dev_service("", push_.base_url());
        // Pet 8 is there to switch to, and the old error is there to show whether a switch
        // disturbs it.
        pets::update_pets_state(desk::app(), [](pets::PetsState& state) {
            state.pets = {{7, "Mochi", "", "", 1}, {8, "Bean", "", "", 0}};
            state.currentPetId = 7;
            state.lastError = "old";
        });
        // Only the record of the served pet is set, which is enough for a switch to see 7 as
        // already running.
        ws::set_ws_subscribed_pet(7);
        // Drops what the setup itself recorded, since some tests expect no events or operations at
        // all.
        desk::clear_records();
    }
    void TearDown() override { velk::testing::end_program(); }
    static void store_credential() { velk::testing::sign_in({"tivro-pc", "tok", 1, "", "", 7}); }
    static std::string state_json() { return pets::get_pet_state(desk::app()).dump(); }

    std::shared_ptr<velk::clock::ManualClock> clock_;
    pet_service::PushServer push_;
};

TEST_F(PetSwitch, MovesStateCredentialChannelAndPages) {
    store_credential();
    const auto generation = pets::PETS_GENERATION().load();
    velk::testing::capture_log();
    auto switched = pets::switch_current_pet(desk::app(), 8);
    EXPECT_THAT(velk::testing::captured_log(), ::testing::HasSubstr("[pets] 切换当前宠物 → 8\n"));
    ASSERT_TRUE(switched);
    EXPECT_TRUE(*switched);
    EXPECT_EQ(pets::pets_snapshot(desk::app()).currentPetId, 8);
    // A switch leaves lastError alone, as it says nothing about whether the list could be fetched.
    EXPECT_EQ(pets::pets_snapshot(desk::app()).lastError, "old");
    EXPECT_EQ(auth::load_credential()->petId, 8);
    EXPECT_EQ(ws::ws_subscribed_pet(), 8);
    // The raise is what makes a refresh already under way give up its result instead of
    // overwriting the switch.
    EXPECT_EQ(pets::PETS_GENERATION().load(), generation + 1);
    EXPECT_EQ(pet_events(), (Lines{R"(pet-current-changed {"petId":8})"}));
    EXPECT_TRUE(push_.wait_for_sessions(1));
    // The page's form of the call answers null on success and does not pass on whether anything
    // changed.
    EXPECT_EQ(pets::switch_current_pet_reply(desk::app(), 7), velk::Json(nullptr));
}

TEST_F(PetSwitch, ThePetTheChannelServesChangesNothing) {
    store_credential();
    const auto generation = pets::PETS_GENERATION().load();
    velk::testing::capture_log();
    // The call succeeds but answers false. With no raise of the generation, a refresh that is
    // under way keeps its result.
    auto switched = pets::switch_current_pet(desk::app(), 7);
    EXPECT_EQ(velk::testing::captured_log(), "");
    ASSERT_TRUE(switched);
    EXPECT_FALSE(*switched);
    EXPECT_EQ(pets::PETS_GENERATION().load(), generation);
    EXPECT_TRUE(desk::events().empty());
    EXPECT_TRUE(desk::operations().empty());
}

TEST_F(PetSwitch, AfterAStopTheSamePetStartsAgain) {
    store_credential();
    // After the stop the channel serves no pet, though the state still names 7 as current. The
    // channel decides whether there is work to do, so choosing 7 again starts it and answers true.
    ws::stop_ws(desk::app());
    desk::clear_records();
    auto switched = pets::switch_current_pet(desk::app(), 7);
    ASSERT_TRUE(switched);
    EXPECT_TRUE(*switched);
    EXPECT_EQ(ws::ws_subscribed_pet(), 7);
    EXPECT_EQ(pet_events(), (Lines{R"(pet-current-changed {"petId":7})"}));
}

TEST_F(PetSwitch, FailuresNameTheirCause) {
    struct Case {
        std::string_view note;
        std::int64_t pet;
        bool stored;
        std::optional<std::string> write_failure;
        std::string error;
        // How much one failed call raises the generation. It is 0 when the pet is not in the list,
        // as that is checked first, and 1 when the failure comes later, at the credential.
        std::uint64_t generation_step;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"unknown pet", 99, true, std::nullopt, "宠物 99 不在当前账号的宠物列表里", 0},
             {"negative id", -1, true, std::nullopt, "宠物 -1 不在当前账号的宠物列表里", 0},
             {"no credential", 8, false, std::nullopt, "未登录", 1},
             {"write refused", 8, true, "access denied", "save credential failed: ", 1},
         }) {
        SCOPED_TRACE(c.note);
        auth::delete_credential();
        // The credential is stored before the refusal is set, because the fixture's own write
        // would be refused otherwise.
        if (c.stored) store_credential();
        {
            auto& d = desk::desktop();
            std::lock_guard lock(d.mutex);
            d.fail_secret_write = c.write_failure;
        }
        const auto before = state_json();
        const auto generation = pets::PETS_GENERATION().load();
        desk::clear_records();
        velk::testing::capture_log();
        auto switched = pets::switch_current_pet(desk::app(), c.pet);
        velk::testing::captured_log();
        ASSERT_FALSE(switched);
        EXPECT_THAT(switched.error(), ::testing::StartsWith(c.error));
        if (!c.error.ends_with(": ")) {
            EXPECT_EQ(switched.error(), c.error);
        }
        EXPECT_EQ(pets::switch_current_pet_reply(desk::app(), c.pet).error(), switched.error());
        EXPECT_EQ(state_json(), before);
        EXPECT_EQ(ws::ws_subscribed_pet(), 7);
        // The switch has been tried twice by now, once directly and once through the reply form. A
        // refused write therefore raises the counter by 2 and an unknown pet by 0.
        EXPECT_EQ(pets::PETS_GENERATION().load(), generation + 2 * c.generation_step);
        EXPECT_TRUE(pet_events().empty());
        auto& d = desk::desktop();
        std::lock_guard lock(d.mutex);
        // The next round stores its credential before it sets its own value, so a refusal left
        // over from this one would break it.
        d.fail_secret_write.reset();
    }
}

}  // namespace

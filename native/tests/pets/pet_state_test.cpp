/*
 * Checks how pet lists are read from and written to JSON, how the shared pet state is stored and
 * announced, and that the generation counter loses no raise. The reader cases send text through
 * read_list, which parses it, reads the pets and writes them back, so one string comparison covers
 * both directions. The store tests begin with desk::reset, then change the state with
 * update_pets_state and look at the answer or at the recorded events. The generation counter and
 * the lock belong to the process rather than to an app, so their test compares against a starting
 * value.
 */
#include "pets/pet_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/test_desktop.hpp"

namespace {

namespace pets = velk::pets;
namespace desk = velk::platform::testing;
using velk::Json;

// A parse failure and a reader failure both come back with the same "error: " prefix, so a case
// can expect either a list or an error as plain text. Taking only "pets" from the written state
// keeps currentPetId out of the comparison.
std::string read_list(std::string_view text) {
    auto doc = velk::json::Document::parse(text);
    if (!doc) return "error: " + doc.error();
    auto list = pets::pet_list_reader()(doc->root());
    if (!list) return "error: " + list.error();
    pets::PetsState state;
    state.pets = *list;
    return pets::pets_state_value(state)["pets"].dump();
}

TEST(PetItem, ReadsTheShapesTheServiceSends) {
    struct Case {
        std::string body;
        std::string expected;  // the pets as the program writes them, or the error's start
    };
    // Missing and null fields fall back to an empty string or 0, but id has no default. An unknown
    // key may even appear twice, while a second id is an error. A pet may also be an array read by
    // position, so [6] sets only the id. 4294967296 is 2^32, one more than 32 unsigned bits can
    // hold.
    for (
        const auto& c : std::vector<Case>{
            {R"([{"id":1,"name":"Cat","nickName":"Mimi","img":"u","isCurrent":1}])",
             R"([{"id":1,"name":"Cat","nickName":"Mimi","img":"u","isCurrent":1}])"},
            {R"([{"isCurrent":null,"img":null,"nickName":null,"name":null,"id":2}])",
             R"([{"id":2,"name":"","nickName":"","img":"","isCurrent":0}])"},
            {R"([{"id":3,"color":"red","color":"blue"}])",
             R"([{"id":3,"name":"","nickName":"","img":"","isCurrent":0}])"},
            {R"([{"id":4,"isCurrent":5}])", R"([{"id":4,"name":"","nickName":"","img":"","isCurrent":5}])"},
            {R"([[5,"n","k","i",1],[6]])",
             R"([{"id":5,"name":"n","nickName":"k","img":"i","isCurrent":1},{"id":6,"name":"","nickName":"","img":"","isCurrent":0}])"},
            {R"([{"id":1},{"name":"x"}])", "error: missing field `id`"},
            {R"([{"id":1,"id":2}])", "error: duplicate field `id`"},
            {R"([{"id":"1"}])", "error: invalid type"},
            {R"([{"id":1,"name":5}])", "error: invalid type"},
            {R"([{"id":1,"isCurrent":4294967296}])", "error: "},
            {R"([7])", "error: invalid type"},
        }) {
        SCOPED_TRACE(c.body);
        EXPECT_THAT(read_list(c.body), ::testing::StartsWith(c.expected));
    }
    // The message must name the type that was being read, which the prefix comparison above does
    // not reach.
    EXPECT_THAT(read_list("[7]"), ::testing::HasSubstr("struct PetItem"));
}

TEST(PetsState, JsonLeavesOutAMissingError) {
    pets::PetsState state;
    // An absent current pet is still written as null, while an absent error drops its key.
    EXPECT_EQ(pets::pets_state_json(state), R"({"pets":[],"currentPetId":null})");
    // An empty error is still an error that is present, so the key appears; testing for emptiness
    // instead of presence would lose it.
    state.lastError = "";
    EXPECT_EQ(pets::pets_state_json(state), R"({"pets":[],"currentPetId":null,"lastError":""})");
    state.currentPetId = -3;
    state.pets.push_back({-3, "a", "b", "c", 1});
    state.lastError = "UNAUTHORIZED";
    EXPECT_EQ(
        pets::pets_state_json(state),
        R"({"pets":[{"id":-3,"name":"a","nickName":"b","img":"c","isCurrent":1}],"currentPetId":-3,"lastError":"UNAUTHORIZED"})");
}

TEST(PetStore, StartsEmptyAndAnswersGetPetState) {
    auto& app = desk::reset();
    EXPECT_EQ(pets::get_pet_state(app).dump(), R"({"pets":[],"currentPetId":null})");
    pets::update_pets_state(app, [](pets::PetsState& state) { state.currentPetId = 7; });
    EXPECT_EQ(pets::get_pet_state(app).dump(), R"({"pets":[],"currentPetId":7})");
    // Each call must return the same store, or an update made through one reference would be
    // missed through another.
    EXPECT_EQ(&pets::pet_store(app), &pets::pet_store(app));
}

TEST(PetStore, EventsCarryTheStateOfTheirMoment) {
    auto& app = desk::reset();
    pets::update_pets_state(app, [](pets::PetsState& state) {
        state.pets = {{1, "Cat", "", "", 0}};
        state.currentPetId = 1;
    });
    pets::emit_pet_list_changed(app);
    pets::emit_pet_current_changed(app, 1);
    auto events = desk::events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "pet-list-changed");
    EXPECT_EQ(events[0].payload.dump(),
              R"({"pets":[{"id":1,"name":"Cat","nickName":"","img":"","isCurrent":0}],"currentPetId":1})");
    EXPECT_EQ(events[1].name, "pet-current-changed");
    EXPECT_EQ(events[1].payload.dump(), R"({"petId":1})");
}

TEST(PetsGeneration, ConcurrentRaisesAreAllCounted) {
    // Other tests in the same process may have raised the counter already, so only the difference
    // is checked.
    const auto before = pets::PETS_GENERATION().load();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) pets::PETS_GENERATION().fetch_add(1);
        });
    // Destroying a jthread joins it, so all 8 x 1000 raises are done before the counter is read.
    threads.clear();
    EXPECT_EQ(pets::PETS_GENERATION().load() - before, 8000u);
    EXPECT_EQ(&pets::PETS_LOCK(), &pets::PETS_LOCK());
}

}  // namespace

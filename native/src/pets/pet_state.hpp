#pragma once

// The application-wide pet state: the account's pets, the current one, and the last refresh
// error. Lock order: PETS_LOCK() first, then the PetStore mutex or the channel's locks; never
// the other way round. No event is emitted while the PetStore mutex is held.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/json_read.hpp"
#include "platform/result.hpp"

namespace velk::pets {

struct PetItem {
    std::int64_t id = 0;
    std::string name;
    std::string nickName;
    std::string img;
    std::int32_t isCurrent = 0;  // 1 marks the service's current pet
};

struct PetsState {
    std::optional<std::int64_t> currentPetId;
    std::vector<PetItem> pets;
    std::optional<std::string> lastError;
};

// Managed state of the application (movable so that App::manage can hold it).
struct PetStore {
    std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
    PetsState state;
};

// Serialises the transitions of the pet state (refresh commit, fallback, switch, sign-out).
std::mutex& PETS_LOCK();
// Raised by every switch that goes ahead, every sign-out and every sign-in's refresh.
std::atomic<std::uint64_t>& PETS_GENERATION();

// The reader of one PetItem ("struct PetItem"), and of the service's list of them.
const json::Record<PetItem>& pet_item_record();
json::Reader<PetItem> pet_item_reader();
json::Reader<std::vector<PetItem>> pet_list_reader();

Json pet_item_value(const PetItem& pet);
Json pets_state_value(const PetsState& state);
std::string pets_state_json(const PetsState& state);

// The managed PetStore, registered empty on first use when start-up has not done it.
PetStore& pet_store(platform::App& app);
PetsState pets_snapshot(platform::App& app);
// Runs `change` on the state under the PetStore mutex; `change` must not lock or emit.
void update_pets_state(platform::App& app, const std::function<void(PetsState&)>& change);

// Events to every window; a failure to emit is ignored.
void emit_pet_list_changed(platform::App& app);
void emit_pet_current_changed(platform::App& app, std::int64_t pet_id);

// Command `get_pet_state`: the reply value.
Json get_pet_state(platform::App& app);

}  // namespace velk::pets

/*
 * Holds the one shared copy of the pet state and turns it into the JSON that the pages receive.
 * Reads go through a copy taken under the store's mutex and writes through a callback run under
 * that same mutex, so the event functions work on a snapshot and hold no lock while emitting. The
 * process-wide lock and generation counter that larger transitions rely on also live here.
 */
#include "pets/pet_state.hpp"

namespace velk::pets {

std::mutex& PETS_LOCK() {
    static std::mutex value;
    return value;
}

std::atomic<std::uint64_t>& PETS_GENERATION() {
    static std::atomic<std::uint64_t> value{0};
    return value;
}

const json::Record<PetItem>& pet_item_record() {
    using P = PetItem;
    // Built once, on the first call, and then shared by reference. A null in one of the four
    // defaulted fields reads as that field's default instead of failing the whole list.
    static const json::Record<P> record{
        "PetItem",
        {
            json::required("id", &P::id),
            json::defaulted("name", &P::name, json::null_as_default<std::string>),
            json::defaulted("nickName", &P::nickName, json::null_as_default<std::string>),
            json::defaulted("img", &P::img, json::null_as_default<std::string>),
            json::defaulted("isCurrent", &P::isCurrent, json::null_as_default<std::int32_t>),
        }};
    return record;
}

json::Reader<PetItem> pet_item_reader() {
    return json::record_reader(pet_item_record());
}

json::Reader<std::vector<PetItem>> pet_list_reader() {
    return json::list_of(pet_item_reader());
}

Json pet_item_value(const PetItem& pet) {
    Json out = Json::object();
    out["id"] = pet.id;
    out["name"] = pet.name;
    out["nickName"] = pet.nickName;
    out["img"] = pet.img;
    out["isCurrent"] = pet.isCurrent;
    return out;
}

Json pets_state_value(const PetsState& state) {
    Json out = Json::object();
    Json pets = Json::array();
    for (const auto& pet : state.pets) pets.push_back(pet_item_value(pet));
    out["pets"] = std::move(pets);
    out["currentPetId"] = state.currentPetId ? Json(*state.currentPetId) : Json(nullptr);
    // Left out entirely when there is no error, whereas currentPetId is always present and null
    // when unset.
    if (state.lastError) out["lastError"] = *state.lastError;
    return out;
}

std::string pets_state_json(const PetsState& state) {
    return pets_state_value(state).dump();
}

PetStore& pet_store(platform::App& app) {
    if (auto* store = app.state<PetStore>()) return *store;
    app.manage(PetStore{});  // loses harmlessly to a racing registration
    // Looked up again because, after a race, the registered store may be the other thread's.
    return *app.state<PetStore>();
}

PetsState pets_snapshot(platform::App& app) {
    auto& store = pet_store(app);
    std::lock_guard lock(*store.mutex);
    // The copy is complete before the guard releases the mutex.
    return store.state;
}

void update_pets_state(platform::App& app, const std::function<void(PetsState&)>& change) {
    auto& store = pet_store(app);
    std::lock_guard lock(*store.mutex);
    change(store.state);
}

void emit_pet_list_changed(platform::App& app) {
    const auto snapshot = pets_snapshot(app);  // the mutex is released before the emit
    (void)app.emit("pet-list-changed", pets_state_value(snapshot));
}

void emit_pet_current_changed(platform::App& app, std::int64_t pet_id) {
    Json payload = Json::object();
    payload["petId"] = pet_id;
    (void)app.emit("pet-current-changed", payload);
}

Json get_pet_state(platform::App& app) {
    return pets_state_value(pets_snapshot(app));
}

}  // namespace velk::pets

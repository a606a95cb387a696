/*
 * Makes a listed pet current in a fixed order: the credential is written first, then the state,
 * the channel and the pages follow, and the tray menu is rebuilt last. The steps from the channel
 * check to the page event run under the transition lock.
 */
#include "pets/switch_pet.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "pets/pet_state.hpp"
#include "pets/refresh.hpp"
#include "pets/texts.hpp"
#include "platform/log.hpp"
#include "tray/tray_menu.hpp"
#include "ws/channel.hpp"
#include "ws/channel_state.hpp"

namespace velk::pets {

Result<bool> switch_current_pet(platform::App& app, std::int64_t pet_id) {
    const auto listed = pets_snapshot(app).pets;
    if (std::ranges::none_of(listed, [&](const PetItem& pet) { return pet.id == pet_id; })) {
        // Refused before the lock is taken and before the generation is raised, so an unknown id
        // disturbs no refresh.
        return fail(pet_not_listed_text(pet_id));
    }
    {
        std::lock_guard transition(PETS_LOCK());
        // The pet the channel serves decides, not the current pet of the state.
        if (ws::ws_subscribed_pet() == pet_id) return false;
        log::error_line(std::string(switch_pet_line) + std::to_string(pet_id));
        // Any refresh in flight drops its older choice of the current pet.
        PETS_GENERATION().fetch_add(1);
        // Written before the state changes: a failed write returns here with the current pet and
        // the channel untouched.
        if (auto written = auth::set_credential_pet(pet_id); !written) return fail(written.error());
        update_pets_state(app, [&](PetsState& state) { state.currentPetId = pet_id; });
        ws::start_ws(app, auth::service_env(), pet_id);
        emit_pet_current_changed(app, pet_id);
    }
    tray::rebuild_tray_menu(app);
    return true;
}

// Both true and false become null, so the page learns only of failures.
Result<Json> switch_current_pet_reply(platform::App& app, std::int64_t pet_id) {
    auto switched = switch_current_pet(app, pet_id);
    if (!switched) return fail(std::move(switched.error()));
    return Json(nullptr);
}

}  // namespace velk::pets

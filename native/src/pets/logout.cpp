#include "pets/logout.hpp"

#include <iostream>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "auth/revoke.hpp"
#include "main/windows.hpp"
#include "pets/pet_state.hpp"
#include "pets/texts.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "tray/tray_menu.hpp"
#include "ws/channel_state.hpp"

namespace velk::pets {
void logout(platform::App& app) {
    log::error_line(logout_line);
    // Raised before PETS_LOCK is taken, so a refresh waiting on the network or on the lock drops
    // its result.
    PETS_GENERATION().fetch_add(1);
    auto record = auth::load_credential();
    std::string env;
    if (record) env = auth::service_env();
    {
        std::lock_guard transition(PETS_LOCK());
        ws::stop_ws(app);
        auth::delete_credential();
        update_pets_state(app, [](PetsState& state) { state = PetsState{}; });
    }
    if (record) {
        // Nobody waits for the service: the local sign-out is complete already.
        runtime::spawn("revoke_token_task", auth::revoke_token_task(std::move(env), std::move(*record)));
    }
    tray::rebuild_tray_menu(app);
    emit_pet_list_changed(app);
    (void)app.emit("pet-logged-out", nullptr);
    app::show_login_window(app);
}

void emit_pet_login_invalid(platform::App& app, std::string_view text) {
    (void)app.emit("pet-login-invalid", Json(std::string(text)));
}

}  // namespace velk::pets

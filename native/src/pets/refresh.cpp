/*
 * Fetches the account's pet list from the service and commits it to the shared state, the stored
 * credential, the live channel, the tray and the pages. Each refresh remembers the generation it
 * started with and drops its result if a switch, sign-out or sign-in has raised it since. The
 * network wait happens without PETS_LOCK; only the commit takes it. The remaining coroutines wrap
 * that one refresh for the command, the program start and the time after a sign-in, differing in
 * how they report or make up for a failure.
 */
#include "pets/refresh.hpp"

#include <iostream>

#include "auth/env.hpp"
#include "pets/logout.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "tray/tray_menu.hpp"
#include "ws/channel.hpp"
#include "ws/channel_state.hpp"

namespace velk::pets {
namespace {

bool same_generation(std::uint64_t generation) {
    return PETS_GENERATION().load() == generation;
}

std::unexpected<RefreshError> failure(std::string text, RefreshFailure kind = RefreshFailure::Other) {
    return std::unexpected(RefreshError{kind, std::move(text)});
}

}  // namespace

// The credential's pet wins if it is still in the list, then the first one the service marks, then
// the first of all. With pets 3 and 5, where 5 is marked, a credential pet of 3 gives 3, while a
// credential pet of 9 or none gives 5. An empty list gives no pet.
std::optional<std::int64_t> choose_current_pet(const std::vector<PetItem>& pets,
                                               std::optional<std::int64_t> credential_pet) {
    if (credential_pet) {
        for (const auto& pet : pets)
            if (pet.id == *credential_pet) return pet.id;
    }
    for (const auto& pet : pets)
        if (pet.isCurrent == 1) return pet.id;
    if (!pets.empty()) return pets.front().id;
    return std::nullopt;
}

boost::asio::awaitable<std::expected<std::vector<PetItem>, RefreshError>> fetch_pets(std::string env) {
    auto record = auth::load_credential();
    if (!record) co_return failure(std::string(auth::not_signed_in_text));
    http::Request request;
    request.method = "GET";
    request.url = auth::api_base_for_env(env) + "/pet-api/baby/babyList";
    request.credential = http::Header{record->tokenName, record->tokenValue};
    request.timeout = std::chrono::seconds(10);
    auto reply = co_await http::send(std::move(request));
    http::status_first(reply);
    if (!reply)
        co_return failure(http::failure_text(reply.error(), {list_request_failed, list_parse_failed}));
    // Tested ahead of the general range check so that it keeps its own kind, which is what makes
    // refresh_pets sign out.
    if (reply->status == 401) co_return failure(std::string(unauthorized_text), RefreshFailure::Unauthorized);
    if (reply->status < 200 || reply->status > 299) {
        co_return failure(std::string(list_request_failed) + http::status_failure_text(reply->status));
    }
    auto envelope = auth::read_api_envelope(reply->body, pet_list_reader());
    if (!envelope) co_return failure(std::string(list_parse_failed) + envelope.error());
    if (envelope->code != 0) {
        // The service may also refuse the sign-in inside the envelope, by this msg.
        const auto kind =
            envelope->msg == unauthorized_text ? RefreshFailure::Unauthorized : RefreshFailure::Other;
        co_return failure(std::move(envelope->msg), kind);
    }
    // A successful envelope without data counts as an account with no pets, not as a failure.
    co_return std::move(envelope->data).value_or(std::vector<PetItem>{});
}

boost::asio::awaitable<Result<std::vector<PetItem>>> fetch_pet_list(std::string env) {
    auto fetched = co_await fetch_pets(std::move(env));
    if (!fetched) co_return fail(std::move(fetched.error().text));
    co_return std::move(*fetched);
}

boost::asio::awaitable<std::expected<PetsState, RefreshError>> refresh_pets(platform::App& app) {
    const std::string env = auth::service_env();
    if (!auth::load_credential()) co_return failure(std::string(auth::not_signed_in_text));
    // Read before the request goes out, so that any raise during the wait shows up as a difference
    // afterwards.
    const std::uint64_t generation = PETS_GENERATION().load();

    auto fetched = co_await fetch_pets(env);

    // Comes before the failure is looked at: a 401 earned by an earlier sign-in must not sign out
    // the session that has replaced it.
    if (!same_generation(generation)) {
        log::error_line(overtaken_in_flight_line);
        co_return failure(std::string(state_changed_text), RefreshFailure::StateChanged);
    }

    if (!fetched) {
        const RefreshError error = fetched.error();
        update_pets_state(app, [&](PetsState& state) { state.lastError = error.text; });
        tray::rebuild_tray_menu(app);
        emit_pet_list_changed(app);
        if (error.kind == RefreshFailure::Unauthorized) {
            // logout locks PETS_LOCK itself, and the mutex is not recursive, so this call has to
            // stay outside the locked block below. It also resets the state, which clears the
            // lastError just stored.
            logout(app);
            emit_pet_login_invalid(app, auth::sign_in_expired_text);
        }
        co_return std::unexpected(error);
    }

    std::vector<PetItem> list = std::move(*fetched);
    {
        // The generation may move between the first check and getting the lock, hence the second
        // check. logout raises it before locking, so a refresh that was waiting here sees the
        // change. Keep co_await out of this block: the coroutine could resume on another thread,
        // and a mutex must be unlocked by the thread that locked it.
        std::unique_lock transition(PETS_LOCK());
        if (!same_generation(generation)) {
            log::error_line(overtaken_at_end_line);
            co_return failure(std::string(state_changed_text), RefreshFailure::StateChanged);
        }
        auto record = auth::load_credential();
        if (!record) co_return failure(std::string(auth::not_signed_in_text));
        const auto current = choose_current_pet(list, record->petId);
        // Taken before start_ws can change it; the comparison below needs the pet served until
        // now.
        const auto served = ws::ws_subscribed_pet();

        // The credential is written before the state is replaced: a refused write leaves the pet
        // state, the channel, the tray and the pages exactly as they were.
        if (current && record->petId != current) {
            if (auto written = auth::set_credential_pet(*current); !written)
                co_return failure(written.error());
        }
        update_pets_state(app, [&](PetsState& state) {
            state.currentPetId = current;
            state.pets = std::move(list);
            state.lastError.reset();
        });
        // Counted from the stored state because list has been moved from.
        const auto count = pets_snapshot(app).pets.size();
        log::error_line(list_refreshed_line(count, text::some_or_none(current), text::some_or_none(served)));
        // With 5 served and 5 chosen the channel is left running; with 8 chosen, or nothing served
        // yet, it is started for the chosen pet and the pages are told.
        if (current && served != current) {
            ws::start_ws(app, env, *current);
            emit_pet_current_changed(app, *current);
        }
    }
    tray::rebuild_tray_menu(app);
    emit_pet_list_changed(app);
    co_return pets_snapshot(app);
}

// Keeps only the text of a failure; callers that must tell a refused sign-in from other failures
// use refresh_pets.
boost::asio::awaitable<Result<PetsState>> refresh_pet_list(platform::App& app) {
    auto refreshed = co_await refresh_pets(app);
    if (!refreshed) co_return fail(std::move(refreshed.error().text));
    co_return std::move(*refreshed);
}

void spawn_pet_refresh(platform::App& app) {
    // Raised before the task exists: at 4, a refresh already under way is dropped once this makes
    // it 5, while the new one starts from 5.
    PETS_GENERATION().fetch_add(1);
    runtime::spawn("after_login_refresh", after_login_refresh(app));
}

boost::asio::awaitable<void> after_login_refresh(platform::App& app) {
    auto refreshed = co_await refresh_pets(app);
    if (refreshed) co_return;
    log::error_line(std::string(after_login_refresh_failed_line) + refreshed.error().text);
    // refresh_pets has already signed out in this case, so there is no session to fall back to.
    if (refreshed.error().kind == RefreshFailure::Unauthorized) co_return;
    auto record = auth::load_credential();
    if (!record || !record->petId) co_return;
    const std::int64_t pet = *record->petId;
    // The channel already serves the credential's pet, so only the tray menu is rebuilt.
    if (ws::ws_subscribed_pet() == pet) {
        tray::rebuild_tray_menu(app);
        co_return;
    }
    {
        std::lock_guard transition(PETS_LOCK());
        update_pets_state(app, [&](PetsState& state) { state.currentPetId = pet; });
        ws::start_ws(app, auth::service_env(), pet);
        emit_pet_current_changed(app, pet);
    }
    tray::rebuild_tray_menu(app);
}

// A failure is only logged here, since refresh_pets has already done any sign-out and stored the
// error text for the pages.
boost::asio::awaitable<void> startup_pet_refresh(platform::App& app) {
    auto refreshed = co_await refresh_pet_list(app);
    if (!refreshed) log::error_line(std::string(refresh_failed_line) + refreshed.error());
}

boost::asio::awaitable<Result<Json>> refresh_pet_list_reply(platform::App& app) {
    auto refreshed = co_await refresh_pet_list(app);
    if (!refreshed) co_return fail(std::move(refreshed.error()));
    co_return pets_state_value(*refreshed);
}

}  // namespace velk::pets

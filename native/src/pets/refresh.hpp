#pragma once

// The pet list refresh: the only way the account's pets reach the pet state. It chooses the
// current pet, remembers it in the credential, moves the realtime channel to it and tells the
// tray and the pages; a sign-in that the service no longer accepts signs the user out.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/credential.hpp"
#include "pets/pet_state.hpp"
#include "pets/texts.hpp"
#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace velk::pets {

// The current pet from the list: the record's pet when listed, else the first with isCurrent 1,
// else the first pet; none for an empty list.
std::optional<std::int64_t> choose_current_pet(const std::vector<PetItem>& pets,
                                               std::optional<std::int64_t> credential_pet);

// One GET of the account's pets with the credential header; the error texts are the refresh's.
boost::asio::awaitable<std::expected<std::vector<PetItem>, RefreshError>> fetch_pets(std::string env);
boost::asio::awaitable<Result<std::vector<PetItem>>> fetch_pet_list(std::string env);

// The refresh: the new state, or the failure with its kind.
boost::asio::awaitable<std::expected<PetsState, RefreshError>> refresh_pets(platform::App& app);
// The same with the failure's text only.
boost::asio::awaitable<Result<PetsState>> refresh_pet_list(platform::App& app);

// After a confirmed sign-in: raises the generation, then runs after_login_refresh in the background.
void spawn_pet_refresh(platform::App& app);
// A refresh; when it fails for any reason but UNAUTHORIZED, the credential's pet becomes current.
boost::asio::awaitable<void> after_login_refresh(platform::App& app);
// The set-up step's background refresh; a failure is only printed.
boost::asio::awaitable<void> startup_pet_refresh(platform::App& app);

// Command `refresh_pet_list`: the state's JSON, or the error text.
boost::asio::awaitable<Result<Json>> refresh_pet_list_reply(platform::App& app);

}  // namespace velk::pets

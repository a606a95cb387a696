#pragma once

// Making another of the account's pets current: the pet state, the credential, the channel and
// the pages follow.

#include <cstdint>

#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace velk::pets {

// True when the pet became current, false when the channel already serves it (nothing changes),
// or the error text. Runs on the main thread.
Result<bool> switch_current_pet(platform::App& app, std::int64_t pet_id);

// Command `switch_current_pet`: null, or the error text.
Result<Json> switch_current_pet_reply(platform::App& app, std::int64_t pet_id);

}  // namespace velk::pets

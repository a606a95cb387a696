#pragma once

// What the server's connection loop and the admin operations share, inside the stand-in.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pet_service/server.hpp"

namespace pet_service {

// The built-in admin operation the request asks for; none for another /__admin/ path (a
// module's own route). A body that cannot be read answers 400 with the reason.
std::optional<Reply> builtin_admin(const Request& request, Server& server);

// A JSON value as one line; bytes that are not UTF-8 are replaced, never thrown on.
std::string dump(const nlohmann::json& value);

}  // namespace pet_service

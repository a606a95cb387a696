#pragma once

// Asks the service to revoke a token after a local sign-out; reports only through "[auth]" lines.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "auth/credential.hpp"

namespace velk::auth {

boost::asio::awaitable<void> revoke_token_task(std::string env, StoredCredential credential);

}  // namespace velk::auth

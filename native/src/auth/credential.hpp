#pragma once

// The signed-in user's record in the system credential store, and what the pages learn of it.
// Signed in means: the entry holds a readable record. Nobody keeps a copy beyond one operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace velk::auth {

struct StoredCredential {
    std::string tokenName;   // name of the credential header
    std::string tokenValue;  // its value; never printed
    std::int64_t userId = 0;
    std::string nickName;
    std::string img;
    std::optional<std::int64_t> petId;  // the account's last current pet
};

struct LoginState {
    bool loggedIn = false;
    std::optional<std::int64_t> userId;
    std::string nickName;
    std::string img;
    std::optional<std::int64_t> petId;
};

inline constexpr std::string_view credential_service = "com.quorral.velk-orrin";
inline constexpr std::string_view credential_user = "login-credential";

// The stored form: compact JSON, the six keys in declaration order, petId a number or null.
std::string credential_json(const StoredCredential& credential);
// Reads the stored form (object in any key order, or the six values as an array).
Result<StoredCredential> read_credential(std::string_view text);

// The opened entry of the credential store.
struct CredentialEntry {
    std::string service;
    std::string user;
};

// Sets the credential store up on the first call of the process and remembers the outcome;
// after a failed set-up every call fails with "open keyring failed: ..." without retrying.
Result<CredentialEntry> credential_entry();
// None for every failure, an unreadable record included (which prints one "[auth]" line).
std::optional<StoredCredential> load_credential();
// Refuses a record longer than a stored secret may be (platform::desktop::secret_max_units).
Status save_credential(const StoredCredential& credential);
// Best effort: every error is ignored.
void delete_credential();
// "未登录" without a record; writes only when the pet differs. Callers hold PETS_LOCK.
Status set_credential_pet(std::int64_t pet_id);

LoginState login_state_from_credential(const StoredCredential& credential);
Json login_state_value(const LoginState& state);
std::string login_state_json(const LoginState& state);

// Command `get_login_state`: the reply value.
Json get_login_state();

}  // namespace velk::auth

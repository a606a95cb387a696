/*
 * Keeps the signed-in user's credential as one JSON text in the platform's secret store and
 * derives from it the login state the pages see. Loading opens the entry, reads the secret, checks
 * that it is text and parses it; saving serialises first, then opens the entry, checks the size
 * and writes. Both go through credential_entry, which shares one set-up result between all callers
 * behind a mutex. Loading answers every failure with an empty optional, while saving returns the
 * error. Changing the pet is a load followed by a save.
 */
#include "auth/credential.hpp"

#include <iostream>
#include <mutex>

#include "auth/texts.hpp"
#include "platform/desktop_rules.hpp"
#include "platform/json_read.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"

namespace velk::auth {
namespace {

const json::Record<StoredCredential>& credential_record() {
    using C = StoredCredential;
    // The order of the fields matters as well as their names: without_token expects tokenValue
    // second when a record is stored as an array.
    static const json::Record<C> record{"StoredCredential",
                                        {
                                            json::required("tokenName", &C::tokenName),
                                            json::required("tokenValue", &C::tokenValue),
                                            json::required("userId", &C::userId),
                                            json::defaulted("nickName", &C::nickName),
                                            json::defaulted("img", &C::img),
                                            json::defaulted("petId", &C::petId),
                                        }};
    return record;
}

using text::utf16_length;  // valid UTF-8 counted in UTF-16 code units

// A reader's message may quote the value it rejected; an unreadable record's token must not
// reach the diagnostic line that way. Every occurrence counts, repeated keys included.
std::string without_token(std::string message, std::string_view secret) {
    auto doc = json::Document::parse(secret);
    if (!doc) {
        // A syntax error quotes the text it last read, which may be part of the token.
        if (auto at = message.find("; last read: "); at != std::string::npos) {
            const auto where = message.find(" at line ", at);
            message.erase(at, where == std::string::npos ? std::string::npos : where - at);
        }
        return message;
    }
    std::vector<json::Value> tokens;
    const auto root = doc->root();
    if (root.kind() == json::Kind::Object) {
        for (const auto& member : root.children())
            if (member.key() == "tokenValue") tokens.push_back(member);
    } else if (root.kind() == json::Kind::Array && root.size() > 1) {
        // A record in array form has no keys, so the token is found by its place in
        // credential_record, index 1.
        tokens.push_back(root.children()[1]);
    }
    for (const auto& token : tokens) {
        const auto quoted = token.unexpected();  // "integer `5`", "string \"x\"", "map"...
        const auto space = quoted.find(' ');
        // A description without a space, such as "map", quotes no value, so there is nothing to
        // replace.
        if (space == std::string::npos || token.kind() == json::Kind::Bool) continue;
        const auto redacted = quoted.substr(0, space) + std::string(redacted_value);
        // Replaces every occurrence and goes on searching after the inserted text, so the loop
        // ends even if that text contained the searched one.
        for (auto at = message.find(quoted); at != std::string::npos;
             at = message.find(quoted, at + redacted.size()))
            message.replace(at, quoted.size(), redacted);
    }
    return message;
}

// The one set-up attempt of the process. An empty outcome means not tried yet; a failure is kept
// just like a success.
struct StoreSetup {
    std::mutex mutex;
    std::optional<Status> outcome;
};

StoreSetup& store_setup() {
    static StoreSetup value;
    return value;
}

// A fresh process has not tried the set-up yet.
[[maybe_unused]] const bool store_setup_resets = (process::on_reset([] {
                                                      auto& setup = store_setup();
                                                      std::lock_guard lock(setup.mutex);
                                                      setup.outcome.reset();
                                                  }),
                                                  true);

}  // namespace

// Writes the stored form that read_credential takes back. A missing petId is written as null, so
// all six keys are present. dump throws on text that is not valid UTF-8, which save_credential
// catches.
std::string credential_json(const StoredCredential& credential) {
    Json out = Json::object();
    out["tokenName"] = credential.tokenName;
    out["tokenValue"] = credential.tokenValue;
    out["userId"] = credential.userId;
    out["nickName"] = credential.nickName;
    out["img"] = credential.img;
    out["petId"] = credential.petId ? Json(*credential.petId) : Json(nullptr);
    return out.dump();
}

Result<StoredCredential> read_credential(std::string_view text) {
    return json::read_record(text, credential_record());
}

// Runs the store's set-up on the first call and answers later calls from the kept outcome. A
// failed set-up is therefore not tried again until the process reset hook clears it.
Result<CredentialEntry> credential_entry() {
    auto& setup = store_setup();
    Status outcome;
    {
        // Held across the set-up so that racing first calls wait for the one attempt.
        std::lock_guard lock(setup.mutex);
        if (!setup.outcome) setup.outcome = platform::secrets::setup();
        // Copied under the lock, so the checks below can run after it is released.
        outcome = *setup.outcome;
    }
    if (!outcome) return fail(std::string(keyring_open_failed) + outcome.error());
    return CredentialEntry{std::string(credential_service), std::string(credential_user)};
}

// Gives the stored credential, or nothing when the store cannot be opened, the entry is missing or
// its text cannot be read. Only the unreadable record leaves a log line; callers cannot tell the
// cases apart.
std::optional<StoredCredential> load_credential() {
    auto entry = credential_entry();
    if (!entry) return std::nullopt;
    auto secret = platform::secrets::read(entry->service, entry->user);
    // Two layers: the outer one is empty when the read failed, the inner one when there is no
    // entry.
    if (!secret || !*secret) return std::nullopt;
    const std::string& text = **secret;
    if (!utf16_length(text)) return std::nullopt;  // not text at all: as absent, silently
    auto record = read_credential(text);
    if (!record) {
        log::error_line(std::string(credential_unreadable_line) + without_token(record.error(), text));
        return std::nullopt;
    }
    return std::move(*record);
}

// Serialises before touching the store, so a credential that cannot be written as JSON leaves the
// existing entry as it was.
Status save_credential(const StoredCredential& credential) {
    std::string text;
    try {
        text = credential_json(credential);
    } catch (const std::exception& error) {
        return fail(std::string(credential_serialize_failed) + error.what());
    }
    auto entry = credential_entry();
    if (!entry) return fail(entry.error());
    // Every store takes the system store's limit, the test store too.
    Status written = platform::desktop::check_secret_size(text);
    // The size check and the write share one status: text over the limit skips the write and ends
    // in the same failure branch as a failed write.
    if (written) {
        // The entry is labelled like the target name of the system store: user, a dot, service.
        written =
            platform::secrets::write(entry->service, entry->user, entry->user + "." + entry->service, text);
    }
    if (!written) {
        std::string message = std::string(credential_save_failed) + written.error();
        log::error_line(std::string(credential_write_failed_line) + message);
        return fail(std::move(message));
    }
    log::error_line(credential_written_line(credential.userId, text::some_or_none(credential.petId)));
    return {};
}

// Failures are dropped, both from opening the store and from removing the entry, so a caller
// cannot take the return as proof that the entry is gone.
void delete_credential() {
    auto entry = credential_entry();
    if (!entry) return;
    (void)platform::secrets::remove(entry->service, entry->user);
}

// Reads the whole record, changes the pet and writes it back, as the store holds a single text. An
// unreadable record counts as not signed in.
Status set_credential_pet(std::int64_t pet_id) {
    auto record = load_credential();
    if (!record) return fail(std::string(not_signed_in_text));
    // Nothing is written when the pet is already the stored one. A record without a pet never
    // equals pet_id, so the first choice is always saved.
    if (record->petId == pet_id) return {};
    record->petId = pet_id;
    return save_credential(*record);
}

LoginState login_state_from_credential(const StoredCredential& credential) {
    // Filled by position, so the order must follow the members of LoginState.
    return LoginState{true, credential.userId, credential.nickName, credential.img, credential.petId};
}

// Absent ids become null instead of being left out, so the pages find the same five keys whether
// or not someone is signed in.
Json login_state_value(const LoginState& state) {
    Json out = Json::object();
    out["loggedIn"] = state.loggedIn;
    out["userId"] = state.userId ? Json(*state.userId) : Json(nullptr);
    out["nickName"] = state.nickName;
    out["img"] = state.img;
    out["petId"] = state.petId ? Json(*state.petId) : Json(nullptr);
    return out;
}

std::string login_state_json(const LoginState& state) {
    return login_state_value(state).dump();
}

// Reads the store on every call, so a change by save_credential or delete_credential shows at
// once. Without a usable record the answer is a default-built LoginState.
Json get_login_state() {
    auto record = load_credential();
    return login_state_value(record ? login_state_from_credential(*record) : LoginState{});
}

}  // namespace velk::auth

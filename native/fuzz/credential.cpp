// The stored credential as the credential store hands it back.
#include "auth/credential.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    auto record = auth::read_credential(fuzz::text_of(data, size));
    if (!record) return 0;
    // A record that was read is written in the stored form, and that form reads back the same.
    auto again = auth::read_credential(auth::credential_json(*record));
    if (!again || again->tokenName != record->tokenName || again->tokenValue != record->tokenValue ||
        again->userId != record->userId || again->nickName != record->nickName || again->img != record->img ||
        again->petId != record->petId)
        std::abort();
    return 0;
}

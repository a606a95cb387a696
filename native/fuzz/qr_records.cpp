// The QR sign-in replies: the created session and the poll, each inside the envelope. The first
// byte picks the record.
#include <cstddef>
#include <cstdint>

#include "auth/env.hpp"
#include "auth/qr_login.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    if (size == 0) return 0;
    const auto body = fuzz::text_of(data + 1, size - 1);
    if (data[0] & 1) {
        auto envelope = auth::read_api_envelope(body, json::record_reader(auth::qr_create_record()));
        (void)envelope;
    } else {
        auto envelope = auth::read_api_envelope(body, json::record_reader(auth::qr_poll_record()));
        if (envelope && envelope->data) {
            const auto& poll = *envelope->data;
            (void)auth::require_token_value(poll.tokenValue);
            (void)auth::require_user_id(poll.userId);
            (void)auth::token_name_or_default(poll.tokenName);
            (void)auth::debug_text(poll.nickName);
            (void)auth::debug_text(poll.img);
        }
    }
    return 0;
}

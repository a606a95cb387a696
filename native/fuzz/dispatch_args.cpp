// A page's request body as the page bridge decodes it, handed to the dispatcher for the
// commands that read arguments synchronously. The first byte picks the command; the rest is the
// body, sent as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "main/dispatch.hpp"
#include "platform/page_bridge.hpp"
#include "platform/testing/test_desktop.hpp"

namespace {

// Commands whose arguments are read before any service is asked.
constexpr const char* commands[] = {"set_locale", "set_keep_logged_in", "switch_current_pet",
                                    "get_login_state"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::platform::testing::reset();
    std::atexit(velk::platform::testing::remove_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    namespace desk = platform::testing;
    if (size == 0) return 0;
    const std::string command = commands[data[0] % std::size(commands)];
    auto args = platform::bridge::decode_body("application/json", fuzz::text_of(data + 1, size - 1));
    if (!args) return 0;
    bool answered = false;
    const bool known = app::invoke_dispatch(desk::app(), {command, std::move(*args), "settings"},
                                            [&](Result<platform::InvokeReply>) { answered = true; });
    // A synchronous command answers before the dispatcher returns.
    if (!known || !answered) std::abort();
    (void)desk::drain_main();
    desk::clear_records();
    return 0;
}

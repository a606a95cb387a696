#include "ws/channel.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <mutex>

#include "auth/credential.hpp"
#include "main/windows.hpp"
#include "pets/logout.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "ws/channel_state.hpp"
#include "ws/connection.hpp"
#include "ws/texts.hpp"

namespace velk::ws {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Signs the user out on the service's word (or after too many failures) and says why.
void sign_out_with(platform::App& app, const std::string& text) {
    WS_STOPPED().exchange(true);
    pets::logout(app);
    set_ws_status(app, WsStatus::Stopped, text);
    pets::emit_pet_login_invalid(app, text);
}

void pause_at(std::string_view point) {
    const auto pause = process::settings().channel_pause;
    if (pause) pause(point);
}

}  // namespace

std::chrono::milliseconds reconnect_pause(std::uint32_t failures_in_a_row) {
    if (failures_in_a_row == 0) return pause_after_closed;
    const auto exponent = std::min<std::uint32_t>(failures_in_a_row, 5);
    return std::min(std::chrono::milliseconds(2000 * (1LL << exponent)), std::chrono::milliseconds(30000));
}

asio::awaitable<void> ws_task(platform::App& app, std::string env, std::int64_t pet_id,
                              std::uint64_t generation, std::optional<runtime::Task<void>> previous) {
    if (previous && previous->valid() && !co_await previous->wait_for(previous_task_limit)) {
        ws_log(line_format(previous_task_stuck_line, generation, previous_task_limit.count()));
        previous->abort();
        co_await previous->join();
    }
    previous.reset();

    std::uint32_t failures = 0;
    for (;;) {
        if (WS_GENERATION().load() != generation || WS_STOPPED().load()) {
            ws_log(line_format(task_ended_line, generation));
            co_return;
        }

        auto credential = auth::load_credential();
        if (!credential) {
            ws_log(line_format(no_credential_line, generation));
            // Forget the pet while this task is still the channel's own: a later sign-in with the
            // same pet must start the channel again rather than find it "served". A newer start
            // may have recorded its pet already without having begun its generation, so the
            // pet is forgotten only when this generation claimed it.
            forget_ws_subscribed_pet(generation);
            set_ws_status(app, WsStatus::Stopped, std::string(auth::not_signed_in_text));
            app::show_login_window(app);
            co_return;
        }

        set_ws_status(app, WsStatus::Connecting, std::nullopt);
        ws_log(line_format(connecting_line, generation, env, pet_id, failures));
        auto result = co_await ws_connection(app, env, pet_id, generation, std::move(*credential));
        credential.reset();
        pause_at("attempt ended");
        // Aborted by a newer task: end here, as if the task had been dropped mid-attempt.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;

        if (!result) {
            ws_log(line_format(attempt_failed_line, generation, result.error()));
            if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
            set_ws_status(app, WsStatus::Disconnected, std::nullopt);
        } else if (result->end == WsConnectionEnd::Closed) {
            ws_log(line_format(closed_line, generation));
            failures = 0;
            set_ws_status(app, WsStatus::Disconnected, std::nullopt);
        } else if (result->end == WsConnectionEnd::Superseded) {
            ws_log(line_format(superseded_line, generation));
            co_return;
        } else {
            if (WS_GENERATION().load() == generation) {
                ws_log(line_format(server_stop_line, generation, result->text));
                sign_out_with(app, result->text);
            } else {
                ws_log(line_format(stale_kick_line, generation, result->text));
            }
            co_return;
        }

        if (failures >= give_up_after_failures) {
            ws_log(line_format(gave_up_line, generation, failures));
            sign_out_with(app, std::string(too_many_failures_text));
            co_return;
        }

        const auto subscription = WS_GENERATION_WATCH().subscribe();
        co_await (clock::sleep_for(reconnect_pause(failures)) || subscription.changed());
    }
}

void start_ws(platform::App& app, std::string env, std::int64_t pet_id) {
    const auto recorded = set_ws_subscribed_pet(pet_id);
    WS_STOPPED().exchange(false);
    pause_at("pet recorded");
    const auto generation = next_ws_generation();
    claim_ws_subscribed_pet(recorded, generation);
    ws_log(line_format(start_line, generation, env, pet_id));
    auto& slot = WS_TASK();
    std::optional<runtime::Task<void>> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.task, std::nullopt);
    }
    auto task = runtime::spawn<void>("ws_task",
                                     ws_task(app, std::move(env), pet_id, generation, std::move(previous)));
    std::lock_guard lock(slot.mutex);
    std::erase_if(slot.started, [](const runtime::Task<void>& started) { return started.done(); });
    slot.started.push_back(task);
    slot.task = std::move(task);  // a handle a concurrent start stored meanwhile is dropped; its task runs on
}

}  // namespace velk::ws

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

// A start's task claims the pet that start recorded (write number `recorded`) for its generation
// before anything else, so that its own end as not signed in can forget it; the claim is made
// here rather than in start_ws, which must not take the pet's lock while it holds the slot's.
asio::awaitable<void> claiming_task(platform::App& app, std::string env, std::int64_t pet_id,
                                    std::uint64_t generation, std::optional<runtime::Task<void>> previous,
                                    std::uint64_t recorded) {
    claim_ws_subscribed_pet(recorded, generation);
    co_await ws_task(app, std::move(env), pet_id, generation, std::move(previous));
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
    // The generation, the previous task and the slot for the new one in one step: a concurrent
    // start either comes wholly before (its task is this one's previous) or wholly after (this
    // task is its previous), so a task only ever waits for, or aborts, an older generation's.
    // Spawning only posts the task, so the lock is still held for no more than that.
    std::uint64_t generation = 0;
    {
        auto& slot = WS_TASK();
        std::lock_guard lock(slot.mutex);
        generation = next_ws_generation();
        auto previous = std::exchange(slot.task, std::nullopt);
        auto task = runtime::spawn<void>(
            "ws_task", claiming_task(app, env, pet_id, generation, std::move(previous), recorded));
        std::erase_if(slot.started, [](const runtime::Task<void>& started) { return started.done(); });
        slot.started.push_back(task);
        slot.task = std::move(task);
    }
    ws_log(line_format(start_line, generation, env, pet_id));
}

}  // namespace velk::ws

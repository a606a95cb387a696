/*
 * Holds the process-wide state of the realtime channel in function-local statics, each an atomic
 * or guarded by a mutex of its own, and turns the status into log lines, events and command
 * replies. A start or a stop raises the generation counter and then publishes it on the watch,
 * which wakes a connection task out of its reconnect pause so that it compares generations again.
 * The subscribed pet carries a write number and an owning generation, so a late task cannot tie
 * itself to, or clear, a pet that a newer start recorded.
 */
#include "ws/channel_state.hpp"

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "main/action_log.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "ws/texts.hpp"

namespace velk::ws {

namespace {

// Each status as events and replies write it and as the action log names it, in the order of WsStatus.
struct StatusNames {
    std::string_view text;
    std::string_view log_name;
};
// Indexed by the enum's numeric value, so a change to the order of WsStatus must be made here too:
// Connected is 2 and picks the third entry.
constexpr std::array<StatusNames, 4> status_names{{
    {"disconnected", "Disconnected"},
    {"connecting", "Connecting"},
    {"connected", "Connected"},
    {"stopped", "Stopped"},
}};

const StatusNames& names_of(WsStatus status) {
    const auto index = static_cast<std::size_t>(status);
    // A value cast from outside the enum reads as "disconnected" instead of indexing past the
    // array.
    return index < status_names.size() ? status_names[index] : status_names.front();
}

}  // namespace

std::string_view ws_status_text(WsStatus status) {
    return names_of(status).text;
}

std::string_view fmt_ws_status(WsStatus status) {
    return names_of(status).log_name;
}

Json ws_status_value(const WsStatusPayload& payload) {
    Json value = Json::object();
    value["status"] = ws_status_text(payload.status);
    if (payload.reason) value["reason"] = *payload.reason;
    return value;
}

std::string ws_status_json(const WsStatusPayload& payload) {
    return ws_status_value(payload).dump();
}

// ---- GenerationWatch ---------------------------------------------------------------------------

GenerationWatch::Subscription GenerationWatch::subscribe() {
    Subscription subscription;
    std::lock_guard lock(mutex_);
    // The subscription shares the event that the next publish will set; a publish before the wait
    // starts leaves that event set, so the wait ends at once.
    subscription.published_ = next_;
    return subscription;
}

void GenerationWatch::publish(std::uint64_t generation) {
    std::shared_ptr<runtime::OneShot> woken;
    {
        std::lock_guard lock(mutex_);
        value_ = generation;
        // Each event serves one publish: the swap under the lock gives later subscribers a fresh,
        // unset one, and they already find the new value in latest().
        woken = std::exchange(next_, runtime::OneShot::make());
    }
    // Set after the lock is released, so a woken task can subscribe again without waiting for this
    // call.
    woken->set();
}

std::uint64_t GenerationWatch::latest() const {
    std::lock_guard lock(mutex_);
    return value_;
}

boost::asio::awaitable<void> GenerationWatch::Subscription::changed() const {
    // A default-constructed subscription belongs to no watch: it never reports a change.
    auto published = published_ ? published_ : runtime::OneShot::make();
    co_await published->wait();
}

bool GenerationWatch::Subscription::has_changed() const {
    return published_ && published_->is_set();
}

void GenerationWatch::Subscription::wait_blocking() const {
    // Without an event this returns at once, whereas changed() would wait until cancelled.
    if (published_) runtime::block_until(published_);
}

// ---- Process-wide values -----------------------------------------------------------------------

namespace {

struct StatusCell {
    std::mutex mutex;
    // Status and reason change together under the mutex, so a reader never gets one status with
    // the reason of another.
    WsStatusPayload payload;
};

struct SubscribedPet {
    std::mutex mutex;
    std::optional<std::int64_t> pet;
    std::uint64_t writes = 0;  // how many times the pet was replaced
    std::uint64_t owner = 0;   // the generation that claimed it; 0 (no generation is 0): none
};

StatusCell& WS_STATUS() {
    static StatusCell value;
    return value;
}

SubscribedPet& WS_SUBSCRIBED_PET() {
    static SubscribedPet value;
    return value;
}

}  // namespace

std::atomic<std::uint64_t>& WS_GENERATION() {
    static std::atomic<std::uint64_t> value{0};
    return value;
}

GenerationWatch& WS_GENERATION_WATCH() {
    static GenerationWatch value;
    return value;
}

std::atomic<bool>& WS_STOPPED() {
    static std::atomic<bool> value{false};
    return value;
}

WsTaskSlot& WS_TASK() {
    static WsTaskSlot value;
    return value;
}

std::uint64_t next_ws_generation() {
    // fetch_add returns the old value, so the first generation is 1 and 0 stays free to mean "no
    // owner". The counter moves before the publish, so a task woken by it already sees that its
    // generation is stale.
    const auto generation = WS_GENERATION().fetch_add(1, std::memory_order_seq_cst) + 1;
    WS_GENERATION_WATCH().publish(generation);
    return generation;
}

std::optional<std::int64_t> ws_subscribed_pet() {
    auto& cell = WS_SUBSCRIBED_PET();
    std::lock_guard lock(cell.mutex);
    return cell.pet;
}

std::uint64_t set_ws_subscribed_pet(std::optional<std::int64_t> pet_id) {
    auto& cell = WS_SUBSCRIBED_PET();
    std::lock_guard lock(cell.mutex);
    cell.pet = pet_id;
    // A new pet starts unclaimed, otherwise the generation that owned the old one could forget it.
    cell.owner = 0;
    return ++cell.writes;
}

void claim_ws_subscribed_pet(std::uint64_t write, std::uint64_t generation) {
    auto& cell = WS_SUBSCRIBED_PET();
    std::lock_guard lock(cell.mutex);
    // If a start recorded write 5 and a stop then made write 6, the claim for 5 no longer matches
    // and changes nothing.
    if (cell.writes == write) cell.owner = generation;
}

void forget_ws_subscribed_pet(std::uint64_t generation) {
    auto& cell = WS_SUBSCRIBED_PET();
    std::lock_guard lock(cell.mutex);
    if (cell.owner != generation) return;
    cell.pet.reset();
    cell.owner = 0;
    ++cell.writes;
}

void set_ws_status(platform::App& app, WsStatus status, std::optional<std::string> reason) {
    // The log line needs the reason before it is moved into the payload below.
    app::append_action_log(app, reason ? line_format(status_reason_log_line, fmt_ws_status(status), *reason)
                                       : line_format(status_log_line, fmt_ws_status(status)));

    WsStatusPayload payload{status, std::move(reason)};
    {
        // The lock covers only the copy, so the event goes out with the mutex free and a listener
        // may read the snapshot.
        auto& cell = WS_STATUS();
        std::lock_guard lock(cell.mutex);
        cell.payload = payload;
    }
    (void)app.emit("pet-ws-status", ws_status_value(payload));  // a window that cannot hear it is fine
}

WsStatusPayload ws_status_snapshot() {
    auto& cell = WS_STATUS();
    std::lock_guard lock(cell.mutex);
    return cell.payload;
}

void ws_log(std::string_view line) {
    log::error_line(line);
}

void stop_ws(platform::App& app) {
    // The flag is set before the new generation wakes a pausing task, and clearing the pet voids
    // any claim still to come from an earlier start.
    WS_STOPPED().exchange(true);
    set_ws_subscribed_pet(std::nullopt);
    next_ws_generation();
    set_ws_status(app, WsStatus::Stopped, std::string(signed_out_text));
}

Json ws_status_reply() {
    return ws_status_value(ws_status_snapshot());
}

Json ws_current_pet_reply() {
    auto pet = ws_subscribed_pet();
    return pet ? Json(*pet) : Json(nullptr);
}

Json ws_disconnect_reply(platform::App& app) {
    stop_ws(app);
    return nullptr;
}

namespace {

// Status, stop flag and subscribed pet as in a fresh process. The generation is not set back (it
// only grows, so no old task can become current again); every connection task still running is
// made stale, aborted and waited for.
void reset_ws_state() {
    // Make any running task stale first, so it ends at its next check.
    WS_STOPPED().exchange(true);
    next_ws_generation();
    std::vector<runtime::Task<void>> running;
    {
        auto& slot = WS_TASK();
        std::lock_guard lock(slot.mutex);
        slot.task.reset();
        // Taking the handles out lets the waits below run without the slot's lock.
        running = std::exchange(slot.started, {});
    }
    // All tasks are aborted before the first wait, since a newer one may itself be waiting for an
    // older one.
    for (const auto& task : running) task.abort();
    for (const auto& task : running) task.wait_blocking();
    // Only now that no task is left may the flag, pet and status be cleared; a task still ending
    // could write them again.
    WS_STOPPED().exchange(false);
    set_ws_subscribed_pet(std::nullopt);
    auto& cell = WS_STATUS();
    std::lock_guard lock(cell.mutex);
    cell.payload = WsStatusPayload{};
}

// The comma expression registers the reset during static initialization; the constant itself has
// no other use.
[[maybe_unused]] const bool ws_state_resets = (process::on_reset(reset_ws_state), true);

}  // namespace

}  // namespace velk::ws

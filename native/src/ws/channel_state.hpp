#pragma once

// The realtime channel's control surface: its status, the generation that keeps an old
// connection task from outliving a newer start or a stop, the stop flag, the pet the channel
// serves and the slot holding the last connection task. Everything here may be called from
// any thread.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/app.hpp"
#include "platform/json.hpp"
#include "platform/one_shot.hpp"
#include "platform/runtime.hpp"

namespace velk::ws {

enum class WsStatus { Disconnected, Connecting, Connected, Stopped };

struct WsStatusPayload {
    WsStatus status = WsStatus::Disconnected;
    std::optional<std::string> reason;
};

// "disconnected", "connecting", "connected", "stopped": the status in events and replies.
std::string_view ws_status_text(WsStatus status);
// "Disconnected", "Connecting", "Connected", "Stopped": the status in the action log.
std::string_view fmt_ws_status(WsStatus status);
// {"status":"…","reason":"…"} compactly; `reason` left out when absent.
Json ws_status_value(const WsStatusPayload& payload);
std::string ws_status_json(const WsStatusPayload& payload);

// ---- The generation watch ----------------------------------------------------------------------

// Holds the latest published generation and wakes every subscriber waiting for a change. A
// subscriber remembers the publish count it saw; any later publish wakes it, also one that
// happened between subscribing and starting to wait (no lost wake-up).
class GenerationWatch {
  public:
    class Subscription {
      public:
        Subscription() = default;
        // Completes once a publish happened after subscribing (at once if one already has).
        // Throws system_error(operation_aborted) when the awaiting task is cancelled.
        boost::asio::awaitable<void> changed() const;
        bool has_changed() const;
        // Blocks a thread that is not a runtime worker until a change (tests).
        void wait_blocking() const;

      private:
        friend class GenerationWatch;
        std::shared_ptr<runtime::OneShot> published_;  // set by the first publish after subscribing
    };

    Subscription subscribe();
    void publish(std::uint64_t generation);
    std::uint64_t latest() const;

  private:
    mutable std::mutex mutex_;
    std::uint64_t value_ = 0;
    std::shared_ptr<runtime::OneShot> next_ = runtime::OneShot::make();
};

// ---- Process-wide values -----------------------------------------------------------------------

// WS_GENERATION: grows by one with every start and every stop.
std::atomic<std::uint64_t>& WS_GENERATION();
// WS_GENERATION_WATCH
GenerationWatch& WS_GENERATION_WATCH();
// WS_STOPPED: set by a stop (and by the connection task before it signs the user out).
std::atomic<bool>& WS_STOPPED();

// WS_TASK: the handle of the last spawned connection task, and of every one started since the
// last start saw it finished. A newer task waits for the one it replaced only while it runs itself,
// so the process reset needs them all to leave nothing running.
struct WsTaskSlot {
    std::mutex mutex;
    std::optional<runtime::Task<void>> task;
    std::vector<runtime::Task<void>> started;
};
WsTaskSlot& WS_TASK();

// Adds one to the generation, publishes it on the watch and returns it.
std::uint64_t next_ws_generation();

// WS_SUBSCRIBED_PET: the pet the channel was last started for, none after a stop. A start
// records its pet before it begins its generation and then claims the pet for that generation,
// so that only the task of that generation can forget it.
std::optional<std::int64_t> ws_subscribed_pet();
// Replaces the pet, claimed by no generation; returns the number of this write.
std::uint64_t set_ws_subscribed_pet(std::optional<std::int64_t> pet_id);
// Ties the pet of write number `write` to `generation`, unless another write replaced it since.
void claim_ws_subscribed_pet(std::uint64_t write, std::uint64_t generation);
// Forgets the pet when `generation` claimed it; the comparison and the clearing are one step.
void forget_ws_subscribed_pet(std::uint64_t generation);

// The only way the status changes: one "[连接]" action-log line, the new value, and the event
// `pet-ws-status` to every window. Never fails.
void set_ws_status(platform::App& app, WsStatus status, std::optional<std::string> reason);
WsStatusPayload ws_status_snapshot();

// Stops the channel: the stop flag, no subscribed pet, a new generation, `Stopped` "已退出登录".
// The running task ends by itself at its next check.
void stop_ws(platform::App& app);

// ---- Diagnostics ------------------------------------------------------------------------------

// Fills each "{}" of `pattern` with the next argument (texts as they are, integers in decimal).
namespace detail {
inline void append_arg(std::string& out, std::string_view text) {
    out += text;
}
inline void append_arg(std::string& out, const std::string& text) {
    out += text;
}
inline void append_arg(std::string& out, const char* text) {
    out += text;
}
template <class N>
requires std::is_integral_v<N>
void append_arg(std::string& out, N number) {
    out += std::to_string(number);
}
}  // namespace detail

template <class... Args>
std::string line_format(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    [[maybe_unused]] auto fill = [&](const auto& arg) {
        const auto at = pattern.find("{}");
        out += pattern.substr(0, at);
        if (at == std::string_view::npos) {
            pattern = {};
            return;
        }
        detail::append_arg(out, arg);
        pattern.remove_prefix(at + 2);
    };
    (fill(args), ...);
    out += pattern;
    return out;
}

// Writes one "[ws] ..." line to standard error (never the token or the socket URL).
void ws_log(std::string_view line);

// ---- Commands ----------------------------------------------------------------------------------

// `ws_status`: the status payload.
Json ws_status_reply();
// `ws_current_pet`: the subscribed pet id, or null.
Json ws_current_pet_reply();
// `ws_disconnect`: stops the channel; null.
Json ws_disconnect_reply(platform::App& app);

}  // namespace velk::ws

#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/clock.hpp"
#include "platform/one_shot.hpp"

namespace velk::runtime {

namespace asio = boost::asio;
using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

// The shared task runtime: one io_context run by a pool of worker threads (one per hardware
// thread), created on first use and kept for the life of the process.
asio::io_context& io();
std::size_t worker_count();

// Hands fn to the main thread: at once when already there, else queued in order. The desktop
// backend runs it on the GTK main loop; the test backend on its own main-thread queue.
void run_on_main(std::function<void()> fn);
bool on_main_thread();

namespace detail {

template <class T>
struct TaskState {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    explicit TaskState(Strand s) : strand(std::move(s)) {}

    Strand strand;
    asio::cancellation_signal cancel;
    std::shared_ptr<OneShot> finished = OneShot::make();
    std::mutex mutex;
    std::optional<Value> value;
    std::exception_ptr error;
};

}  // namespace detail

// The handle of a spawned task. Dropping it leaves the task running.
template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    bool done() const { return state_ && state_->finished->is_set(); }

    // Asks the task to stop: its pending wait ends with operation_aborted.
    void abort() const {
        if (!state_) return;
        asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
    }

    // Waits for the task to end; false when it has not ended within the limit (clock seam).
    asio::awaitable<bool> wait_for(clock::Duration limit) const {
        using namespace asio::experimental::awaitable_operators;
        if (!state_) co_return true;
        if (done()) co_return true;
        auto outcome = co_await (state_->finished->wait() || clock::sleep_for(limit));
        co_return outcome.index() == 0;
    }

    // Waits for the end without a limit.
    asio::awaitable<void> join() const {
        if (state_) co_await state_->finished->wait();
    }

    // Blocks a thread that is not a runtime worker (tests, start-up) until the task ends.
    void wait_blocking() const;

    // The value of a task that ended normally; rethrows what escaped the task.
    typename detail::TaskState<T>::Value result() const {
        std::lock_guard lock(state_->mutex);
        if (state_->error) std::rethrow_exception(state_->error);
        return *state_->value;
    }

    bool failed() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->error != nullptr;
    }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

void block_until(const std::shared_ptr<OneShot>& event);

// Writes what escaped a task to stderr; cancellation is a normal end and is not written.
void report_escaped(const std::string& name, std::exception_ptr error);

template <class T>
void Task<T>::wait_blocking() const {
    if (state_) block_until(state_->finished);
}

// Starts a coroutine on its own strand of the runtime. The handle can be awaited with a limit
// and aborted; what escapes the coroutine is kept in the handle and written to stderr with the
// task's name.
template <class T>
Task<T> spawn(std::string name, asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(io().get_executor()));
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(
                       state->cancel.slot(), [state, name = std::move(name)](std::exception_ptr error, auto... value) {
                           {
                               std::lock_guard lock(state->mutex);
                               if (error) {
                                   state->error = error;
                               } else if constexpr (sizeof...(value) == 1) {
                                   state->value.emplace(std::move(value)...);
                               } else {
                                   state->value.emplace();
                               }
                           }
                           if (error) report_escaped(name, error);
                           state->finished->set();
                       }));
    return Task<T>(state);
}


// Runs a coroutine to its end from a thread that is not a runtime worker and returns its value.
template <class T>
T block_on(asio::awaitable<T> body) {
    auto task = spawn<T>("block_on", std::move(body));
    task.wait_blocking();
    if constexpr (std::is_void_v<T>) {
        task.result();
    } else {
        return task.result();
    }
}

}  // namespace velk::runtime

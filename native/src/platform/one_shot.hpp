#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velk::runtime {

namespace asio = boost::asio;

// A notification that is set once, from any thread, and awaited by any number of coroutines.
// A waiter that starts after set() completes at once; a waiter's cancellation slot ends its wait
// with operation_aborted. Completions are posted to the waiter's own executor.
class OneShot : public std::enable_shared_from_this<OneShot> {
public:
    static std::shared_ptr<OneShot> make() { return std::make_shared<OneShot>(); }

    void set() {
        std::map<std::uint64_t, Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            if (set_) return;
            set_ = true;
            woken.swap(waiters_);
        }
        for (auto& [id, waiter] : woken) waiter(boost::system::error_code{});
    }

    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }

    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); }, token);
    }

    // Throws boost::system::system_error(operation_aborted) when the awaiting task is cancelled.
    asio::awaitable<void> wait() { co_await async_wait(asio::use_awaitable); }

private:
    using Waiter = std::move_only_function<void(boost::system::error_code)>;

    template <class Handler>
    void start_wait(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        Waiter complete = [handler = std::move(handler), executor](boost::system::error_code ec) mutable {
            // Runs on the waiter's executor, so clearing its slot cannot race the slot's own signal.
            asio::post(executor, [handler = std::move(handler), ec]() mutable {
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(ec);
            });
        };
        std::unique_lock lock(mutex_);
        if (set_) {
            lock.unlock();
            complete(boost::system::error_code{});
            return;
        }
        const auto id = next_id_++;
        waiters_.emplace(id, std::move(complete));
        lock.unlock();
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel_waiter(id);
            });
        }
    }

    void cancel_waiter(std::uint64_t id) {
        Waiter waiter;
        {
            std::lock_guard lock(mutex_);
            auto it = waiters_.find(id);
            if (it == waiters_.end()) return;
            waiter = std::move(it->second);
            waiters_.erase(it);
        }
        waiter(asio::error::operation_aborted);
    }

    mutable std::mutex mutex_;
    bool set_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace velk::runtime

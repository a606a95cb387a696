#include "platform/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace velk::runtime {
namespace {

struct Pool {
    asio::io_context context;
    asio::executor_work_guard<Executor> guard = asio::make_work_guard(context);
    std::vector<std::thread> threads;

    Pool() {
        const auto n = std::max(1u, std::thread::hardware_concurrency());
        threads.reserve(n);
        for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { context.run(); });
        // The pool lives for the whole process; the threads are detached so that exit() does not
        // wait for tasks that are still parked on the network.
        for (auto& t : threads) t.detach();
    }
};

Pool& pool() {
    // Never destroyed: worker threads may still touch the context while the process exits.
    static Pool& value = *std::make_unique<Pool>().release();
    return value;
}

}  // namespace

asio::io_context& io() {
    return pool().context;
}

std::size_t worker_count() {
    return pool().threads.size();
}

void block_until(const std::shared_ptr<OneShot>& event) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    event->async_wait(asio::bind_executor(io().get_executor(), [&](boost::system::error_code) {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    }));
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
}

void report_escaped(const std::string& name, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;
        log::error_line("[runtime] task " + name + " failed: " + e.what());
    } catch (const std::exception& e) {
        log::error_line("[runtime] task " + name + " failed: " + e.what());
    } catch (...) {
        log::error_line("[runtime] task " + name + " failed");
    }
}

}  // namespace velk::runtime

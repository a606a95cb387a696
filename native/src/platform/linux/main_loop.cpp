// run_on_main on the GTK main loop: one FIFO queue drained by one idle source, so work handed
// over from other threads runs in the order it was asked.

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/backend.hpp"
#include "platform/runtime.hpp"

namespace velk::platform::linux_desktop {
namespace {

struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    bool scheduled = false;
    std::atomic<bool> has_main{false};
    std::atomic<std::thread::id> main_thread{};
};

MainQueue& main_queue() {
    static MainQueue value;
    return value;
}

gboolean drain(gpointer) {
    auto& q = main_queue();
    for (;;) {
        std::function<void()> item;
        {
            std::lock_guard lock(q.mutex);
            if (q.items.empty()) {
                q.scheduled = false;
                return G_SOURCE_REMOVE;
            }
            item = std::move(q.items.front());
            q.items.pop_front();
        }
        item();
    }
}

}  // namespace

void set_main_thread() {
    auto& q = main_queue();
    q.main_thread = std::this_thread::get_id();
    q.has_main = true;
}

void post_to_main(std::function<void()> fn) {
    auto& q = main_queue();
    std::lock_guard lock(q.mutex);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) {
        q.scheduled = true;
        // g_idle_add_full is thread-safe and wakes the default main context.
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

}  // namespace velk::platform::linux_desktop

namespace velk::runtime {

bool on_main_thread() {
    auto& q = platform::linux_desktop::main_queue();
    return q.has_main && std::this_thread::get_id() == q.main_thread.load();
}

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    platform::linux_desktop::post_to_main(std::move(fn));
}

}  // namespace velk::runtime

/*
 * Holds one mutex-guarded Settings value and a separately guarded list of reset callbacks, both
 * created on first use. Readers get a copy, writers run a callback on the live value, and a reset
 * restores the defaults before it runs the registered callbacks.
 */
#include "platform/process.hpp"

#include <mutex>
#include <vector>

namespace velk::process {
namespace {

struct SettingsCell {
    std::mutex mutex;
    Settings value;
};

SettingsCell& SETTINGS() {
    static SettingsCell cell;
    return cell;
}

struct Resets {
    std::mutex mutex;
    std::vector<std::function<void()>> list;
};

Resets& RESETS() {
    static Resets resets;
    return resets;
}

}  // namespace

Settings settings() {
    auto& cell = SETTINGS();
    std::lock_guard lock(cell.mutex);
    return cell.value;
}

// The callback runs with the non-recursive mutex held, so it must not call settings() or
// change_settings() itself.
void change_settings(const std::function<void(Settings&)>& change) {
    auto& cell = SETTINGS();
    std::lock_guard lock(cell.mutex);
    change(cell.value);
}

void on_reset(std::function<void()> reset) {
    auto& resets = RESETS();
    std::lock_guard lock(resets.mutex);
    resets.list.push_back(std::move(reset));
}

void reset_for_testing() {
    change_settings([](Settings& value) { value = Settings{}; });
    std::vector<std::function<void()>> list;
    {
        auto& resets = RESETS();
        std::lock_guard lock(resets.mutex);
        list = resets.list;
    }
    // Run without the lock: a reset may wait for a task that reads the knobs.
    for (const auto& reset : list) reset();
}

}  // namespace velk::process

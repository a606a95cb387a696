#include "main/action_log.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include "main/texts.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace velk::app {
namespace {

struct ActionLogPath {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};

ActionLogPath& ACTION_LOG_PATH() {
    static ActionLogPath value;
    return value;
}

// The path is found again (each test desktop has folders of its own).
[[maybe_unused]] const bool action_log_path_resets = (process::on_reset([] {
                                                          auto& cache = ACTION_LOG_PATH();
                                                          std::lock_guard lock(cache.mutex);
                                                          cache.path.reset();
                                                      }),
                                                      true);

}  // namespace

std::string action_log_timestamp(clock::WallTime at) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto millis = (since_epoch - seconds).count();
    if (millis < 0) {  // before 1970: floor, so the fraction stays 0..999
        millis += 1000;
        seconds -= std::chrono::seconds(1);
    }
    const std::time_t whole = seconds.count();
    std::tm local{};
    // An unknown local time still gets its line, with dashes for the date and time.
    std::string date_time(unknown_local_time_text);
    char text[32];
    if (localtime_r(&whole, &local) && std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &local) > 0)
        date_time = text;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
    return date_time + fraction;
}

std::optional<std::filesystem::path> action_log_path(platform::App& app) {
    auto& cache = ACTION_LOG_PATH();
    {
        std::lock_guard lock(cache.mutex);
        if (cache.path) return cache.path;
    }
    auto folder = app.log_dir();
    if (!folder) return std::nullopt;
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
    auto path = *folder / action_log_file_name;
    std::lock_guard lock(cache.mutex);
    cache.path = path;
    return path;
}

void append_action_log(platform::App& app, std::string_view message) {
    // Outside texts (a kick message, pushed URLs and actions) reach the message; escaping keeps
    // every entry on one line of the file.
    const std::string entry = "[" + action_log_timestamp(clock::wall_now()) + "] " + text::one_line(message);
    log::error_line(entry);
    const std::string line = entry + "\n";

    auto path = action_log_path(app);
    if (!path) return;
    // Two appends that both found the file too large would both rename it, and the second
    // rename would put the first one's fresh line (and the new file) over the older
    // generation. Within the process the size check, the rotation and the append take turns.
    static std::mutex appending;
    std::lock_guard turn(appending);
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    if (!ec && size > action_log_rotate_above) {
        auto older = *path;
        older.replace_extension(action_log_rotated_extension);
        std::filesystem::rename(*path, older,
                                ec);  // replaces an older generation; a failure is retried next time
    }
    std::ofstream file(*path, std::ios::binary | std::ios::app);
    if (!file) return;
    file.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace velk::app

#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace velk::platform {

// One JSON object kept in memory for one file, shared by the native side and every page.
// A missing or unreadable file opens empty; save() writes a temporary file, syncs it and renames
// it over the old one, whose permissions it keeps. Changes made through set/remove/clear
// schedule a save 100 ms after the last one.
class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
    struct Key {};

  public:
    static std::shared_ptr<SettingsStore> open(std::filesystem::path file);
    SettingsStore(Key, std::filesystem::path file);
    ~SettingsStore();

    const std::filesystem::path& path() const { return path_; }

    std::optional<Json> get(const std::string& key) const;
    void set(const std::string& key, Json value);
    bool has(const std::string& key) const;
    bool remove(const std::string& key);
    void clear();
    std::vector<std::string> keys() const;
    std::vector<std::pair<std::string, Json>> entries() const;
    std::size_t length() const;
    Json snapshot() const;

    Status reload();
    Status save();

    static constexpr clock::Duration autosave_delay = std::chrono::milliseconds(100);

  private:
    void schedule_save();

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    std::uint64_t change_count_ = 0;
};

// The process-wide table of open stores: one store per file, kept until the process ends.
std::shared_ptr<SettingsStore> open_shared_store(const std::filesystem::path& file);

}  // namespace velk::platform

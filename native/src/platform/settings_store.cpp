#include "platform/settings_store.hpp"

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <system_error>

#include "platform/files.hpp"
#include "platform/json_read.hpp"
#include "platform/log.hpp"

namespace velk::platform {
namespace {

Json read_object(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Json::object();
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    // An editor may have saved the file with a byte-order mark: read on after it, rather than open
    // the store empty and have the next save overwrite what the user had.
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    // The strict reader bounds the nesting (a deep value would overflow the stack wherever the
    // store copies or writes it) and builds large objects in linear time.
    auto parsed = json::read_text(body, json::read_json);
    if (!parsed || !parsed->is_object()) {
        log::error_line("[settings] " + file.string() + " is unreadable and opens empty: " +
                        (parsed ? std::string("not a JSON object") : parsed.error()));
        return Json::object();
    }
    return std::move(*parsed);
}

}  // namespace

SettingsStore::SettingsStore(Key, std::filesystem::path file)
    : path_(std::move(file)), values_(read_object(path_)) {}

SettingsStore::~SettingsStore() = default;

std::shared_ptr<SettingsStore> SettingsStore::open(std::filesystem::path file) {
    return std::make_shared<SettingsStore>(Key{}, std::move(file));
}

std::optional<Json> SettingsStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void SettingsStore::set(const std::string& key, Json value) {
    {
        std::lock_guard lock(mutex_);
        values_[key] = std::move(value);
        ++change_count_;
    }
    schedule_save();
}

bool SettingsStore::has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return values_.contains(key);
}

bool SettingsStore::remove(const std::string& key) {
    bool removed;
    {
        std::lock_guard lock(mutex_);
        removed = values_.erase(key) > 0;
        if (removed) ++change_count_;
    }
    if (removed) schedule_save();
    return removed;
}

void SettingsStore::clear() {
    {
        std::lock_guard lock(mutex_);
        values_ = Json::object();
        ++change_count_;
    }
    schedule_save();
}

std::vector<std::string> SettingsStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
    return out;
}

std::vector<std::pair<std::string, Json>> SettingsStore::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, Json>> out;
    for (auto it = values_.begin(); it != values_.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
}

std::size_t SettingsStore::length() const {
    std::lock_guard lock(mutex_);
    return values_.size();
}

Json SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

Status SettingsStore::reload() {
    auto fresh = read_object(path_);
    std::lock_guard lock(mutex_);
    values_ = std::move(fresh);
    return {};
}

Status SettingsStore::save() {
    // Saves share one temporary file name, so they take turns: otherwise one save truncates the
    // temporary file while another renames it into place, which tears settings.json and fails
    // the other save. Taking the snapshot inside the turn also makes the last save win.
    static std::mutex saving;
    std::lock_guard turn(saving);
    std::string text;
    {
        std::lock_guard lock(mutex_);
        text = values_.dump(2);
    }
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return fail("create settings folder failed: " + ec.message());
    auto temp = path_;
    temp += ".tmp";
    // Synced before the rename and the folder after it: on a power cut the rename could
    // otherwise land before the data and leave an empty settings.json. The file keeps the
    // permissions it had, and a failed save leaves no temporary file behind.
    auto replaced = files::replace_file({.staging = temp, .target = path_, .keep_target_mode = true}, text);
    if (!replaced) return fail("write settings failed: " + replaced.error().text);
    return {};
}

void SettingsStore::schedule_save() {
    std::uint64_t seen;
    {
        std::lock_guard lock(mutex_);
        seen = change_count_;
    }
    // Each change starts a fresh delay; an older pending save finds a newer change and stands down.
    auto body = [](std::weak_ptr<SettingsStore> weak, std::uint64_t seen) -> boost::asio::awaitable<void> {
        co_await clock::sleep_for(autosave_delay);
        auto self = weak.lock();
        if (!self) co_return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->change_count_ != seen) co_return;
        }
        if (auto saved = self->save(); !saved)
            log::error_line("[settings] autosave failed: " + saved.error());
    };
    runtime::spawn<void>("settings-autosave", body(weak_from_this(), seen));
}

std::shared_ptr<SettingsStore> open_shared_store(const std::filesystem::path& file) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<SettingsStore>> open;
    std::lock_guard lock(mutex);
    auto& slot = open[file];
    if (!slot) slot = SettingsStore::open(file);
    return slot;
}

}  // namespace velk::platform

// The settings file as the store opens it, then read as the pages and the native side read it.
#include "platform/settings_store.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace {

// One path per process, made on first use. The process id in the folder name keeps fuzzers running
// side by side from overwriting each other's file.
std::filesystem::path settings_file() {
    static const std::filesystem::path file = [] {
        auto dir =
            std::filesystem::temp_directory_path() / ("velk-fuzz-settings-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "settings.json";
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velk;
    const auto file = settings_file();
    {
        // Truncating removes the previous input, and the enclosing block closes the stream, so the
        // whole input is on disk before the store opens it.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto store = platform::SettingsStore::open(file);
    // Looks up each key the store itself lists.
    for (const auto& key : store->keys()) (void)store->get(key);
    (void)store->entries();
    (void)store->snapshot().dump();
    (void)store->length();
    return 0;
}

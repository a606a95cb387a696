#pragma once

// The on-disk clip cache behind `fetch_pet_video`: one file per clip URL in `videos` under the
// application's cache folder, downloads staged in `videos/tmp`, a 500 MiB bound kept after each
// download, and a one-time clean-up of what older runs left behind.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace velk::commands {

inline constexpr std::size_t RECENT_VIDEOS_LIMIT = 5;
inline constexpr std::uint64_t VIDEO_CACHE_MAX_BYTES = 524'288'000;

// One file seen by the eviction scan. Its path is the cache folder joined with `name`; the scan
// keeps only the name because building ten thousand full paths costs more than listing them.
struct VideoCacheEntry {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // 100-nanosecond intervals since 1601-01-01 UTC
};

// The cache files served most recently by this process: oldest at the front, no path twice,
// at most RECENT_VIDEOS_LIMIT. Lock `mutex` only to read or change `paths`.
struct RecentVideos {
    std::mutex mutex;
    std::deque<std::filesystem::path> paths;
};

// RECENT_VIDEOS, created empty on first use.
RecentVideos& recent_videos();

// The first 16 bytes of the URL's SHA-256 as 32 lower-case hex digits, then ".mp4".
std::string video_cache_file_name(std::string_view url);

// The cache folder `videos` under the application's cache folder (not created here).
Result<std::filesystem::path> video_cache_dir(platform::App& app);

// Records a served file as the most recent one and sets its last-write time to now.
// Never fails: a file that cannot be stamped keeps its old time.
void touch_cached_video(const std::filesystem::path& path);

// After a download: when the cache files add up to more than VIDEO_CACHE_MAX_BYTES, deletes the
// oldest ones that are not among the recently served, until the total is at or below it.
void evict_video_cache(const std::filesystem::path& cache_dir);

// The cache files as the eviction sees them (directories and links left out) and their total,
// in listing order. Fails with the listing's error text.
struct VideoCacheScan {
    std::vector<VideoCacheEntry> entries;
    std::uint64_t total = 0;  // saturating
};
Result<VideoCacheScan> scan_video_cache(const std::filesystem::path& cache_dir);

// Oldest first; equal times keep their listing order.
void sort_for_eviction(std::vector<VideoCacheEntry>& entries);

// Removes `tmp` and every file in the cache folder that is not named like a cache file.
void cleanup_legacy_cache(const std::filesystem::path& cache_dir);

// The body of the command `fetch_pet_video`: the whole clip file, from the cache or downloaded
// into it. Fails with the text the page shows.
boost::asio::awaitable<Result<platform::Bytes>> fetch_pet_video(platform::App& app, std::string url);

}  // namespace velk::commands

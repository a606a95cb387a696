#include "commands/clip_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <system_error>

#include "commands/texts.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace velk::commands {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto download_timeout = 30s;
// Seconds from 1601-01-01 (the file-time epoch) to 1970-01-01.
constexpr std::int64_t file_time_epoch_offset = 11'644'473'600;

using files::errno_text;

using log::error_line;
// The summaries go to standard output, as they always have.
void summary_line(const std::string& text) {
    log::output_line(text);
}

// A path in double quotes, with backslashes, quotes and control characters escaped (C1 controls
// as they are).
std::string quoted(const fs::path& path) {
    return text::quoted_for_log(path.native(), text::C1Controls::Kept);
}

std::int64_t file_time(const struct timespec& t) {
    return (static_cast<std::int64_t>(t.tv_sec) + file_time_epoch_offset) * 10'000'000 + t.tv_nsec / 100;
}

// The hit test: the path, links followed, is a regular file with at least one byte.
bool is_usable_cache_file(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

Result<platform::Bytes> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(errno_text(error));
    }
    // Read the size the file has now; a file that grows meanwhile is read to its end.
    platform::Bytes bytes(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t filled = 0;
    std::array<std::uint8_t, 16 * 1024> spill{};
    for (;;) {
        const bool into_bytes = filled < bytes.size();
        const auto got = into_bytes ? ::read(fd, bytes.data() + filled, bytes.size() - filled)
                                    : ::read(fd, spill.data(), spill.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return fail(errno_text(error));
        }
        if (got == 0) break;
        if (!into_bytes) bytes.insert(bytes.end(), spill.begin(), spill.begin() + got);
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

// Every download stages its body in a file of its own, so two overlapping downloads of one URL
// never write into each other's file and each commit moves a complete file into place.
fs::path unique_temp_path(const fs::path& tmp_dir, const std::string& cache_name) {
    static std::atomic<std::uint64_t> sequence{0};
    static const std::uint64_t salt = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    const auto n = sequence.fetch_add(1, std::memory_order_relaxed);
    return tmp_dir / (cache_name + "." + std::to_string(salt) + "-" + std::to_string(n) + ".part");
}

// A blocking once-construct that tests can re-arm: one caller runs the clean-up while every
// other caller waits on the mutex until it has finished.
struct CleanupGuard {
    std::mutex mutex;
    bool done = false;
};

CleanupGuard& cleanup_guard() {
    static CleanupGuard value;
    return value;
}

void cleanup_once(const fs::path& cache_dir) {
    auto& guard = cleanup_guard();
    std::lock_guard lock(guard.mutex);
    if (guard.done) return;
    cleanup_legacy_cache(cache_dir);
    guard.done = true;
}

bool is_recent(const fs::path& path) {
    auto& recent = recent_videos();
    std::lock_guard lock(recent.mutex);
    return std::ranges::find(recent.paths, path) != recent.paths.end();
}

// Names the current cache writes: 32 lower-case hex digits and ".mp4".
bool is_cache_file_name(std::string_view name) {
    if (name.size() != 36 || !name.ends_with(".mp4")) return false;
    return std::ranges::all_of(name.substr(0, 32),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

Result<DirHandle> open_listing(const fs::path& dir) {
    DirHandle handle(::opendir(dir.c_str()));
    if (!handle) return fail(errno_text(errno));
    return handle;
}

bool is_dot_entry(std::string_view name) {
    return name == "." || name == "..";
}

}  // namespace

RecentVideos& recent_videos() {
    static RecentVideos value;
    return value;
}

std::string video_cache_file_name(std::string_view url) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(url.data(), url.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length < 16) {
        // The digest of bytes in memory cannot fail short of a broken crypto library.
        error_line(digest_unavailable_line);
        std::abort();
    }
    static constexpr char hex_digits[] = "0123456789abcdef";
    std::string name;
    name.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        name += hex_digits[digest[i] >> 4];
        name += hex_digits[digest[i] & 0x0f];
    }
    name += ".mp4";
    return name;
}

Result<fs::path> video_cache_dir(platform::App& app) {
    auto root = app.cache_dir();
    if (!root) return fail(root.error());
    return *root / "videos";
}

void touch_cached_video(const fs::path& path) {
    {
        auto& recent = recent_videos();
        std::lock_guard lock(recent.mutex);
        std::erase(recent.paths, path);
        recent.paths.push_back(path);
        while (recent.paths.size() > RECENT_VIDEOS_LIMIT) recent.paths.pop_front();
    }
    // Only the last-write time changes: no file is created or truncated, the access time stays.
    const auto since_epoch = clock::wall_now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const std::array<struct timespec, 2> times{{
        {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        {.tv_sec = static_cast<time_t>(seconds.count()),
         .tv_nsec = static_cast<long>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())},
    }};
    ::utimensat(AT_FDCWD, path.c_str(), times.data(), 0);  // a file that cannot be stamped keeps its old time
}

Result<VideoCacheScan> scan_video_cache(const fs::path& cache_dir) {
    auto listing = open_listing(cache_dir);
    if (!listing) return fail(listing.error());
    const int dir_fd = ::dirfd(listing->get());
    VideoCacheScan scan;
    while (const auto* item = ::readdir(listing->get())) {
        const std::string_view name = item->d_name;
        if (is_dot_entry(name)) continue;
        if (item->d_type == DT_DIR || item->d_type == DT_LNK) continue;
        // The listing names the entry; its size and time come from the entry itself, links not
        // followed. An entry that vanished meanwhile is skipped.
        struct stat st {};
        if (::fstatat(dir_fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        scan.entries.push_back({std::string(name), size, file_time(st.st_mtim)});
        scan.total = size > std::numeric_limits<std::uint64_t>::max() - scan.total
                         ? std::numeric_limits<std::uint64_t>::max()
                         : scan.total + size;
    }
    return scan;
}

void sort_for_eviction(std::vector<VideoCacheEntry>& entries) {
    std::ranges::stable_sort(entries, {}, &VideoCacheEntry::modified);
}

void evict_video_cache(const fs::path& cache_dir) {
    auto scan = scan_video_cache(cache_dir);
    if (!scan) {
        error_line(std::string(eviction_scan_failed) + scan.error());
        return;
    }
    auto total = scan->total;
    if (total <= VIDEO_CACHE_MAX_BYTES) return;
    sort_for_eviction(scan->entries);
    std::size_t removed = 0;
    for (const auto& entry : scan->entries) {
        if (total <= VIDEO_CACHE_MAX_BYTES) break;
        const auto path = cache_dir / entry.name;
        if (is_recent(path)) continue;
        if (::unlink(path.c_str()) != 0) {
            error_line(evict_failed_line(quoted(path), errno_text(errno)));
            continue;
        }
        total -= std::min(total, entry.size);
        ++removed;
    }
    if (removed > 0) summary_line(evicted_line(removed, total));
}

void cleanup_legacy_cache(const fs::path& cache_dir) {
    const auto tmp_dir = cache_dir / "tmp";
    struct stat tmp_st {};
    if (::lstat(tmp_dir.c_str(), &tmp_st) == 0) {
        if (!S_ISDIR(tmp_st.st_mode)) {
            error_line(std::string(tmp_cleanup_failed) + errno_text(ENOTDIR));
        } else {
            std::error_code ec;
            fs::remove_all(tmp_dir, ec);
            if (ec) error_line(std::string(tmp_cleanup_failed) + ec.message());
        }
    } else if (errno != ENOENT) {
        error_line(std::string(tmp_cleanup_failed) + errno_text(errno));
    }

    auto listing = open_listing(cache_dir);
    if (!listing) {
        error_line(std::string(legacy_scan_failed) + listing.error());
        return;
    }
    const int dir_fd = ::dirfd(listing->get());
    std::size_t removed = 0;
    while (const auto* item = ::readdir(listing->get())) {
        const std::string_view name = item->d_name;
        if (is_dot_entry(name)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, item->d_name, &st, 0) != 0) continue;  // links followed
        if (!S_ISREG(st.st_mode)) continue;
        if (is_cache_file_name(name)) continue;
        const auto path = cache_dir / name;
        if (::unlinkat(dir_fd, item->d_name, 0) != 0) {
            error_line(legacy_remove_failed_line(quoted(path), errno_text(errno)));
            continue;
        }
        ++removed;
    }
    if (removed > 0) summary_line(legacy_removed_line(removed));
}

boost::asio::awaitable<Result<platform::Bytes>> fetch_pet_video(platform::App& app, std::string url) {
    auto dir = video_cache_dir(app);
    if (!dir) co_return fail(std::string(cache_dir_failed) + dir.error());
    {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) co_return fail(std::string(create_cache_dir_failed) + ec.message());
    }
    cleanup_once(*dir);

    const auto name = video_cache_file_name(url);
    const auto path = *dir / name;
    if (is_usable_cache_file(path)) {
        touch_cached_video(path);
    } else {
        http::Request request;
        request.method = "GET";
        request.url = url;
        request.timeout = download_timeout;
        // A clip larger than the whole cache could never stay in it.
        request.body_limit = static_cast<std::size_t>(VIDEO_CACHE_MAX_BYTES);
        // A refused download is reported by its status, even when its body then fails to arrive.
        auto reply = co_await http::send(std::move(request));
        http::status_first(reply);
        if (!reply) {
            co_return fail(
                http::failure_text(reply.error(), {download_request_failed, download_read_failed}));
        }
        if (reply->status < 200 || reply->status > 299) {
            co_return fail(std::string(download_status_failed) + std::to_string(reply->status) + " " +
                           http::reason_phrase(reply->status));
        }
        if (reply->body.empty()) co_return fail(std::string(downloaded_video_empty_text));

        const auto tmp_dir = *dir / "tmp";
        {
            std::error_code ec;
            fs::create_directories(tmp_dir, ec);
            if (ec) co_return fail(std::string(create_tmp_dir_failed) + ec.message());
        }
        // The body is synced before the rename and the folder after it, so that a power cut
        // leaves no cache file that looks whole but is not. A failed write or rename takes its
        // staging file with it: a partial file would stay until the next process's clean-up,
        // and a disk short of room for a while would gather one per failed download.
        auto committed = files::replace_file(
            {.staging = unique_temp_path(tmp_dir, name), .target = path, .new_file_mode = 0644}, reply->body);
        // The file is read back below: the download's own copy goes first, so that the clip is
        // held in memory once.
        std::string().swap(reply->body);
        if (!committed) {
            if (committed.error().step == files::Step::Write)
                co_return fail(std::string(write_video_failed) + committed.error().text);
            // Another download of this URL may have committed first; its file serves as well, as
            // does this one's when only the folder's sync failed after the rename.
            if (!is_usable_cache_file(path))
                co_return fail(std::string(commit_video_failed) + committed.error().text);
        }
        touch_cached_video(path);
        evict_video_cache(*dir);
    }

    auto bytes = read_whole_file(path);
    if (!bytes) co_return fail(std::string(read_cached_video_failed) + bytes.error());
    co_return std::move(*bytes);
}

namespace {

// A fresh process has an empty recent list and has not run the clean-up yet.
void reset_clip_cache() {
    {
        auto& recent = recent_videos();
        std::lock_guard lock(recent.mutex);
        recent.paths.clear();
    }
    auto& guard = cleanup_guard();
    std::lock_guard lock(guard.mutex);
    guard.done = false;
}

[[maybe_unused]] const bool clip_cache_resets = (process::on_reset(reset_clip_cache), true);

}  // namespace

}  // namespace velk::commands

// The clip cache's file rules: names, the recent list, eviction and the one-time clean-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/clip_cache.hpp"
#include "platform/clock.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/immutable.hpp"
#include "support/log.hpp"
#include "support/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
namespace cache = velk::commands;

// The sizes below are chosen around a limit of 500 MiB, which is 500 * 1,048,576 = 524,288,000
// bytes. A total of exactly that stays, and one byte more starts eviction.
constexpr std::uint64_t mebibyte = 1024 * 1024;

// Sparse files keep the disk free while the cache's sizes add up to hundreds of MiB.
void make_sparse(const fs::path& path, std::uint64_t size) {
    { std::ofstream(path, std::ios::binary); }
    // resize_file needs an existing file, so the stream above creates it, or empties an old one,
    // and its own scope closes it before the size is changed.
    fs::resize_file(path, size);
}

// The stream is flushed and closed when the function returns, so a caller may set the file's time
// or flags straight afterwards without a late write undoing them.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Sets the last-write time to `seconds` after the Unix epoch.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    // UTIME_OMIT leaves the access time as it is, so only the second entry, the last-write time,
    // changes. The flags argument of 0 means that a link would be followed to its target.
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = seconds, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Reads whole seconds only, which is enough because the tests set times without a fraction.
std::int64_t mtime_seconds(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
}

// Lists one level only, with folders and links included. The sort is needed because
// directory_iterator promises no order; it goes by bytes, so digits come before letters and
// "clip.mp4" before "folder".
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Copies the list while holding its mutex, so that the matchers can work on the copy after the
// lock is released. The order is kept: the least recent path first.
std::vector<fs::path> recent() {
    auto& list = cache::recent_videos();
    std::lock_guard lock(list.mutex);
    return {list.paths.begin(), list.paths.end()};
}

// Builds a name of the cache's own form, 32 characters and ".mp4", from one repeated character.
// That makes names easy to tell apart, and they sort by that character.
std::string hex_name(char digit) {
    return std::string(32, digit) + ".mp4";
}

// Gives each test a started program and an empty-handed start in its "videos" folder. Tests pass
// the folder to eviction and clean-up themselves, while the recent list is reached through the
// program-wide accessor.
struct ClipCacheFiles : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        auto& app = velk::testing::start_program();
        dir = *app.cache_dir() / "videos";
        fs::create_directories(dir);
    }
    void TearDown() override {
        velk::testing::end_program();
        // The backend keeps its last temporary root until the next reset, which this process may
        // never do; the cache's files do not belong in /tmp after the test.
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // TearDown, and the result is deliberately not checked.
        fs::remove_all(velk::platform::testing::desktop().root, ec);
    }
};

// SHA-256 yields 32 bytes, or 64 hex digits; the name keeps the first 32 digits. For "abc" the
// digest begins ba7816bf8f01cfea414140de5dae2223, and that is the whole stem.
TEST(VideoCacheFileName, IsTheFirstHalfOfTheSha256InLowerCaseHex) {
    struct Case {
        std::string url;
        std::string name;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"", "e3b0c44298fc1c149afbf4c8996fb924.mp4"},
             {"abc", "ba7816bf8f01cfea414140de5dae2223.mp4"},
         }) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(cache::video_cache_file_name(c.url), c.name);
    }
}

TEST(VideoCacheFileName, EveryByteOfTheUrlCounts) {
    const std::string url = "https://cdn.example.com/猫/walk.mp4";
    const auto base = cache::video_cache_file_name(url);
    EXPECT_EQ(base, cache::video_cache_file_name(url));
    // None of these may be treated as the same address: spaces are not trimmed, the scheme's case
    // is not folded, and %E7%8C%AB is not decoded although those are the UTF-8 bytes of the
    // character in url.
    for (const auto& other : {url + " ", " " + url, std::string("HTTPS://cdn.example.com/猫/walk.mp4"),
                              std::string("https://cdn.example.com/%E7%8C%AB/walk.mp4")}) {
        SCOPED_TRACE(other);
        EXPECT_NE(cache::video_cache_file_name(other), base);
    }
}

TEST_F(ClipCacheFiles, TouchKeepsTheFiveMostRecentOnceEachNewestLast) {
    std::vector<fs::path> paths;
    for (char c : std::string("abcdefg")) paths.push_back(dir / hex_name(c));
    // Seven touches go into a list of five, so the paths for 'a' and 'b' drop out at the front and
    // 'c' to 'g' remain.
    for (const auto& p : paths) cache::touch_cached_video(p);  // files need not exist
    EXPECT_THAT(recent(), ElementsAre(paths[2], paths[3], paths[4], paths[5], paths[6]));

    // Touching a path already in the list moves it to the end instead of adding it twice, so
    // nothing else is pushed out and the length stays five.
    cache::touch_cached_video(paths[3]);
    EXPECT_THAT(recent(), ElementsAre(paths[2], paths[4], paths[5], paths[6], paths[3]));
}

TEST_F(ClipCacheFiles, TouchStampsTheLastWriteTimeFromTheClock) {
    auto clock = std::make_shared<velk::clock::ManualClock>();
    // This moment lies in 2030, so a stamp taken from the system's real clock could not match it
    // by chance.
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000));
    clock->set_wall(at);
    velk::clock::install(clock);

    const auto path = dir / hex_name('a');
    write_file(path, "clip");
    // Starting from a different, older time proves that the touch itself writes the stamp; a
    // freshly written file would otherwise carry the real time.
    set_mtime(path, 1'000'000'000);
    cache::touch_cached_video(path);
    EXPECT_EQ(mtime_seconds(path), 1'900'000'000);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "clip") << "the content is left alone";
}

// One file of an eviction scene. The recent flag decides whether lay_out touches it, which is what
// protects it, while mtime alone decides its age.
struct EvictionFile {
    char digit;
    std::uint64_t size;
    std::int64_t mtime;
    bool recent;
};

// Lays out the files, touches the recent ones (in the given order) and puts their times back.
void lay_out(const fs::path& dir, const std::vector<EvictionFile>& files) {
    for (const auto& f : files) make_sparse(dir / hex_name(f.digit), f.size);
    for (const auto& f : files) {
        if (f.recent) cache::touch_cached_video(dir / hex_name(f.digit));
    }
    // Times must come last, since both creating a file and touching it change its last-write time.
    // Set earlier, they would be lost and the age order with them.
    for (const auto& f : files) set_mtime(dir / hex_name(f.digit), f.mtime);
}

// Sorted in the same way as names_in, so the two lists can be compared element by element.
std::vector<std::string> names_of(const std::vector<EvictionFile>& files) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(hex_name(f.digit));
    std::ranges::sort(names);
    return names;
}

TEST_F(ClipCacheFiles, EvictionDeletesTheOldestUntilAtOrBelowTheLimit) {
    // 600 MiB in twelve files of 50 MiB; the newest five were served recently.
    std::vector<EvictionFile> files;
    const std::string digits = "0123456789ab";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // The times rise by a minute per file, so '0' is the oldest. Indexes 7 to 11 are the five
        // touched files, which fills the recent list exactly.
        files.push_back({digits[i], 50 * mebibyte, 1'700'000'000 + static_cast<std::int64_t>(i) * 60, i >= 7});
    }
    lay_out(dir, files);

    velk::testing::capture_output();
    cache::evict_video_cache(dir);
    const auto out = velk::testing::captured_output();

    // Deleting '0' and '1' brings 600 MiB down to 500 MiB, or 524,288,000 bytes, and eviction
    // stops there because the limit itself is allowed.
    auto left = std::vector<EvictionFile>(files.begin() + 2, files.end());
    EXPECT_THAT(names_in(dir), ElementsAreArray(names_of(left)));
    EXPECT_EQ(out, "[cache] 缓存超限，已淘汰 2 个文件，当前约 524288000 字节\n");
}

TEST_F(ClipCacheFiles, EvictionLeavesATotalOfExactlyTheLimitAlone) {
    std::vector<EvictionFile> files;
    // Ten files of 52,428,800 bytes make exactly 524,288,000. Adding the character's code to the
    // time makes each file one second newer than the one before, with '0' the oldest.
    for (char c : std::string("0123456789")) files.push_back({c, 52'428'800, 1'700'000'000 + c, false});
    lay_out(dir, files);

    velk::testing::capture_output();
    cache::evict_video_cache(dir);
    EXPECT_EQ(velk::testing::captured_output(), "");
    EXPECT_EQ(names_in(dir).size(), 10u);

    // The new file keeps its creation time, which is later than the times set above, so it is not
    // the one chosen. Removing '0' leaves 524,288,001 - 52,428,800 = 471,859,201 bytes.
    make_sparse(dir / hex_name('a'), 1);  // one byte over
    velk::testing::capture_output();
    cache::evict_video_cache(dir);
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 缓存超限，已淘汰 1 个文件，当前约 471859201 字节\n");
    EXPECT_FALSE(fs::exists(dir / hex_name('0'))) << "the oldest goes first";
}

TEST_F(ClipCacheFiles, EvictionSparesTheRecentFilesEvenWhenTheyAreTheOldest) {
    // The five oldest were served recently; the sixth oldest is the first that may go.
    std::vector<EvictionFile> files;
    const std::string digits = "0123456789ab";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Here the touched files are '0' to '4', the oldest by time. An eviction that looked only
        // at age would take '0' and '1' first.
        files.push_back({digits[i], 50 * mebibyte, 1'700'000'000 + static_cast<std::int64_t>(i), i < 5});
    }
    lay_out(dir, files);

    velk::testing::capture_output();
    cache::evict_video_cache(dir);
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 缓存超限，已淘汰 2 个文件，当前约 524288000 字节\n");
    for (char gone : std::string("56")) EXPECT_FALSE(fs::exists(dir / hex_name(gone))) << gone;
    // '7' is neither recent nor among the newest, yet it stays: once '5' and '6' are gone the
    // total is 500 MiB and the search ends.
    for (char kept : std::string("012347")) EXPECT_TRUE(fs::exists(dir / hex_name(kept))) << kept;
}

TEST_F(ClipCacheFiles, EvictionStaysAboveTheLimitWhenOnlyRecentFilesRemain) {
    std::vector<EvictionFile> files;
    // Five files of 200 MiB come to 1000 MiB, twice the limit, but all five are in the recent
    // list. With nothing deleted, no summary line is written either.
    for (char c : std::string("01234")) files.push_back({c, 200 * mebibyte, 1'700'000'000 + c, true});
    lay_out(dir, files);

    velk::testing::capture_output();
    cache::evict_video_cache(dir);
    EXPECT_EQ(velk::testing::captured_output(), "");
    EXPECT_THAT(names_in(dir), ElementsAreArray(names_of(files)));
}

TEST_F(ClipCacheFiles, EvictionDeletesFilesOfEqualTimeInListingOrder) {
    for (char c : std::string("0123456789ab")) make_sparse(dir / hex_name(c), 50 * mebibyte);
    for (char c : std::string("0123456789ab")) set_mtime(dir / hex_name(c), 1'700'000'000);
    std::vector<std::string> listing;
    // The listing is taken after all files are in place and before eviction, so that both walk the
    // same unchanged folder. It is left unsorted on purpose, as its order is what decides between
    // equal times.
    for (const auto& entry : fs::directory_iterator(dir)) listing.push_back(entry.path().filename().string());

    velk::testing::capture_output();
    cache::evict_video_cache(dir);
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 缓存超限，已淘汰 2 个文件，当前约 524288000 字节\n");
    for (std::size_t i = 0; i < listing.size(); ++i) {
        SCOPED_TRACE(listing[i]);
        // Two deletions bring 600 MiB to the limit, so entries 0 and 1 of the listing are gone and
        // every later one remains.
        EXPECT_EQ(fs::exists(dir / listing[i]), i >= 2);
    }
}

TEST_F(ClipCacheFiles, EvictionCountsEveryFileButNotFoldersLinksOrTmp) {
    // Only the plain files count: 400 MiB of them, whatever their names.
    make_sparse(dir / hex_name('0'), 200 * mebibyte);
    make_sparse(dir / "clip.mp4", 200 * mebibyte);
    fs::create_directories(dir / "tmp");
    // This file alone is over the limit, and so are the one in "folder" and the link's target.
    // Counting any of them would start an eviction and break the silence expected below.
    make_sparse(dir / "tmp" / (hex_name('1') + ".part"), 600 * mebibyte);
    fs::create_directories(dir / "folder");
    make_sparse(dir / "folder" / "inside.mp4", 600 * mebibyte);
    fs::create_symlink(dir / "tmp" / (hex_name('1') + ".part"), dir / hex_name('2'));

    velk::testing::capture_output();
    cache::evict_video_cache(dir);
    EXPECT_EQ(velk::testing::captured_output(), "");
    EXPECT_THAT(names_in(dir), ElementsAre(hex_name('0'), hex_name('2'), "clip.mp4", "folder", "tmp"));

    // One more plain file of 200 MiB tips it over: the oldest plain file goes, nothing else.
    make_sparse(dir / hex_name('3'), 200 * mebibyte);
    // The oldest plain file is now one without a cache name, which shows that eviction goes by age
    // and not by name. Of 600 MiB, 400 MiB or 419,430,400 bytes remain.
    set_mtime(dir / "clip.mp4", 1'600'000'000);
    set_mtime(dir / hex_name('0'), 1'600'000'100);
    set_mtime(dir / hex_name('3'), 1'600'000'200);
    velk::testing::capture_output();
    cache::evict_video_cache(dir);
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 缓存超限，已淘汰 1 个文件，当前约 419430400 字节\n");
    EXPECT_THAT(names_in(dir), ElementsAre(hex_name('0'), hex_name('2'), hex_name('3'), "folder", "tmp"));
}

TEST_F(ClipCacheFiles, EvictionOfAMissingFolderWritesOneLineAndDeletesNothing) {
    // The log and the output are captured separately: failures are expected in the log, and the
    // summary of deleted files in the output.
    velk::testing::capture_log();
    velk::testing::capture_output();
    cache::evict_video_cache(dir / "missing");
    EXPECT_EQ(velk::testing::captured_output(), "");
    EXPECT_EQ(velk::testing::captured_log(),
              "[cache] 读取缓存目录失败，跳过淘汰: No such file or directory\n");
}

TEST_F(ClipCacheFiles, CleanupKeepsOnlyCacheNamesAndRemovesTmp) {
    struct Case {
        std::string name;
        bool kept;
    };
    // A name is kept only if it is exactly 32 lower-case hex digits followed by ".mp4". The
    // rejected ones each break one part of this, such as 31 or 33 digits, a 'g', capitals, a
    // further suffix, or bytes that are not valid UTF-8.
    const std::vector<Case> files{
        {hex_name('a'), true},
        {"0123456789abcdef0123456789abcdef.mp4", true},
        {"clip.mp4", false},
        {"0123456789ABCDEF0123456789ABCDEF.mp4", false},
        {"0123456789abcdef0123456789abcdef.MP4", false},
        {"0123456789abcdef0123456789abcdef", false},
        {"0123456789abcdef0123456789abcdef.mp4.part", false},
        {"0123456789abcdef0123456789abcde.mp4", false},
        {"0123456789abcdef0123456789abcdef0.mp4", false},
        {"0123456789abcdeg0123456789abcdef.mp4", false},
        {".mp4", false},
        {"\xff\xfe.mp4", false},
    };
    for (const auto& f : files) write_file(dir / f.name, "x");
    fs::create_directories(dir / "tmp" / "deeper");
    write_file(dir / "tmp" / (hex_name('b') + ".part"), "half");
    write_file(dir / "tmp" / "deeper" / "x", "x");
    // A folder whose name ends in ".mp4" checks that stray entries are judged by their kind too:
    // only "tmp" is removed as a folder.
    fs::create_directories(dir / "sub.mp4");
    write_file(dir / "sub.mp4" / "clip.mp4", "left alone");

    velk::testing::capture_output();
    velk::testing::capture_log();
    cache::cleanup_legacy_cache(dir);
    EXPECT_EQ(velk::testing::captured_log(), "");
    // Ten is the number of rejected names in the table. The removal of "tmp" and the two files
    // inside it is not part of the count.
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 已清理旧规则缓存文件 10 个\n");

    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(fs::exists(dir / f.name), f.kept);
    }
    EXPECT_FALSE(fs::exists(dir / "tmp"));
    EXPECT_TRUE(fs::exists(dir / "sub.mp4" / "clip.mp4"));
}

TEST_F(ClipCacheFiles, CleanupWithNothingToRemoveWritesNothing) {
    write_file(dir / hex_name('c'), "x");
    velk::testing::capture_output();
    velk::testing::capture_log();
    cache::cleanup_legacy_cache(dir);
    // There is no "tmp" folder in this test, and the empty log shows that its absence is not
    // reported as a failure.
    EXPECT_EQ(velk::testing::captured_log(), "");
    EXPECT_EQ(velk::testing::captured_output(), "");
    EXPECT_THAT(names_in(dir), ElementsAre(hex_name('c')));
}

TEST_F(ClipCacheFiles, CleanupReportsATmpThatIsNotAFolderAndGoesOn) {
    write_file(dir / "tmp", "a file where the folder belongs");
    write_file(dir / "old.bin", "x");
    velk::testing::capture_output();
    velk::testing::capture_log();
    cache::cleanup_legacy_cache(dir);
    // Only the beginning is compared, because the reason that follows the colon is not fixed by
    // this test.
    EXPECT_THAT(velk::testing::captured_log(), StartsWith("[cache] 清理临时目录失败: "));
    // The entry named tmp is a file, so the listing step deletes it like any other stray file.
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 已清理旧规则缓存文件 2 个\n");
    EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(ClipCacheFiles, CleanupFollowsLinksToFilesAndLeavesLinksToFolders) {
    fs::create_directories(dir / "real");
    write_file(dir / "real" / "clip.mp4", "x");
    fs::create_directory_symlink(dir / "real", dir / "linked-folder");
    // The link's name is not a cache name and its target is a plain file, so the link is deleted
    // and counted. The link to a folder is passed over, like the folder itself.
    fs::create_symlink(dir / "real" / "clip.mp4", dir / "linked-file");

    velk::testing::capture_output();
    cache::cleanup_legacy_cache(dir);
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 已清理旧规则缓存文件 1 个\n");
    EXPECT_THAT(names_in(dir), ElementsAre("linked-folder", "real"));
    EXPECT_TRUE(fs::exists(dir / "real" / "clip.mp4")) << "deleting a link leaves its target";
}

TEST_F(ClipCacheFiles, CleanupOfAMissingFolderWritesOneLine) {
    velk::testing::capture_log();
    cache::cleanup_legacy_cache(dir / "missing");
    EXPECT_EQ(velk::testing::captured_log(),
              "[cache] 读取缓存目录失败，跳过旧缓存清理: No such file or directory\n");
}

using velk::testing::set_immutable;

// Holds a file that cannot be deleted while the object lives. The flag is cleared when the test
// body ends, also on an early return, and so before TearDown removes the folder.
struct UndeletableFile {
    fs::path path;
    bool armed = false;
    explicit UndeletableFile(fs::path p) : path(std::move(p)) {
        write_file(path, "x");
        // The text is written first because the flag would forbid it. armed stays false where the
        // flag cannot be set, and the tests then skip instead of failing.
        armed = set_immutable(path, true);
    }
    ~UndeletableFile() {
        if (armed) set_immutable(path, false);
    }
};

TEST_F(ClipCacheFiles, CleanupReportsAFileItCannotDeleteWithItsPathQuoted) {
    // The name holds a quote, a backslash and a line break. The log must escape all three, so that
    // the path stays inside its quotes and the message on one line.
    UndeletableFile stuck(dir / "a\"b\\c\nd.mp4");
    if (!stuck.armed) GTEST_SKIP() << "no immutable files here";
    write_file(dir / "other.mp4", "x");

    velk::testing::capture_output();
    velk::testing::capture_log();
    cache::cleanup_legacy_cache(dir);
    EXPECT_EQ(velk::testing::captured_log(), "[cache] 删除旧缓存失败 \"" + dir.string() +
                                                 "/a\\\"b\\\\c\\nd.mp4\": Operation not permitted\n");
    // The failure does not stop the clean-up: "other.mp4" is still deleted, and only that success
    // is counted.
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 已清理旧规则缓存文件 1 个\n");
    EXPECT_TRUE(fs::exists(stuck.path));
}

TEST_F(ClipCacheFiles, EvictionReportsAFileItCannotDeleteAndLeavesTheTotal) {
    UndeletableFile stuck(dir / hex_name('0'));
    if (!stuck.armed) GTEST_SKIP() << "no immutable files here";
    // An immutable file's size and time are fixed too: set them first.
    set_immutable(stuck.path, false);
    // make_sparse empties the file before resizing it, so the one byte written by the constructor
    // does not matter.
    make_sparse(stuck.path, 300 * mebibyte);
    set_mtime(stuck.path, 1'700'000'000);
    set_immutable(stuck.path, true);
    make_sparse(dir / hex_name('1'), 300 * mebibyte);
    set_mtime(dir / hex_name('1'), 1'700'000'100);

    velk::testing::capture_output();
    velk::testing::capture_log();
    cache::evict_video_cache(dir);
    EXPECT_EQ(velk::testing::captured_log(),
              "[cache] 淘汰缓存失败 \"" + stuck.path.string() + "\": Operation not permitted\n");
    // '0' is older and is tried first, but its 300 MiB stay in the total when the deletion fails.
    // At 600 MiB eviction goes on to '1', which leaves 300 MiB, or 314,572,800 bytes.
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 缓存超限，已淘汰 1 个文件，当前约 314572800 字节\n");
    EXPECT_THAT(names_in(dir), ElementsAre(hex_name('0')));
}

}  // namespace

// fetch_pet_video against the in-process stand-in service: hits, downloads, failures, overlapping
// fetches, the eviction after a download and the one-time clean-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands/clip_cache.hpp"
#include "pet_service/server.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/file_size_limit.hpp"
#include "support/immutable.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace cache = velk::commands;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Wide enough that the sizes below, up to hundreds of mebibytes, are computed in 64 bits.
constexpr std::uint64_t mebibyte = 1024 * 1024;

// A fixed seed gives the same bytes on every run. Each number is cut to its low eight bits, so the
// clip holds NULs and bytes above 127, and any step that treated it as text would change it.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

std::string as_text(const velk::platform::Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A missing file reads as an empty string, so comparing with non-empty content also proves that
// the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. Write errors are not reported here, so a test notices them only
// through its later checks.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Gives a file a large length without writing its data: the file is created empty, closed at the
// end of the inner block, then extended. The cache counts lengths, so hundreds of mebibytes cost
// almost no disk space.
void make_sparse(const fs::path& path, std::uint64_t size) {
    { std::ofstream(path, std::ios::binary); }
    fs::resize_file(path, size);
}

// Sets the modification time alone; UTIME_OMIT leaves the access time as it is. Call it after the
// file has its final size, because resizing updates the modification time again.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = seconds, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Names directly in a folder, sorted; empty when the folder is missing.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, and several tests compare the result with an ordered list in
    // which the cache file comes before "tmp".
    std::ranges::sort(names);
    return names;
}

struct ClipFetch : ::testing::Test {
    pet_service::Server service;
    velk::platform::App* app = nullptr;
    fs::path dir;

    void SetUp() override {
        app = &velk::testing::start_program();
        // Only the path is worked out here. Tests that plant files create the folder themselves;
        // the others leave that to the first fetch.
        dir = *app->cache_dir() / "videos";
    }
    void TearDown() override {
        // The program ends before its files go, so nothing is still using the folder when it is
        // removed.
        velk::testing::end_program();
        // The backend keeps its last temporary root until the next reset, which this process may
        // never do; the cache's files do not belong in /tmp after the test.
        std::error_code ec;
        fs::remove_all(velk::platform::testing::desktop().root, ec);
    }

    // Runs the coroutine to its end on the calling thread, so a test can look at the disk straight
    // after. Tests of overlapping fetches spawn tasks instead.
    velk::Result<velk::platform::Bytes> fetch(const std::string& url) {
        return velk::runtime::block_on(cache::fetch_pet_video(*app, url));
    }
    // Uses the cache's own naming function. The tests therefore check which URL a file is filed
    // under, not how the name is computed.
    fs::path cache_path(const std::string& url) const { return dir / cache::video_cache_file_name(url); }
};

TEST_F(ClipFetch, DownloadsOnceThenServesFromDiskWithoutARequest) {
    const auto clip = random_bytes(300'000, 1);
    service.serve_file("/clips/walk.mp4", clip);
    const auto url = service.url("/clips/walk.mp4");

    auto first = fetch(url);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(as_text(*first), clip);
    EXPECT_EQ(read_file(cache_path(url)), clip);
    // The clip sits beside the temporary folder, and that folder is empty again: a download is
    // staged there first and moved into place when complete.
    EXPECT_THAT(names_in(dir), ElementsAre(cache::video_cache_file_name(url), "tmp"));
    EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());

    auto second = fetch(url);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(as_text(*second), clip);
    // Two fetches but one request, so the second answer can only have come from disk.
    const auto seen = service.requests_to("/clips/walk.mp4");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(ClipFetch, AUrlThatDiffersInAnyByteIsAnotherFile) {
    service.serve_file("/clips/walk.mp4", "walk");
    const auto url = service.url("/clips/walk.mp4");
    ASSERT_TRUE(fetch(url).has_value());
    // The query makes a different cache name, so this downloads again even though the service sees
    // the same path. requests_to leaves the query out, hence the count of 2 below.
    ASSERT_TRUE(fetch(url + "?v=2").has_value());
    EXPECT_EQ(service.requests_to("/clips/walk.mp4").size(), 2u);

    // A trailing space is not trimmed: the URL names its own file, so it is no hit for the clip
    // above; the space goes out escaped.
    service.serve_file("/clips/walk.mp4%20", "spaced walk");
    auto spaced = fetch(url + " ");
    ASSERT_TRUE(spaced.has_value()) << spaced.error();
    EXPECT_EQ(as_text(*spaced), "spaced walk");
    EXPECT_EQ(read_file(cache_path(url + " ")), "spaced walk");
    EXPECT_EQ(read_file(cache_path(url)), "walk");
    // Still 2, because the escaped space makes the third request go to another path.
    EXPECT_EQ(service.requests_to("/clips/walk.mp4").size(), 2u);
}

// Two forms of one URL are in play: the escaped one goes over the wire, the untouched one names
// the file. If the cache used the escaped form for naming, a lookup with the page's text would
// miss.
TEST_F(ClipFetch, BlanksGoOutEscapedAndTheFileIsNamedByTheUrlAsThePageSentIt) {
    struct Case {
        std::string path;  // as the page writes it
        std::string sent;  // as the service sees it
    };
    for (const auto& c : std::vector<Case>{
             {"/clips/my walk.mp4", "/clips/my%20walk.mp4"},
             {"/clips/tab\twalk.mp4", "/clips/tab%09walk.mp4"},
             {"/clips/walk.mp4?t=1 2", "/clips/walk.mp4"},
         }) {
        SCOPED_TRACE(c.sent);
        // Only the path is registered here. For the third case the query is absent from it and is
        // checked at the end through the recorded target.
        service.serve_file(c.sent, "clip " + c.path);
        const auto url = service.url(c.path);
        auto reply = fetch(url);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(as_text(*reply), "clip " + c.path);
        EXPECT_EQ(read_file(cache_path(url)), "clip " + c.path);
        ASSERT_TRUE(fetch(url).has_value());
    }
    const auto seen = service.requests();
    // Six fetches in total, two for each of the three URLs.
    ASSERT_EQ(seen.size(), 3u) << "each clip downloaded once, then served from disk";
    EXPECT_EQ(seen[2].target, "/clips/walk.mp4?t=1%202");
}

TEST_F(ClipFetch, AUrlWithANulIsRefusedAtSendAndNothingIsCached) {
    service.serve_file("/clips/a", "cut short");
    // The length is given because a plain literal would end at its first NUL. The result is
    // /clips/a, a NUL and then b.mp4.
    const auto url = service.url("/clips/a") + std::string("\0b.mp4", 6);
    auto reply = fetch(url);
    ASSERT_FALSE(reply.has_value());
    EXPECT_THAT(reply.error(), StartsWith("download pet video failed: "));
    // The path /clips/a is served, so a client that cut the URL at the NUL would succeed with the
    // wrong clip. No request at all rules that out.
    EXPECT_EQ(service.request_count(), 0u);
    EXPECT_FALSE(fs::exists(cache_path(url)));
    EXPECT_FALSE(fs::exists(cache_path(service.url("/clips/a"))));
}

// A clip over the limit could not be kept without breaking the cache's size rule. The error names
// the response status and the limit, 524288000 bytes, which is 500 MiB.
TEST_F(ClipFetch, AClipLargerThanTheWholeCacheIsRefusedWithItsStatus) {
    struct Case {
        std::string note;
        bool announced;
    };
    for (const auto& c : std::vector<Case>{{"announced by its length", true}, {"streamed past it", false}}) {
        SCOPED_TRACE(c.note);
        pet_service::Reply huge;
        // One byte past the limit, the smallest size that must be refused. With no announced
        // length the client learns this only by counting as it reads, so both routes to the
        // refusal are covered.
        huge.generated_bytes = cache::VIDEO_CACHE_MAX_BYTES + 1;
        huge.length_unannounced = !c.announced;
        service.script("GET", "/clips/huge.mp4", huge);
        const auto url = service.url("/clips/huge.mp4");
        auto reply = fetch(url);
        ASSERT_FALSE(reply.has_value());
        EXPECT_THAT(reply.error(), StartsWith("read video bytes failed: "));
        EXPECT_THAT(reply.error(), ::testing::HasSubstr("200 OK"));
        EXPECT_THAT(reply.error(), ::testing::HasSubstr("524288000"));
        EXPECT_FALSE(fs::exists(cache_path(url)));
        EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
    }
}

TEST_F(ClipFetch, AFileInTheCacheIsServedWithoutARequestWhateverTheUrl) {
    fs::create_directories(dir);
    // The lookup uses the URL text exactly as sent, before anything reads it as a URL.
    for (const std::string url :
         {"http://127.0.0.1:9/never/asked.mp4", "http://127.0.0.1:9/clip.mp4 ", "not a url"}) {
        SCOPED_TRACE(url);
        write_file(cache_path(url), "cached: " + url);
        auto reply = fetch(url);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(as_text(*reply), "cached: " + url);
    }
    EXPECT_EQ(service.request_count(), 0u);
}

// An empty file is no clip, so it counts as a miss and is overwritten. Serving it as a hit would
// leave the URL broken for as long as the file stayed.
TEST_F(ClipFetch, AZeroLengthFileIsDownloadedAgainAndReplaced) {
    service.serve_file("/clips/sit.mp4", "sitting");
    const auto url = service.url("/clips/sit.mp4");
    fs::create_directories(dir);
    write_file(cache_path(url), "");

    auto reply = fetch(url);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(as_text(*reply), "sitting");
    EXPECT_EQ(read_file(cache_path(url)), "sitting");
    EXPECT_EQ(service.request_count(), 1u);
}

TEST_F(ClipFetch, ADirectoryAtTheCachePathIsNeverServedAndTheDownloadFailsToCommit) {
    service.serve_file("/clips/run.mp4", "running");
    const auto url = service.url("/clips/run.mp4");
    fs::create_directories(cache_path(url));
    // With something inside, the folder cannot be swapped away as an empty one. The final move
    // onto it fails, and the error carries the system's own text.
    write_file(cache_path(url) / "inside", "x");

    auto reply = fetch(url);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "commit cached video failed: Is a directory");
    // The request shows that the folder was taken as a miss: the download ran in full and only the
    // last step failed.
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_TRUE(fs::is_directory(cache_path(url)));
    EXPECT_THAT(names_in(dir / "tmp"), IsEmpty()) << "the temporary file is removed";
}

// The prefix tells how far a fetch got. Without a response head it is "download pet video failed",
// and once the body has begun it is "read video bytes failed". A bad status or an empty body has a
// complete text of its own. Whatever the stage, neither a cache file nor a temporary one may
// remain.
TEST_F(ClipFetch, FailuresAnswerTheirTextAndLeaveNothingInTheCache) {
    // Set well below the scripted waits: the late head takes 2 s, and the slow body sends 10,000
    // bytes in pieces of 100 every 50 ms, about 5 s in all. Its pauses are shorter than 300 ms, so
    // the limit has to cover the whole transfer and not just the gap between pieces.
    velk::testing::cap_timeouts(300ms);
    service.script("GET", "/empty", {.status = 200});
    service.script("GET", "/no-content", {.status = 204});
    service.script("GET", "/server-error", {.status = 500, .body = "oops"});
    service.script("GET", "/odd-status", {.status = 599, .body = "odd"});
    service.script("GET", "/late-head", {.body = "late", .delay = 2s});
    service.script("GET", "/slow-body",
                   {.body = std::string(10'000, 'x'), .trickle_bytes = 100, .trickle_interval = 50ms});
    // The connection ends after 100 of the 10,000 bytes. The short body must count as a failure
    // and not be cached as a complete clip.
    service.script("GET", "/cut", {.body = std::string(10'000, 'x'), .cut_after = 100});
    service.script("GET", "/dropped", {.drop = true});

    struct Case {
        std::string url;
        std::string error;
        bool exact;
    };
    for (const auto& c : std::vector<Case>{
             {service.url("/missing.mp4"), "download failed: 404 Not Found", true},
             {service.url("/server-error"), "download failed: 500 Internal Server Error", true},
             {service.url("/odd-status"), "download failed: 599 <unknown status code>", true},
             {service.url("/empty"), "downloaded video is empty", true},
             {service.url("/no-content"), "downloaded video is empty", true},
             {service.url("/late-head"), "download pet video failed: ", false},
             {service.url("/dropped"), "download pet video failed: ", false},
             {service.url("/slow-body"), "read video bytes failed: ", false},
             {service.url("/cut"), "read video bytes failed: ", false},
             {"not a url", "download pet video failed: ", false},
             {"file:///etc/hostname", "download pet video failed: ", false},
             {"http://127.0.0.1:1/refused.mp4", "download pet video failed: ", false},
         }) {
        SCOPED_TRACE(c.url);
        auto reply = fetch(c.url);
        ASSERT_FALSE(reply.has_value());
        // Where the HTTP client supplies the reason, only the prefix is fixed; the length check
        // then makes sure that some reason follows it.
        if (c.exact) {
            EXPECT_EQ(reply.error(), c.error);
        } else {
            EXPECT_THAT(reply.error(), StartsWith(c.error));
            EXPECT_GT(reply.error().size(), c.error.size()) << "the client's own words follow";
        }
        EXPECT_FALSE(fs::exists(cache_path(c.url)));
        // The temporary folder may or may not have been created, depending on how early the fetch
        // failed. Nothing else is allowed.
        EXPECT_THAT(names_in(dir), ::testing::AnyOf(IsEmpty(), ElementsAre("tmp")));
        EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
    }
}

// The status decides before the body matters. Here a 404 breaks off after 100 bytes and a 503
// outlasts the time limit, yet neither may turn into a read error that hides the status.
TEST_F(ClipFetch, ARefusedDownloadIsReportedByItsStatusEvenWhenItsBodyBreaksOff) {
    velk::testing::cap_timeouts(300ms);
    service.script("GET", "/cut-404", {.status = 404, .body = std::string(10'000, 'x'), .cut_after = 100});
    service.script(
        "GET", "/slow-503",
        {.status = 503, .body = std::string(10'000, 'x'), .trickle_bytes = 100, .trickle_interval = 50ms});
    struct Case {
        std::string url;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {service.url("/cut-404"), "download failed: 404 Not Found"},
             {service.url("/slow-503"), "download failed: 503 Service Unavailable"},
         }) {
        SCOPED_TRACE(c.url);
        auto reply = fetch(c.url);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_FALSE(fs::exists(cache_path(c.url)));
        EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
    }
}

using velk::testing::set_immutable;

TEST_F(ClipFetch, LocalWriteFailuresAnswerTheirTextAndCommitNothing) {
    service.serve_file("/clips/first.mp4", "first");
    service.serve_file("/clips/second.mp4", "second");
    ASSERT_TRUE(fetch(service.url("/clips/first.mp4")).has_value());  // the clean-up is behind us

    // A folder that takes no new files: the temporary file cannot be written.
    if (!set_immutable(dir / "tmp", true)) GTEST_SKIP() << "no immutable folders here";
    auto unwritable = fetch(service.url("/clips/second.mp4"));
    // Lifted before any assertion: a fatal one would leave the test at once, and TearDown could
    // not empty a folder that is still immutable.
    set_immutable(dir / "tmp", false);
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error(), "write video file failed: Operation not permitted");
    EXPECT_FALSE(fs::exists(cache_path(service.url("/clips/second.mp4"))));

    // A file where the temporary folder belongs.
    fs::remove_all(dir / "tmp");
    // A plain file with the folder's name makes creating the folder fail, which is a different
    // step, with a different text, from failing to write inside it.
    write_file(dir / "tmp", "in the way");
    auto blocked = fetch(service.url("/clips/second.mp4"));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_THAT(blocked.error(), StartsWith("create cache tmp dir failed: "));
    EXPECT_GT(blocked.error().size(), std::string("create cache tmp dir failed: ").size());
    EXPECT_FALSE(fs::exists(cache_path(service.url("/clips/second.mp4"))));
    // The first clip was stored before both failures, so it shows that they do not harm entries
    // already in the cache.
    EXPECT_EQ(read_file(cache_path(service.url("/clips/first.mp4"))), "first") << "the cache is untouched";
}

// A disk that fills up mid-write: the partial staging file goes at once, so each failure leaves
// nothing behind, and the clip is cached as soon as there is room again.
TEST_F(ClipFetch, AWriteThatRunsOutOfRoomLeavesNothingAndARetryWithRoomCommits) {
    const auto clip = random_bytes(256 * 1024, 7);
    service.serve_file("/clips/big.mp4", clip);
    const auto url = service.url("/clips/big.mp4");
    service.serve_file("/clips/small.mp4", "small");
    ASSERT_TRUE(fetch(service.url("/clips/small.mp4")).has_value());  // the clean-up is behind us

    // The clip is 256 KiB and the limit 64 KiB, so the write starts normally and breaks off part
    // of the way through. That leaves a partial file to remove, unlike a write that fails at the
    // outset.
    velk::testing::FileSizeLimit full(64 * 1024);
    ASSERT_TRUE(full.active());
    // Repeated because leftovers would pile up with each retry and use the very room that the clip
    // needs.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto reply = fetch(url);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "write video file failed: File too large");
        EXPECT_THAT(names_in(dir / "tmp"), IsEmpty()) << "the partial staging file is removed";
        EXPECT_FALSE(fs::exists(cache_path(url)));
    }

    // Only the limit changes. The same URL must now download and commit, so the earlier failures
    // may not have been remembered.
    full.lift();
    auto retried = fetch(url);
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(as_text(*retried), clip);
    EXPECT_EQ(read_file(cache_path(url)), clip);
    EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
}

// Three hops lead to the real clip. Filing it under the final address would make each later fetch
// of the page's URL a miss.
TEST_F(ClipFetch, ARedirectIsFollowedAndTheFileIsNamedByTheUrlThePageSent) {
    service.serve_file("/clips/real.mp4", "the real clip");
    service.redirect_chain("/clips/moved.mp4", 3, "/clips/real.mp4");
    const auto url = service.url("/clips/moved.mp4");

    auto reply = fetch(url);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(as_text(*reply), "the real clip");
    EXPECT_EQ(read_file(cache_path(url)), "the real clip");
    // The redirect target gets no file of its own, so asking for it directly would download it
    // separately.
    EXPECT_FALSE(fs::exists(cache_path(service.url("/clips/real.mp4"))));
}

// Fetches of one URL are not merged: each may download for itself and move its own copy into
// place. That works only if the copies are staged apart and a reader never sees a half-written
// file.
TEST_F(ClipFetch, OverlappingFetchesOfOneUrlAllAnswerTheWholeClipAndCommitOneFile) {
    const auto clip = random_bytes(4 * mebibyte, 2);
    service.serve_file("/clips/big.mp4", clip);
    // Hold every reply back a little so that all the fetches miss and download together.
    service.script("GET", "/clips/slow.mp4", {.body = clip, .delay = 150ms});
    for (const auto* path : {"/clips/big.mp4", "/clips/slow.mp4"}) {
        SCOPED_TRACE(path);
        const auto url = service.url(path);
        std::vector<velk::runtime::Task<velk::Result<velk::platform::Bytes>>> tasks;
        // All 16 are started before any is waited for, so they run alongside each other.
        for (int i = 0; i < 16; ++i)
            tasks.push_back(velk::runtime::spawn("fetch", cache::fetch_pet_video(*app, url)));
        for (auto& task : tasks) {
            task.wait_blocking();
            auto reply = task.result();
            ASSERT_TRUE(reply.has_value()) << reply.error();
            EXPECT_EQ(reply->size(), clip.size());
            // Compared inside EXPECT_TRUE so that a mismatch prints this sentence and not two
            // strings of 4 MiB.
            EXPECT_TRUE(as_text(*reply) == clip) << "every answer is the whole clip";
        }
        EXPECT_EQ(read_file(cache_path(url)), clip);
        EXPECT_THAT(names_in(dir / "tmp"), IsEmpty());
    }
    // At least 2, not 16: a fetch that starts after the first commit may rightly be served from
    // disk.
    EXPECT_GE(service.requests_to("/clips/slow.mp4").size(), 2u) << "the downloads overlapped";
    EXPECT_THAT(names_in(dir),
                UnorderedElementsAre(cache::video_cache_file_name(service.url("/clips/big.mp4")),
                                     cache::video_cache_file_name(service.url("/clips/slow.mp4")), "tmp"));
}

TEST_F(ClipFetch, TheDownloadTrimsTheCacheButNeverEvictsItself) {
    // The fresh file gets a time older than every other file, and is still spared.
    auto clock = std::make_shared<velk::clock::ManualClock>();
    // One billion seconds is earlier than the 1.6 billion given to the old files below, so going
    // by age alone the new clip would be the first to go.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000)));
    velk::clock::install(clock);
    fs::create_directories(dir);
    std::vector<std::string> old;
    // Eleven files of 50 MiB make 550 MiB, over the 500 MiB limit before the new clip is added.
    // Their times rise by a second each, so the order of eviction is fixed.
    for (int i = 0; i < 11; ++i) {
        old.push_back(cache::video_cache_file_name("old " + std::to_string(i)));
        make_sparse(dir / old.back(), 50 * mebibyte);
        set_mtime(dir / old.back(), 1'600'000'000 + i);
    }
    service.serve_file("/clips/new.mp4", std::string(1024, 'n'));
    const auto url = service.url("/clips/new.mp4");

    velk::testing::capture_output();
    auto reply = fetch(url);
    const auto out = velk::testing::captured_output();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // With the 1,024-byte clip, removing one file leaves 524,289,024 bytes, still 1,024 over the
    // limit of 524,288,000. A second removal brings it to 471,860,224, the figure in the line, and
    // eviction stops there.
    EXPECT_EQ(out, "[cache] 缓存超限，已淘汰 2 个文件，当前约 471860224 字节\n");
    EXPECT_FALSE(fs::exists(dir / old[0]));
    EXPECT_FALSE(fs::exists(dir / old[1]));
    EXPECT_TRUE(fs::exists(dir / old[2]));
    EXPECT_EQ(read_file(cache_path(url)), std::string(1024, 'n'));
}

// Trimming belongs to a completed download and not to a lookup, so 600 MiB of files stay although
// the limit is 500 MiB.
TEST_F(ClipFetch, AHitLeavesAnOversizedCacheAlone) {
    fs::create_directories(dir);
    // The names come from the naming function because this is the first fetch, and its clean-up
    // would remove files whose names do not fit the current rule.
    for (int i = 0; i < 12; ++i)
        make_sparse(dir / cache::video_cache_file_name("old " + std::to_string(i)), 50 * mebibyte);
    const std::string url = "http://127.0.0.1:9/hit.mp4";
    write_file(cache_path(url), "hit");

    velk::testing::capture_output();
    auto reply = fetch(url);
    EXPECT_EQ(velk::testing::captured_output(), "");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // The 12 old files and the hit make 13. The count also shows that a hit does not create the
    // temporary folder.
    EXPECT_EQ(names_in(dir).size(), 13u);
}

TEST_F(ClipFetch, TheCleanUpRunsOnceBeforeTheFirstLookupEvenUnderManyFirstFetches) {
    fs::create_directories(dir / "tmp");
    write_file(dir / "tmp" / "stale.part", "half a clip");
    // Has the shape of a current cache name though no URL here leads to it. The clean-up goes by
    // the form of the name, so this one must survive.
    const std::string kept = std::string(32, 'e') + ".mp4";
    write_file(dir / kept, "kept");
    for (int i = 0; i < 200; ++i) write_file(dir / ("legacy-" + std::to_string(i) + ".mp4"), "old");
    // A cache file with an upper-case name would be a hit for nobody: it goes too.
    const auto url0 = service.url("/clips/0.mp4");
    auto upper = cache::video_cache_file_name(url0);
    // Aimed at a URL that is fetched below: its lower-case file has to be downloaded anew while
    // the upper-case one disappears.
    std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    write_file(dir / upper, "stale");

    std::vector<std::string> urls;
    for (int i = 0; i < 24; ++i) {
        const auto path = "/clips/" + std::to_string(i) + ".mp4";
        service.serve_file(path, "clip " + std::to_string(i));
        urls.push_back(service.url(path));
    }
    velk::testing::capture_output();
    velk::testing::capture_log();
    // All 24 fetches start together and each is a possible first one. If a clean-up ran late or
    // twice, it could delete another fetch's staging file, and that fetch would fail.
    std::vector<velk::runtime::Task<velk::Result<velk::platform::Bytes>>> tasks;
    for (const auto& url : urls)
        tasks.push_back(velk::runtime::spawn("fetch", cache::fetch_pet_video(*app, url)));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        tasks[i].wait_blocking();
        auto reply = tasks[i].result();
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(as_text(*reply), "clip " + std::to_string(i));
    }
    const auto err = velk::testing::captured_log();
    const auto out = velk::testing::captured_output();
    EXPECT_EQ(err, "");
    // The 201 are the 200 legacy files and the upper-case one. The stale temporary file is removed
    // too but not counted, and the single line shows that the clean-up ran once.
    EXPECT_EQ(out, "[cache] 已清理旧规则缓存文件 201 个\n");

    std::vector<std::string> expected{kept, "tmp"};
    for (const auto& url : urls) expected.push_back(cache::video_cache_file_name(url));
    std::ranges::sort(expected);
    // Exactly 26 names: the kept file, the temporary folder and the 24 clips. A missing clip or a
    // surviving legacy file would both show here.
    EXPECT_EQ(names_in(dir), expected);
    EXPECT_THAT(names_in(dir / "tmp"), IsEmpty()) << "the stale temporary file is gone";

    // Later fetches of this process leave stray files alone.
    write_file(dir / "later.bin", "x");
    ASSERT_TRUE(fetch(urls[0]).has_value());
    EXPECT_TRUE(fs::exists(dir / "later.bin"));
}

TEST_F(ClipFetch, AFetchThatCannotCreateTheFolderDoesNotUseUpTheCleanUp) {
    // A file where the cache folder belongs makes the folder impossible to create.
    const auto root = *app->cache_dir();
    // The parent has to exist before a file can be written where the cache root would go.
    fs::create_directories(root.parent_path());
    write_file(root, "in the way");
    service.serve_file("/clips/a.mp4", "a");
    const auto url = service.url("/clips/a.mp4");

    auto blocked = fetch(url);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_THAT(blocked.error(), StartsWith("create cache dir failed: "));
    // The folder is created before anything is sent, so a fetch that cannot store its clip costs
    // no download.
    EXPECT_EQ(service.request_count(), 0u);

    fs::remove(root);
    fs::create_directories(dir);
    // Planted only after the failed fetch. Its removal, and the count of 1 in the line, show that
    // the once-per-process clean-up was still due and ran with the first fetch that got as far as
    // the folder.
    write_file(dir / "legacy.mp4", "old");
    velk::testing::capture_output();
    auto reply = fetch(url);
    EXPECT_EQ(velk::testing::captured_output(), "[cache] 已清理旧规则缓存文件 1 个\n");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_FALSE(fs::exists(dir / "legacy.mp4"));
}

}  // namespace

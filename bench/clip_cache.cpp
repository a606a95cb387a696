// What the clip cache costs: a hit of a 2 MiB clip against a plain read of the same file (target at
// most 1.2 times), and the eviction scan over thousands of files (target under 50 ms at 10,000,
// growing as n log n).

#include "commands/clip_cache.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "platform/runtime.hpp"
#include "platform/testing/test_desktop.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace cache = velk::commands;

// The size both benchmarks expect from every read: 2 * 1024 * 1024 = 2,097,152 bytes. A result of
// another length marks the run as failed, and the throughput figures multiply by it.
constexpr std::size_t kClipBytes = 2 * 1024 * 1024;
const std::string kClipUrl = "http://127.0.0.1:9/clips/walk.mp4";  // never fetched: the file is there

// What the two clip benchmarks share: the test app and the path of the one clip file, so the hit
// and the plain read go over the same bytes.
struct HitSetup {
    velk::platform::App* app = nullptr;
    fs::path file;
};

// Built on the first call and kept for the whole process. The library calls a benchmark function
// several times while it settles the iteration count, and the static keeps those calls from
// resetting the desktop again.
HitSetup& hit_setup() {
    static HitSetup value = [] {
        HitSetup setup;
        setup.app = &velk::platform::testing::reset();
        const auto dir = *cache::video_cache_dir(*setup.app);
        fs::create_directories(dir);
        // The name comes from the cache's own naming function. Under any other name the lookup of
        // kClipUrl would miss, and the benchmark would try the network.
        setup.file = dir / cache::video_cache_file_name(kClipUrl);
        std::string bytes(kClipBytes, '\0');
        // A fixed seed, so each run reads the same bytes.
        std::mt19937 random(7);
        for (auto& b : bytes) b = static_cast<char>(random());
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // any benchmark opens the file.
        std::ofstream(setup.file, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return setup;
    }();
    return value;
}

// The plain read a page server would do: open, read it whole, close.
velk::platform::Bytes plain_read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    velk::platform::Bytes bytes(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    // read may hand over less than was asked for, so the loop goes on from the filled part until
    // the size from fstat is reached. End of file or an error stops it early.
    while (filled < bytes.size()) {
        const auto got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Cuts off the part that was never filled, so a short read shows in the size, which
    // BM_PlainRead checks.
    bytes.resize(filled);
    return bytes;
}

// Both run inside one task on the runtime, as the command dispatcher runs a command body.
void BM_PlainRead(benchmark::State& state) {
    auto& setup = hit_setup();
    // The closure is a temporary that lives until this full expression ends, so the captures by
    // reference hold only while block_on waits for the coroutine.
    velk::runtime::block_on([&]() -> asio::awaitable<void> {
        for (auto _ : state) {
            auto bytes = plain_read(setup.file);
            if (bytes.size() != kClipBytes) state.SkipWithError("short read");
            // Makes the compiler treat the buffer as used, so the read cannot be dropped as dead
            // work.
            benchmark::DoNotOptimize(bytes.data());
        }
        co_return;
    }());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClipBytes));
}
// Wall-clock time also counts waiting and work done on other threads, which the CPU time of the
// calling thread would leave out. The seven repetitions give the median that Reporter keeps.
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7);

// Makes one fetch outside the timed loop, so that first-call work stays out of the figure, then
// times repeated fetches of the same URL.
void BM_CacheHit(benchmark::State& state) {
    auto& setup = hit_setup();
    velk::runtime::block_on([&]() -> asio::awaitable<void> {
        (void)co_await cache::fetch_pet_video(*setup.app, kClipUrl);  // the one-time clean-up
        for (auto _ : state) {
            auto bytes = co_await cache::fetch_pet_video(*setup.app, kClipUrl);
            if (!bytes || bytes->size() != kClipBytes) state.SkipWithError("the hit did not answer the clip");
            benchmark::DoNotOptimize(bytes->data());
        }
    }());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClipBytes));
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(7);

// A cache folder of n sparse files (over the limit together) with scattered times.
fs::path scan_folder(std::size_t n) {
    // Remembers the folders already made, so repeated calls of the benchmark function for the same
    // n do not build thousands of files again.
    static std::map<std::size_t, fs::path> made;
    if (auto it = made.find(n); it != made.end()) return it->second;
    const auto dir = fs::temp_directory_path() /
                     ("velk-bench-scan-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937 random(11);
    // All files together come to about twice the cache limit, whatever n is: with n = 10,000 each
    // file has a 5,000th of the limit.
    const auto each = 2 * cache::VIDEO_CACHE_MAX_BYTES / n;
    for (std::size_t i = 0; i < n; ++i) {
        const auto path = dir / cache::video_cache_file_name(std::to_string(i));
        { std::ofstream(path, std::ios::binary); }
        // Sets the length without writing data, so the folder has the listed size but takes hardly
        // any disk space.
        fs::resize_file(path, each);
        // The first entry is the access time, left alone by UTIME_OMIT. The second is the
        // modification time, spread over 100,000,000 seconds (about three years) so that the sort
        // gets unordered input.
        const struct timespec times[2] = {
            {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
            {.tv_sec = 1'600'000'000 + static_cast<time_t>(random() % 100'000'000),
             .tv_nsec = static_cast<long>(random() % 1'000'000'000)}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    made.emplace(n, dir);
    return dir;
}

// The eviction's scan: list the folder with sizes and times, add up, order oldest first.
void BM_EvictionScan(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto dir = scan_folder(n);
    // Scan and sort are timed together. Building the folder happens before the loop and is not
    // counted.
    for (auto _ : state) {
        auto scan = cache::scan_video_cache(dir);
        if (!scan || scan->entries.size() != n) state.SkipWithError("scan failed");
        cache::sort_for_eviction(scan->entries);
        benchmark::DoNotOptimize(scan->entries.data());
    }
    state.SetComplexityN(state.range(0));
}
// No repetitions here, so each size gives a single run, which Reporter takes as it is. The three
// sizes feed the n log n fit.
BENCHMARK(BM_EvictionScan)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

// Keeps each benchmark's time (the median where it repeats) so that main can print the figures.
class Reporter : public benchmark::ConsoleReporter {
  public:
    // Colours only when standard output is a terminal; piped output stays plain text.
    Reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // The key is the function name, a slash and the arguments: "BM_EvictionScan/10000", or
            // "BM_CacheHit/" with nothing after the slash. main looks the figures up by exactly
            // these strings. The time is per iteration, in the unit the benchmark was registered
            // with.
            if ((single || median) && run.iterations > 0)
                times[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto hit = reporter.times.find("BM_CacheHit/");
    const auto plain = reporter.times.find("BM_PlainRead/");
    // A command-line filter may have left out either benchmark; then there is no ratio to print.
    // Both times are in microseconds, so the unit cancels out.
    if (hit != reporter.times.end() && plain != reporter.times.end() && plain->second > 0) {
        std::printf("cache hit / plain read of a 2 MiB clip, medians of 7: %.2fx (target at most 1.20x)\n",
                    hit->second / plain->second);
    }
    for (const char* name : {"BM_EvictionScan/10000"}) {
        if (auto it = reporter.times.find(name); it != reporter.times.end()) {
            std::printf("eviction scan over 10,000 files: %.1f ms (target under 50 ms)\n", it->second);
        }
    }
    benchmark::Shutdown();
    // With an error code, remove_all reports a failure instead of throwing, and a folder that was
    // never made is no error.
    std::error_code ec;
    fs::remove_all(velk::platform::testing::desktop().root, ec);
    // The sizes and the name pattern must match the registered arguments and scan_folder, or
    // folders stay behind in the temporary directory.
    for (std::size_t n : {1'000, 10'000, 20'000}) {
        fs::remove_all(fs::temp_directory_path() /
                           ("velk-bench-scan-" + std::to_string(::getpid()) + "-" + std::to_string(n)),
                       ec);
    }
    return 0;
}

/*
 * Checks the action log, which stamps each line with the local time and writes it to standard
 * error and to a file that is moved aside once it grows too large. The fixture fixes the time zone
 * and the clock, so whole lines can be compared as text. The tests that append first capture
 * standard error, then end the capture and read the file back. The test desktop supplies the log
 * folder or refuses it.
 */
#include "main/action_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "platform/clock.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/program.hpp"

namespace {

namespace app = velk::app;
namespace desk = velk::platform::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, and binary mode keeps the bytes as written.
std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class ActionLog : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again, so the local times in the lines are UTC whatever the
        // machine's own zone.
        tzset();
        velk::testing::start_program();
        clock_ = std::make_shared<velk::clock::ManualClock>();
        // 2026-07-04 09:05:03.120 UTC
        clock_->set_wall(velk::clock::WallTime(std::chrono::milliseconds(1'783'155'903'120LL)));
        velk::clock::install(clock_);
    }
    void TearDown() override { velk::testing::end_program(); }

    fs::path log_file() { return *app::action_log_path(desk::app()); }

    std::shared_ptr<velk::clock::ManualClock> clock_;
};

TEST_F(ActionLog, TimeStampHasMonthDayAndMilliseconds) {
    struct Case {
        std::int64_t ms;
        std::string text;
    };
    // The second and third values are one millisecond apart and cross the year's end; the last
    // shows that 7 ms is padded to 007.
    for (const auto& c : std::vector<Case>{
             {1'783'155'903'120LL, "07-04 09:05:03.120"},
             {1'767'225'599'999LL, "12-31 23:59:59.999"},
             {1'767'225'600'000LL, "01-01 00:00:00.000"},
             {1'767'225'600'007LL, "01-01 00:00:00.007"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(app::action_log_timestamp(velk::clock::WallTime(std::chrono::milliseconds(c.ms))), c.text);
    }
}

TEST_F(ActionLog, LineGoesToStandardErrorAndTheFileAlike) {
    velk::testing::capture_log();
    app::append_action_log(desk::app(), "[连接] Stopped（已退出登录）");
    // 03.120 plus 1005 ms gives 04.125, so the carry into the seconds shows too.
    clock_->set_wall(clock_->wall_now() + std::chrono::milliseconds(1005));
    app::append_action_log(desk::app(), "[动作] walk");
    const auto printed = velk::testing::captured_log();
    const std::string expected =
        "[07-04 09:05:03.120] [连接] Stopped（已退出登录）\n"
        "[07-04 09:05:04.125] [动作] walk\n";
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(contents(log_file()), expected);
    EXPECT_EQ(log_file(), desk::desktop().root / "data" / "logs" / "actions.log");
}

TEST_F(ActionLog, OutsideTextCannotStartANewLine) {
    velk::testing::capture_log();
    app::append_action_log(
        desk::app(), "[连接] Stopped（kicked\n[07-04 00:00:00.000] [连接] Connected\r\t\x1b\x7f\u2028）");
    velk::testing::captured_log();
    // Control characters and the line separator come out as visible escapes: the newline becomes a
    // backslash and an n, and the forged entry stays inside the first one. The Chinese text passes
    // unchanged.
    EXPECT_EQ(contents(log_file()),
              "[07-04 09:05:03.120] [连接] Stopped（kicked\\n[07-04 00:00:00.000] [连接] "
              "Connected\\r\\t\\x1b\\x7f\\u2028）\n");
}

TEST_F(ActionLog, RotatesOnlyAboveTwoMebibytes) {
    const auto file = log_file();
    auto older = file;
    older.replace_extension("old");
    const std::string line = "[07-04 09:05:03.120] x\n";
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // The limit itself, written out: 2 MiB is kept, one byte more rotates.
    for (const auto& c : std::vector<Case>{{2'097'152, false}, {2'097'153, true}}) {
        SCOPED_TRACE(c.size);
        {
            // A known text in the old file shows whether it was replaced or left alone.
            std::ofstream old_generation(older, std::ios::binary | std::ios::trunc);
            old_generation << "previous";
        }
        {
            // The inner scope closes the stream, so the full size is on disk before the append
            // looks at it.
            std::ofstream big(file, std::ios::binary | std::ios::trunc);
            big << std::string(c.size, 'a');
        }
        velk::testing::capture_log();
        app::append_action_log(desk::app(), "x");
        velk::testing::captured_log();
        if (c.rotated) {
            EXPECT_EQ(contents(file), line);
            EXPECT_EQ(fs::file_size(older), c.size);
        } else {
            // The size is tested before the line is added: 2,097,152 bytes plus a 23-byte line
            // gives 2,097,175 in the same file. The case one byte larger moves 2,097,153 bytes
            // aside and leaves only the 23 new ones.
            EXPECT_EQ(fs::file_size(file), c.size + line.size());
            EXPECT_EQ(contents(older), "previous");
        }
    }
}

TEST_F(ActionLog, AppendsThatRotateTogetherLoseNoLine) {
    const auto file = log_file();
    auto older = file;
    older.replace_extension("old");
    // Has no newline of its own, so the count below finds only the writers' lines.
    const std::string previous(app::action_log_rotate_above + 1, 'a');
    constexpr int writers = 8;
    velk::testing::capture_log();
    // Each round starts every writer at once on a file just over the limit: exactly one of
    // them rotates it, and every line lands in the fresh file.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        fs::remove(older);
        {
            std::ofstream big(file, std::ios::binary | std::ios::trunc);
            big << previous;
        }
        // A latch works once, so each round needs its own.
        std::latch start(writers);
        {
            // The threads are joined when this scope ends, so their appends are over before the
            // files are read.
            std::vector<std::jthread> threads;
            for (int i = 0; i < writers; ++i) {
                threads.emplace_back([&start, i] {
                    start.arrive_and_wait();
                    app::append_action_log(desk::app(), "writer " + std::to_string(i));
                });
            }
        }
        // A second rotation would put the short fresh file here in place of the big one.
        EXPECT_EQ(fs::file_size(older), previous.size());
        const auto fresh = contents(file);
        EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), writers);
        for (int i = 0; i < writers; ++i)
            EXPECT_THAT(fresh, HasSubstr("] writer " + std::to_string(i) + "\n"));
    }
    velk::testing::captured_log();
}

TEST_F(ActionLog, FirstLineCreatesTheFile) {
    const auto file = log_file();
    ASSERT_TRUE(fs::is_directory(file.parent_path()));  // the first resolution creates the folder
    ASSERT_FALSE(fs::exists(file));
    velk::testing::capture_log();
    app::append_action_log(desk::app(), "first");
    velk::testing::captured_log();
    EXPECT_EQ(contents(file), "[07-04 09:05:03.120] first\n");
    auto older = file;
    EXPECT_FALSE(fs::exists(older.replace_extension("old")));
}

TEST_F(ActionLog, UnresolvableFolderLeavesStandardErrorOnly) {
    desk::desktop().fail_log_dir = "no data folder";
    velk::testing::capture_log();
    app::append_action_log(desk::app(), "one");
    EXPECT_FALSE(app::action_log_path(desk::app()));
    desk::desktop().fail_log_dir.reset();  // resolved again on the next call
    app::append_action_log(desk::app(), "two");
    EXPECT_EQ(velk::testing::captured_log(), "[07-04 09:05:03.120] one\n[07-04 09:05:03.120] two\n");
    // The first line is not kept for later: it went to standard error alone.
    EXPECT_EQ(contents(log_file()), "[07-04 09:05:03.120] two\n");
}

TEST_F(ActionLog, DeletedFolderIsNotRecreated) {
    // Resolved before the deletion, because resolving it can create the folder.
    const auto file = log_file();
    fs::remove_all(file.parent_path());
    velk::testing::capture_log();
    app::append_action_log(desk::app(), "lost");
    EXPECT_EQ(velk::testing::captured_log(), "[07-04 09:05:03.120] lost\n");
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

}  // namespace

/*
 * Checks where log lines end up: on stderr and stdout when no sink is set, or in the installed
 * sink otherwise. The sink is global to the process, so the first test has to put the recording
 * one back.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log.hpp"

namespace {

namespace log = velk::log;

// The only test that takes the real streams: the bytes there are the lines, each with its newline.
TEST(LogLines, ReachTheRealStreamsByteForByte) {
    // An empty sink sends lines to the real streams.
    log::set_sink({});
    ::testing::internal::CaptureStderr();
    log::error_line("[ws] gen=3 握手成功 petId=7");
    log::error_line("");
    log::error_line("[cache] a\tb");
    const std::string error = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStdout();
    log::output_line("[cache] 已清理旧规则缓存文件 2 个");
    const std::string output = ::testing::internal::GetCapturedStdout();
    // Restores the record that the next test reads through.
    velk::testing::install_log_record();

    EXPECT_EQ(error, "[ws] gen=3 握手成功 petId=7\n\n[cache] a\tb\n");
    EXPECT_EQ(output, "[cache] 已清理旧规则缓存文件 2 个\n");
}

TEST(LogLines, GoToTheSinkInPlaceOfTheStreams) {
    // Drops lines recorded earlier, since the vector below is compared whole. It holds error lines
    // without their newline and no output lines.
    velk::testing::clear_log_lines();
    velk::testing::capture_log();
    velk::testing::capture_output();
    log::error_line("[pets] 退出登录");
    log::output_line("[cache] summary");
    EXPECT_EQ(velk::testing::captured_log(), "[pets] 退出登录\n");
    EXPECT_EQ(velk::testing::captured_output(), "[cache] summary\n");
    EXPECT_EQ(velk::testing::log_lines(), (std::vector<std::string>{"[pets] 退出登录"}));
}

}  // namespace

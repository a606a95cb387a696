// The test programs' main: like gtest_main, but the process ends without running static
// destructors, because runtime workers may still be finishing a background task of the last test.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    velk::testing::install_log_record();
    const int code = RUN_ALL_TESTS();
    velk::platform::testing::remove_root();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _Exit skips the leak check that would run at exit; run it now.
    if (__lsan_do_recoverable_leak_check() != 0) std::_Exit(1);
#endif
    std::_Exit(code);
}

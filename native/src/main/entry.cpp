// The program's entry point: everything happens inside run_app and its event loop.

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "main/startup.hpp"

int main() {
    const int code = velk::app::run_app();
    // Background tasks may still run on the runtime's threads (a revocation, a download); the
    // process ends here with the loop's exit code instead of tearing statics down under them.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

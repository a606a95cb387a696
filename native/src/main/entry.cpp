// The program's entry point: everything happens inside run_app and its event loop.

#include "main/startup.hpp"

int main() {
    return velk::app::run_app();
}

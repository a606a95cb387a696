// The stand-in pet service as a program, for the development build and end-to-end runs:
//   pet-service [--port N] [--address A]      (port 48080 unless told; 0 picks a free one)
// It prints one line "pet-service listening on http://A:PORT" and runs until SIGINT or SIGTERM.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "pet_service/server.hpp"

int main(int argc, char** argv) {
    pet_service::Options options;
    options.port = 48080;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--port" || arg == "--address") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--address") {
                options.address = value;
            } else {
                char* end = nullptr;
                const long port = std::strtol(value.c_str(), &end, 10);
                if (*end != '\0' || port < 0 || port > 65535) {
                    std::cerr << "pet-service: bad port " << value << '\n';
                    return 2;
                }
                options.port = static_cast<std::uint16_t>(port);
            }
        } else {
            std::cerr << "usage: pet-service [--port N] [--address A]\n";
            return 2;
        }
    }

    // Blocked before the server's threads start, so that only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        pet_service::Server server(options);
        std::cout << "pet-service listening on " << server.base_url() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "pet-service: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

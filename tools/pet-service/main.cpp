// The stand-in pet service as a program, for the development build and end-to-end runs:
//   pet-service [--port N] [--address A] [--push-port N]
// (API port 48080 and push port 48182 unless told; 0 picks a free one). It prints one line
// "pet-service listening on http://A:PORT" and one "pet-service push on ws://A:PORT", and runs
// until SIGINT or SIGTERM. The push server is scripted through the API's /__admin/push/ routes.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "pet_service/push.hpp"
#include "pet_service/server.hpp"

int main(int argc, char** argv) {
    pet_service::Options options;
    options.port = 48080;
    pet_service::PushOptions push_options;
    push_options.port = 48182;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--port" || arg == "--address" || arg == "--push-port") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--address") {
                options.address = value;
                push_options.address = value;
            } else {
                char* end = nullptr;
                const long port = std::strtol(value.c_str(), &end, 10);
                if (*end != '\0' || port < 0 || port > 65535) {
                    std::cerr << "pet-service: bad port " << value << '\n';
                    return 2;
                }
                (arg == "--port" ? options.port : push_options.port) = static_cast<std::uint16_t>(port);
            }
        } else {
            std::cerr << "usage: pet-service [--port N] [--address A] [--push-port N]\n";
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
        // Declared first so that it outlives the API server's admin routes that drive it.
        pet_service::PushServer push(push_options);
        pet_service::Server server(options);
        pet_service::attach_push_admin(server, push);
        std::cout << "pet-service listening on " << server.base_url() << std::endl;
        std::cout << "pet-service push on " << push.base_url() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
        push.stop();
    } catch (const std::exception& e) {
        std::cerr << "pet-service: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

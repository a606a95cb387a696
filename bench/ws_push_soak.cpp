// Soak of the realtime channel: 1,000 clip pushes a second for 30 s through the stand-in push
// service. Prints pushes per second, push-to-event latency (median, p99), lost or repeated
// pushes, and the resident memory along the way. Not part of CI.
//
//   bench_ws_push_soak [seconds=30] [rate=1000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/credential.hpp"
#include "auth/env.hpp"
#include "main/action_log.hpp"
#include "pet_service/push.hpp"
#include "platform/clock.hpp"
#include "platform/testing/test_desktop.hpp"
#include "ws/channel.hpp"
#include "ws/channel_state.hpp"

namespace {

namespace desk = velk::platform::testing;
using Clock = std::chrono::steady_clock;

// Resident memory of this process in KiB, or -1 when the status file has no VmRSS line. strtol
// skips the blanks after the six-character label and stops at the unit.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Takes the events recorded so far out of the test desktop, in one step under its lock.
std::vector<desk::RecordedEvent> take_events() {
    std::vector<desk::RecordedEvent> batch;
    auto& d = desk::desktop();
    std::lock_guard lock(d.mutex);
    // Swapping with an empty vector keeps the lock short; the caller goes through the batch
    // without holding it.
    batch.swap(d.events);
    return batch;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int total = seconds * rate;

    auto& app = desk::reset();
    velk::app::reset_action_log_path_for_testing();
    pet_service::PushServer push;
    // The endpoints must point at the local push server before start_ws connects.
    velk::auth::set_dev_endpoints_for_testing({}, push.base_url());
    velk::auth::StoredCredential credential;
    credential.tokenName = "x-pet-token";
    credential.tokenValue = "soak-token";
    credential.userId = 1;
    credential.petId = 7;
    if (!velk::auth::save_credential(credential)) {
        std::fprintf(stderr, "cannot store the credential\n");
        return 1;
    }
    // The channel's own lines would drown the figures.
    std::fflush(stderr);
    // Comes after the credential check, whose message still needs stderr. Failures from here on
    // are printed to stdout.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;

    // The pet id matches the stored credential and the petId in every push below.
    velk::ws::start_ws(app, "dev", 7);
    const auto connect_until = Clock::now() + std::chrono::seconds(5);
    while (velk::ws::ws_status_snapshot().status != velk::ws::WsStatus::Connected) {
        if (Clock::now() > connect_until) {
            std::printf("did not connect\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Throws away what was recorded while connecting, so the measurement starts with an empty
    // list.
    take_events();

    std::vector<Clock::time_point> sent(total);
    std::vector<int> seen(total, 0);
    std::vector<double> latency_ms;
    latency_ms.reserve(total);
    std::vector<long> rss;
    std::atomic<bool> sending{true};

    std::thread sender([&] {
        const auto begin = Clock::now();
        for (int i = 0; i < total; ++i) {
            // Each push has its own due time counted from the start: at rate 1000, push 1500 is
            // due after 1.5 s. A late wake-up therefore does not delay the later ones. The LL
            // keeps the product in 64 bits, as 30,000 * 1,000,000 exceeds an int.
            std::this_thread::sleep_until(begin + std::chrono::microseconds(1'000'000LL * i / rate));
            // Stamped before the send, so the latency includes the send itself.
            sent[i] = Clock::now();
            push.send_text(R"({"data":{"petId":7,"action":"walk","generatedVideoUrl":"http://h/)" +
                           std::to_string(i) + R"(.mp4"}})");
        }
        sending = false;
    });

    const auto begin = Clock::now();
    auto next_sample = begin;
    int received = 0;
    auto last_event = begin;
    for (;;) {
        for (const auto& event : take_events()) {
            if (event.name != "pet-ws-video") continue;
            const auto now = Clock::now();
            const std::string url = event.payload.at("url").get<std::string>();
            const int i = std::atoi(url.c_str() + url.rfind('/') + 1);
            if (i < 0 || i >= total) continue;
            // Only the first arrival counts as received and gives a latency; later ones just raise
            // the count in seen.
            if (seen[i]++ == 0) {
                latency_ms.push_back(std::chrono::duration<double, std::milli>(now - sent[i]).count());
                ++received;
                last_event = now;
            }
        }
        if (Clock::now() >= next_sample) {
            rss.push_back(rss_kib());
            next_sample += std::chrono::seconds(5);
        }
        // Ends once everything was sent and has arrived, or when three seconds pass without a new
        // push, which leaves the rest as lost.
        if (!sending && (received == total || Clock::now() - last_event > std::chrono::seconds(3))) break;
        // The polling pause is part of the measured latency, so figures near 0.2 ms say little
        // about the channel.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sender.join();
    // Measured up to the last new push, so the three-second wait for lost ones does not lower the
    // rate.
    const double elapsed = std::chrono::duration<double>(last_event - begin).count();
    rss.push_back(rss_kib());

    int repeated = 0;
    // Counts pushes, not extra copies: one that came four times adds 1.
    for (int n : seen) repeated += n > 1;
    std::sort(latency_ms.begin(), latency_ms.end());
    // Takes the sample at a fraction of the sorted list, rounded down: with 30,000 samples, 0.99 *
    // 29,999 gives index 29,699.
    const auto at = [&](double q) {
        return latency_ms.empty() ? 0.0 : latency_ms[static_cast<std::size_t>(q * (latency_ms.size() - 1))];
    };
    std::printf("pushes sent %d, emitted once %d, lost %d, repeated %d\n", total, received, total - received,
                repeated);
    std::printf("pushes per second %.0f over %.1f s\n", received / elapsed, elapsed);
    std::printf("push-to-event latency median %.3f ms, p99 %.3f ms, max %.3f ms\n", at(0.5), at(0.99),
                at(1.0));
    std::printf("resident memory KiB every 5 s:");
    for (long kib : rss) std::printf(" %ld", kib);
    std::printf("\n");

    velk::ws::stop_ws(app);
    velk::ws::reset_ws_state_for_testing();
    // The exit status tells a script the result: 0 only when every push arrived exactly once.
    return received == total && repeated == 0 ? 0 : 1;
}

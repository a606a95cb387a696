// The probe host: the desktop backend with the program's window table and permission set, a
// small page of its own and a few test commands. The end-to-end rig and the benchmarks drive it
// and read its "PROBE <json>" lines on standard output.
//
//   velk-probe-host [--bench | --idle] [--one-window] [--front-end]
//
// --bench runs the page's timing loops instead of the checks, --idle runs nothing on the page;
// --one-window makes only the first window of the table (the benchmarks compare it with all three);
// --front-end serves the program's own embedded pages instead of the probe page (the program's
// commands are then answered "not found", the built-in operations work).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/pages.hpp"
#include "host_support.hpp"
#include "platform/app.hpp"
#include "platform/page_bridge.hpp"
#include "platform/runtime.hpp"
#include "probe_page.hpp"

namespace velk::probe {
namespace {

using platform::Bytes;
using platform::InvokeReply;

void print(const Json& line) {
    host::print_line("PROBE", platform::bridge::json_text(line));
}

const platform::EmbeddedAsset* find_asset(std::string_view) {
    static const std::string stored = host::brotli_pack(page_html);
    static const platform::EmbeddedAsset page{"/index.html", stored, "text/html; charset=utf-8", ""};
    return &page;
}

Bytes pattern_bytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
    return bytes;
}

bool handle(platform::App& app, platform::InvokeRequest request, platform::Replier reply,
            const std::string& mode) {
    const auto& name = request.command;
    const Json args =
        std::holds_alternative<Json>(request.args) ? std::get<Json>(request.args) : Json(nullptr);
    if (name == "echo") {
        reply(InvokeReply(args));
    } else if (name == "mode") {
        reply(InvokeReply(Json(mode)));
    } else if (name == "report") {
        Json line = args;
        if (line.is_object()) line["window"] = request.window_label;
        print(line);
        reply(InvokeReply(Json(nullptr)));
    } else if (name == "bytes_length") {
        auto* bytes = std::get_if<Bytes>(&request.args);
        bool intact = bytes != nullptr;
        for (std::size_t i = 0; bytes && i < bytes->size(); ++i)
            intact = intact && (*bytes)[i] == pattern_bytes(1000)[i % 1000];
        reply(intact ? Result<InvokeReply>(InvokeReply(Json(bytes->size())))
                     : Result<InvokeReply>(fail("not the sent bytes")));
    } else if (name == "bytes") {
        // Answered from a runtime worker, as the program's own clip replies are.
        // The bridge reads page bodies with the strict reader, which keeps whole numbers signed.
        const auto size = args.is_object() && args.contains("size") && args["size"].is_number_integer() &&
                                  args["size"].get<std::int64_t>() >= 0
                              ? std::min<std::size_t>(args["size"].get<std::size_t>(), 64u << 20)
                              : std::size_t{0};
        boost::asio::post(runtime::io(), [reply, size] { reply(InvokeReply(pattern_bytes(size))); });
    } else if (name == "emit_from_worker") {
        const std::string event = args.value("event", "probe-event");
        const Json payload = args.value("payload", Json(nullptr));
        boost::asio::post(runtime::io(), [&app, reply, event, payload] {
            auto emitted = app.emit(event, payload);
            print(Json{{"emitted", event}, {"onMainThread", runtime::on_main_thread()}});
            reply(emitted ? Result<InvokeReply>(InvokeReply(Json(nullptr)))
                          : Result<InvokeReply>(fail(emitted.error())));
        });
    } else if (name == "main_order") {
        // Work handed to the main thread from several workers runs there, each worker's in the
        // order asked.
        struct Tally {
            std::mutex mutex;
            std::vector<std::vector<int>> seen = std::vector<std::vector<int>>(4);
            bool all_on_main = true;
            int left = 4 * 500;
        };
        auto tally = std::make_shared<Tally>();
        for (int worker = 0; worker < 4; ++worker) {
            boost::asio::post(runtime::io(), [tally, worker, reply] {
                for (int i = 0; i < 500; ++i) {
                    runtime::run_on_main([tally, worker, i, reply] {
                        std::lock_guard lock(tally->mutex);
                        tally->seen[worker].push_back(i);
                        tally->all_on_main = tally->all_on_main && runtime::on_main_thread();
                        if (--tally->left > 0) return;
                        bool in_order = true;
                        for (auto& list : tally->seen)
                            in_order = in_order && std::ranges::is_sorted(list) && list.size() == 500;
                        reply(InvokeReply(Json{{"inOrder", in_order}, {"onMain", tally->all_on_main}}));
                    });
                }
            });
        }
    } else if (name == "quit") {
        reply(InvokeReply(Json(nullptr)));
        app.exit(0);
    } else {
        return false;
    }
    return true;
}

}  // namespace
}  // namespace velk::probe

int main(int argc, char** argv) {
    using namespace velk;
    std::string mode = "probe";
    bool one_window = false, front_end = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bench") == 0) mode = "bench";
        if (std::strcmp(argv[i], "--idle") == 0) mode = "idle";
        front_end = front_end || std::strcmp(argv[i], "--front-end") == 0;
        one_window = one_window || std::strcmp(argv[i], "--one-window") == 0;
    }
    platform::RunOptions options;
    options.config = config::build_app_context(front_end ? config::embedded_pages()
                                                         : std::span<const platform::EmbeddedAsset>{});
    if (one_window) options.config.windows.resize(1);
    if (!front_end) options.config.find_asset = probe::find_asset;
    options.on_command = [mode](platform::App& app, platform::InvokeRequest request,
                                platform::Replier reply) {
        return probe::handle(app, std::move(request), std::move(reply), mode);
    };
    options.setup = [](platform::App& app) -> Status {
        Json labels = Json::array();
        for (auto& w : app.windows()) labels.push_back(w.label());
        probe::print(Json{{"ready", labels}, {"pid", static_cast<long>(getpid())}});
        for (auto& w : app.windows()) {
            if (w.label() == "pet") continue;
            // As the program does for its sign-in and settings windows: a close hides them.
            w.on_window_event([](platform::Window& window, const platform::WindowEvent& event,
                                 platform::CloseRequest& close) {
                if (event.kind == platform::WindowEventKind::CloseRequested) {
                    close.refuse();
                    window.hide();
                    probe::print(Json{{"closeRefused", window.label()}});
                }
            });
        }
        // SIGUSR1 shows the hidden windows (the rig looks at them), SIGUSR2 has the pet page resize its
        // window and drop always-on-top, SIGTERM ends the event loop.
        host::on_signal(SIGUSR1, app, [](platform::App& app) {
            for (auto& w : app.windows()) static_cast<void>(w.show());
            probe::print(Json{{"shown", true}});
        });
        host::on_signal(SIGUSR2, app,
                        [](platform::App& app) { static_cast<void>(app.emit("probe-resize")); });
        host::exit_on_sigterm(app);
        return {};
    };
    options.on_second_instance = [](platform::App&, const platform::SecondLaunch& launch) {
        probe::print(Json{{"secondLaunch", {{"args", launch.args}, {"cwd", launch.cwd}}}});
    };
    const int code = platform::run(std::move(options));
    std::fprintf(stderr, "[probe] exit %d\n", code);
    return code;
}

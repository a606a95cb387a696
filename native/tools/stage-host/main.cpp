// The stage host: the desktop backend showing the embedded front end (the same table the program
// serves) with a stand-in for the commands the pet page calls, so that the end-to-end rig can
// watch clips play in the real, transparent pet window. Clips come from one folder; a clip URL
// is "clip:" and a file name in it.
//
//   velk-stage-host CLIP_DIR FIRST_CLIP [NEXT_CLIP]
//
// SIGUSR1 pushes NEXT_CLIP as the service would, SIGUSR2 hides the pet window, SIGTERM ends the
// event loop. Lines on standard
// output: "STAGE <json>".

#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "config/app_config.hpp"
#include "config/pages.hpp"
#include "host_support.hpp"
#include "platform/app.hpp"
#include "platform/page_bridge.hpp"
#include "platform/runtime.hpp"

namespace velk::stage {
namespace {

using platform::Bytes;
using platform::InvokeReply;

struct Options {
    std::filesystem::path clip_dir;
    std::string first_clip;
    std::string next_clip;
};

Options& options() {
    static Options value;
    return value;
}

void print(const Json& line) {
    host::print_line("STAGE", platform::bridge::json_text(line));
}

std::string clip_url(const std::string& name) {
    return "clip:" + name;
}

// Only a plain file name inside the clip folder: a URL cannot reach any other file.
Result<Bytes> read_clip(const std::string& url) {
    if (!url.starts_with("clip:")) return fail("download pet video failed: not a clip URL: " + url);
    const std::string name = url.substr(5);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return fail("download pet video failed: bad clip name");
    std::ifstream in(options().clip_dir / name, std::ios::binary);
    if (!in) return fail("download pet video failed: no such clip: " + name);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Json arg_object(const platform::InvokeRequest& request) {
    return std::holds_alternative<Json>(request.args) ? std::get<Json>(request.args) : Json(nullptr);
}

bool handle(platform::App&, platform::InvokeRequest request, platform::Replier reply) {
    const auto& name = request.command;
    const Json args = arg_object(request);
    if (name == "get_login_state") {
        reply(InvokeReply(
            Json{{"loggedIn", true}, {"userId", 1}, {"nickName", ""}, {"img", ""}, {"petId", 1}}));
    } else if (name == "ws_status") {
        reply(InvokeReply(Json{{"status", "connected"}, {"reason", nullptr}}));
    } else if (name == "get_app_env") {
        reply(InvokeReply(Json("prod")));
    } else if (name == "get_latest_pet_video") {
        reply(InvokeReply(Json(clip_url(options().first_clip))));
    } else if (name == "get_pet_behavior_profile") {
        reply(InvokeReply(Json(nullptr)));
    } else if (name == "fetch_pet_video") {
        const std::string url = args.is_object() && args.contains("url") && args["url"].is_string()
                                    ? args["url"].get<std::string>()
                                    : std::string();
        // Answered from a runtime worker, as the program's own clip replies are.
        boost::asio::post(runtime::io(), [reply, url] {
            auto bytes = read_clip(url);
            print(Json{{"fetched", url},
                       {"ok", bytes.has_value()},
                       {"bytes", bytes ? static_cast<long>(bytes->size()) : 0L}});
            if (!bytes) return reply(fail(bytes.error()));
            reply(InvokeReply(std::move(*bytes)));
        });
    } else {
        print(Json{{"unhandled", name}});
        return false;
    }
    return true;
}

}  // namespace
}  // namespace velk::stage

int main(int argc, char** argv) {
    using namespace velk;
    if (argc < 3) {
        std::fprintf(stderr, "usage: velk-stage-host CLIP_DIR FIRST_CLIP [NEXT_CLIP]\n");
        return 2;
    }
    stage::options() = {argv[1], argv[2], argc > 3 ? argv[3] : ""};
    platform::RunOptions run;
    run.config = config::build_app_context(config::embedded_pages());
    run.on_command = [](platform::App& app, platform::InvokeRequest request, platform::Replier reply) {
        return stage::handle(app, std::move(request), std::move(reply));
    };
    run.setup = [](platform::App& app) -> Status {
        stage::print(Json{{"ready", true}, {"pid", static_cast<long>(getpid())}});
        host::on_signal(SIGUSR1, app, [](platform::App& app) {
            const std::string& next = stage::options().next_clip;
            if (!next.empty())
                static_cast<void>(
                    app.emit("pet-ws-video", Json{{"petId", 1}, {"url", stage::clip_url(next)}}));
            stage::print(Json{{"pushed", next}});
        });
        host::on_signal(SIGUSR2, app, [](platform::App& app) {
            auto pet = app.window("pet");
            if (pet) static_cast<void>(pet->hide());
            stage::print(Json{{"hidden", "pet"}});
        });
        host::exit_on_sigterm(app);
        return {};
    };
    return platform::run(std::move(run));
}

// The stand-in's built-in admin operations under /__admin/: scripted replies, redirect chains,
// the recorded requests, served files and the reset (their bodies are listed in server.hpp).

#include "admin_routes.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace pet_service {
namespace {

using Json = nlohmann::json;

Json request_json(const Request& r) {
    Json headers = Json::array();
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    return Json{{"method", r.method},         {"target", r.target}, {"path", r.path},
                {"query", r.query},           {"headers", headers}, {"body", r.body},
                {"clientPort", r.client_port}};
}

Reply reply_from_json(const Json& j) {
    Reply reply;
    reply.status = j.value("status", 200);
    reply.body = j.value("body", std::string{});
    if (auto it = j.find("headers"); it != j.end()) {
        if (it->is_object()) {
            for (const auto& [name, value] : it->items())
                reply.headers.emplace_back(name, value.get<std::string>());
        } else {
            for (const auto& pair : *it)
                reply.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        }
    }
    reply.delay = std::chrono::milliseconds(j.value("delayMs", 0));
    reply.trickle_bytes = j.value("trickleBytes", std::size_t{0});
    reply.trickle_interval = std::chrono::milliseconds(j.value("trickleIntervalMs", 0));
    if (j.contains("cutAfter")) reply.cut_after = j.at("cutAfter").get<std::size_t>();
    reply.drop = j.value("drop", false);
    reply.generated_bytes = j.value("generatedBytes", std::uint64_t{0});
    reply.length_unannounced = j.value("lengthUnannounced", false);
    if (j.contains("redirect")) {
        reply.headers.emplace_back("Location", j.at("redirect").get<std::string>());
        if (!j.contains("status")) reply.status = 302;
    }
    return reply;
}

}  // namespace

std::optional<Reply> builtin_admin(const Request& request, Server& server) {
    const auto ok = [] { return Reply::json(R"({"ok":true})"); };
    const auto& m = request.method;
    const auto& p = request.path;
    try {
        if (p == "/__admin/reply" && m == "POST") {
            const auto j = Json::parse(request.body);
            std::optional<int> times;
            if (j.contains("times")) times = j.at("times").get<int>();
            server.script(j.value("method", std::string("*")), j.at("path").get<std::string>(),
                          reply_from_json(j), times);
            return ok();
        }
        if (p == "/__admin/reply" && m == "DELETE") {
            const auto j = Json::parse(request.body);
            server.clear_script(j.value("method", std::string("*")), j.at("path").get<std::string>());
            return ok();
        }
        if (p == "/__admin/redirects" && m == "POST") {
            const auto j = Json::parse(request.body);
            server.redirect_chain(j.at("path").get<std::string>(), j.at("hops").get<int>(),
                                  j.at("target").get<std::string>(), j.value("status", 302));
            return ok();
        }
        if (p == "/__admin/requests" && m == "GET") {
            Json list = Json::array();
            for (const auto& r : server.requests()) list.push_back(request_json(r));
            return Reply::json(dump(list));
        }
        if (p == "/__admin/requests" && m == "DELETE") {
            server.clear_requests();
            return ok();
        }
        if (p == "/__admin/file" && m == "PUT") {
            const auto path = request.query_param("path");
            if (!path || path->empty())
                return Reply::json(R"({"error":"query parameter path is missing"})", 400);
            server.serve_file(*path, request.body, request.query_param("type").value_or("video/mp4"));
            return ok();
        }
        if (p == "/__admin/file" && m == "POST") {
            const auto j = Json::parse(request.body);
            if (!server.serve_local_file(j.at("path").get<std::string>(), j.at("file").get<std::string>(),
                                         j.value("contentType", std::string("video/mp4")))) {
                return Reply::json(dump(Json{{"error", "cannot read " + j.at("file").get<std::string>()}}),
                                   400);
            }
            return ok();
        }
        if (p == "/__admin/reset" && m == "POST") {
            server.reset();
            return ok();
        }
    } catch (const std::exception& e) {
        return Reply::json(dump(Json{{"error", e.what()}}), 400);
    }
    return std::nullopt;
}

}  // namespace pet_service

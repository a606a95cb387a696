#pragma once

// The stand-in pet service: a small HTTP/1.1 server on loopback that tests start in-process and
// scripts end-to-end runs drive over HTTP.
//
//   pet_service::Server server;                       // 127.0.0.1, a free port, running at once
//   server.route("GET", "/pet-api/baby/babyList", [](const pet_service::Request& r) {
//       return pet_service::Reply::json(R"({"code":0,"data":[]})");
//   });
//   server.script("GET", "/pet-api/baby/babyList", {.status = 500});   // overrides the route
//   ... http::send({.url = server.url("/pet-api/baby/babyList")}) ...
//   server.requests()                                  // every request received, in order
//
// Who answers a request, first match wins:
//   1. /__admin/...            the admin API (below); never recorded. A module may add admin
//                              operations of its own as routes under /__admin/ (not recorded
//                              either); any other /__admin/ path answers the 404 below.
//   2. a scripted reply         script(method, path, reply); method "*" matches any method.
//   3. a route                  route(method, path, handler); method "*" matches any method.
//   4. a served file            serve_file(path, bytes) or serve_local_file(path, file), GET only.
//   5. 404 with a JSON body {"code":404,"msg":"no route"}.
// Paths are compared without the query, byte for byte.
//
// Every member of Reply and Request has a default, so designated initializers may leave any out
// ({.status = 500} compiles under -Wextra).
//
// Modules of the service's API (QR sign-in, pets, ...) live in their own files in src/ and add
// their routes to every server through a registrar:
//
//   namespace { void install(pet_service::Server& server) { server.route(...); } }
//   static pet_service::RouteModule qr_module("qr-login", &install);
//
// Per-server state of a module: server.extension<MyState>() (created on first use, one per type).
//
// Admin API (JSON bodies; every answer is JSON):
//   POST   /__admin/reply      {"method","path","status","body","headers":{name:value},"delayMs",
//                               "trickleBytes","trickleIntervalMs","cutAfter","drop","times",
//                               "redirect","generatedBytes","lengthUnannounced"}
//                                                                  sets a scripted reply
//   DELETE /__admin/reply      {"method","path"}                  removes it
//   POST   /__admin/redirects  {"path","hops","target","status"}   a chain of hops redirects
//   GET    /__admin/requests                                       the recorded requests (each
//                                                                  with its "clientPort")
//   DELETE /__admin/requests                                       forgets them
//   PUT    /__admin/file?path=/clips/a.mp4[&type=video/mp4]  raw body = the file's bytes
//   POST   /__admin/file       {"path","file","contentType"}       serves a local file's bytes
//   POST   /__admin/reset                                          scripts, files and records cleared

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace pet_service {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it reached the server.
struct Request {
    std::string method{};
    std::string target{};  // as sent: path and query
    std::string path{};    // the target without the query
    std::string query{};   // after "?", still encoded
    Headers headers{};     // in the order received
    std::string body{};
    std::uint16_t client_port = 0;  // the client's end of the connection that carried it

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // The first query parameter of that name, form-decoded ("+" as space, %XX).
    std::optional<std::string> query_param(std::string_view name) const;
};

// What to answer. The defaults give 200 with an empty body at once.
struct Reply {
    int status = 200;
    std::string body{};
    Headers headers{};                              // Content-Length is added by the server
    std::chrono::milliseconds delay{0};             // before the reply head is written
    std::size_t trickle_bytes = 0;                  // >0: the body goes out in pieces of this size ...
    std::chrono::milliseconds trickle_interval{0};  // ... with this pause before each piece
    std::optional<std::size_t> cut_after{};         // the connection closes after this many body bytes
    bool drop = false;                              // close the connection without any reply
    // >0: the body is this many generated bytes ('v'), written as they go rather than held, so
    // that a reply can be far larger than what the stand-in keeps in memory.
    std::uint64_t generated_bytes = 0;
    bool length_unannounced = false;  // no Content-Length: the body ends when the connection closes

    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, int status = 200);
    static Reply redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const Request&)>;
// For answers that wait on something (a long poll): runs on the server's own threads.
using AsyncHandler = std::function<boost::asio::awaitable<Reply>(Request)>;

class Server;

// Adds a module's routes to every server created after the program starts.
struct RouteModule {
    RouteModule(std::string name, void (*install)(Server&));
};

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port, see Server::port()
    std::size_t threads = 2;
    bool install_modules = true;  // the RouteModules' routes
};

class Server {
  public:
    explicit Server(Options options = {});
    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;                  // "http://127.0.0.1:<port>"
    std::string url(std::string_view path) const;  // base_url() + path
    // The server's own threads, for modules' timers; a timer still pending one second into stop()
    // is dropped (keep it in an extension, so that it goes with the server).
    boost::asio::io_context& context();
    void stop();  // closes every connection and joins the threads

    // Route table: one handler per method and path; a later call replaces the earlier.
    void route(std::string method, std::string path, Handler handler);
    void route_async(std::string method, std::string path, AsyncHandler handler);

    // Scripted replies take precedence over routes. times: how many requests it answers (then it
    // is removed); none answers every request.
    void script(std::string method, std::string path, Reply reply, std::optional<int> times = std::nullopt);
    void clear_script(const std::string& method, const std::string& path);
    // path redirects to path/hop1, ..., the last hop to target: `hops` redirects in a row.
    void redirect_chain(const std::string& path, int hops, const std::string& target, int status = 302);

    // Clip files.
    void serve_file(std::string path, std::string bytes, std::string content_type = "video/mp4");
    bool serve_local_file(std::string path, const std::string& file, std::string content_type = "video/mp4");
    void remove_file(const std::string& path);

    // Recording.
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(std::string_view path) const;
    std::size_t request_count() const;
    void clear_requests();
    // Connections open right now (a client that went away is noticed at the next write).
    std::size_t open_connections() const;
    // Blocks until at least n requests arrived or the limit passed (real time).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    void reset();  // scripts, files and records cleared; routes stay

    // One value of type T per server, created on first use (module state).
    template <class T>
    T& extension() {
        std::lock_guard lock(extensions_mutex_);
        auto& slot = extensions_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::mutex extensions_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> extensions_;
};

}  // namespace pet_service

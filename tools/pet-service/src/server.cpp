// The server's whole network side lives in this one file so that Beast is compiled once.

#include "pet_service/server.hpp"

#include "admin_routes.hpp"

// GCC 12 with the sanitizers reports the coroutine frames' own operator delete as mismatched
// (a false positive of the compiler, not of this code).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "platform/reason_phrases.hpp"

namespace pet_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
// Makes an awaited operation return its error code in a tuple instead of throwing, so a peer that
// disconnects is handled as an ordinary result.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool equal_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters because std::tolower is undefined for negative values, which a
               // plain char above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; form_decode uses the -1 to
// detect malformed escapes.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form encoding: "a%20b+c" gives "a b c", and "%41" gives 4 * 16 + 1 = 65, the letter A. A
// malformed or cut-off escape such as "%zz" or a final "%" is copied as it stands, so decoding
// cannot fail.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The client's own table; a code without a standard phrase still gets a word in its status line.
std::string_view status_text(int status) {
    return velk::http::standard_reason_phrase(status).value_or("Status");
}

using Key = std::pair<std::string, std::string>;  // method, path

struct Scripted {
    Reply reply;
    // Replies left before the script is removed; empty means it stays until cleared or replaced.
    std::optional<int> times;
};

struct File {
    std::string bytes;
    std::string content_type;
};

// The list is a local static, so it is built on first use. RouteModule objects in other
// translation units may be constructed before this file's globals, and a plain global could still
// be uninitialized then.
std::vector<std::pair<std::string, void (*)(Server&)>>& modules() {
    static std::vector<std::pair<std::string, void (*)(Server&)>> value;
    return value;
}

// Wraps a plain handler as a coroutine. Both parameters are taken by value so that they live in
// the coroutine frame; references could dangle, since the body starts only when it is awaited.
asio::awaitable<Reply> run_sync(Handler handler, Request request) {
    co_return handler(request);
}

}  // namespace

// Compact output in which invalid UTF-8 is replaced, so text taken from a request or an exception
// cannot make it throw.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Request / Reply ---------------------------------------------------------------------------

std::optional<std::string> Request::header(std::string_view name) const {
    // Names match without regard to case, and the first of several equal headers wins.
    for (const auto& [n, v] : headers) {
        if (equal_ci(n, name)) return v;
    }
    return std::nullopt;
}

// Walks the query pair by pair and decodes the key before comparing. For "a=1&b=x+y&a=2", "a"
// gives "1" and "b" gives "x y". A key without "=" gives an empty string, while an absent key
// gives nullopt.
std::optional<std::string> Request::query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        const auto key = form_decode(pair.substr(0, eq));
        if (key != name) continue;
        return eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

Reply Reply::json(std::string body, int status) {
    return Reply{
        .status = status, .body = std::move(body), .headers = {{"Content-Type", "application/json"}}};
}

Reply Reply::text(std::string body, int status) {
    return Reply{.status = status,
                 .body = std::move(body),
                 .headers = {{"Content-Type", "text/plain; charset=utf-8"}}};
}

Reply Reply::redirect(std::string location, int status) {
    return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
}

// Only notes the installer; it runs later, in the constructor of each Server whose options ask for
// modules.
RouteModule::RouteModule(std::string name, void (*install)(Server&)) {
    modules().emplace_back(std::move(name), install);
}

// ---- State -------------------------------------------------------------------------------------

struct Server::State {
    Options options;
    // First member: destroyed last, after everything that refers to its services.
    asio::io_context io;
    // Keeps io.run() from returning while no work is pending; stop() resets it so that the threads
    // can finish.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    tcp::acceptor acceptor{io};
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    // Set once under the mutex. accept_loop checks it under the same lock before it registers a
    // connection.
    bool stopped = false;

    // Guards the routes, scripts, files, recorded requests and session map, which the io threads
    // and callers of Server share.
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<Key, AsyncHandler> routes;
    std::map<Key, Scripted> scripts;
    std::map<std::string, File> files;
    std::vector<Request> recorded;
    // Open connections: stop() cancels each one on its own strand, so that every coroutine ends
    // before the io_context goes (destroying parked coroutines that own sockets is not safe).
    struct Live {
        explicit Live(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
        asio::strand<asio::io_context::executor_type> strand;
        asio::cancellation_signal signal;
        tcp::socket* socket = nullptr;  // set and read on the strand only
    };
    std::map<std::uint64_t, std::shared_ptr<Live>> sessions;
    // Signalled both when a session unregisters and when a thread leaves io.run(), so stop() uses
    // it for its two waits.
    mutable std::condition_variable sessions_ended;
    std::uint64_t next_session = 0;
    std::size_t running_threads = 0;  // threads still inside io.run()
    asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(io);

    void record(const Request& request) {
        {
            std::lock_guard lock(mutex);
            recorded.push_back(request);
        }
        // Notified after the lock is released, so a woken waiter does not at once block on the
        // mutex.
        arrived.notify_all();
    }

    // The scripted reply, route or file that answers the request, chosen under the lock.
    std::variant<Reply, AsyncHandler> choose(const Request& request) {
        std::lock_guard lock(mutex);
        // Scripts come before routes and routes before files. Within scripts and routes the exact
        // method is tried before "*", so a "*" script still overrides an exact route. Paths must
        // match in full, without the query.
        for (const auto& method : {request.method, std::string("*")}) {
            auto it = scripts.find({method, request.path});
            if (it == scripts.end()) continue;
            // Copied before the erase below, which would destroy the stored reply.
            Reply reply = it->second.reply;
            // With times = 2 the first request leaves 1 and the second reaches 0 and removes the
            // script, so the third falls through to routes and files. An empty times is never
            // counted down.
            if (it->second.times && --*it->second.times <= 0) scripts.erase(it);
            return reply;
        }
        for (const auto& method : {request.method, std::string("*")}) {
            auto it = routes.find({method, request.path});
            // Returns a copy of the handler, so the caller can run it after the lock is gone.
            if (it != routes.end()) return it->second;
        }
        if (request.method == "GET" || request.method == "HEAD") {
            auto it = files.find(request.path);
            if (it != files.end()) {
                return Reply{.body = it->second.bytes,
                             .headers = {{"Content-Type", it->second.content_type}}};
            }
        }
        return Reply::json(R"({"code":404,"msg":"no route"})", 404);
    }
};

namespace {

Request to_request(const beast::http::request<beast::http::string_body>& message) {
    Request r;
    r.method = std::string(message.method_string());
    r.target = std::string(message.target());
    const auto q = r.target.find('?');
    // Without a "?" the position is npos and substr takes the whole target, leaving query empty.
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : message) r.headers.emplace_back(field.name_string(), field.value());
    r.body = message.body();
    return r;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    // A zero or negative duration returns at once without creating a timer.
    if (duration <= std::chrono::milliseconds::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    // The wait's result is ignored: a cancelled timer simply ends the pause early.
    co_await timer.async_wait(tuple_awaitable);
}

// Writes the reply; false when the connection must close afterwards.
asio::awaitable<bool> write_reply(tcp::socket& socket, const Reply& reply, bool head_only, bool keep_alive) {
    // HTTP allows no body with these statuses, so neither body nor computed length is sent for
    // them.
    const bool no_body =
        (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(status_text(reply.status)) + "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        // A length set by the reply itself is kept, and no second one is added.
        if (equal_ci(name, "Content-Length")) has_length = true;
        head += name + ": " + value + "\r\n";
    }
    // The full length is announced even for HEAD or a cut reply. A 10-byte body with cut_after = 4
    // announces 10, sends 4 and then closes, so the client sees a truncated transfer.
    const std::uint64_t length = reply.generated_bytes > 0 ? reply.generated_bytes : reply.body.size();
    if (!no_body && !has_length && !reply.length_unannounced)
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    // After a cut or unannounced body, the client can find the end only by the connection closing,
    // so keep-alive is overruled.
    const bool close = !keep_alive || reply.cut_after.has_value() || reply.length_unannounced;
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (reply.generated_bytes > 0 && !no_body && !head_only) {
        auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(head), tuple_awaitable);
        if (hec) co_return false;
        // One shared block is sent repeatedly, so a huge reply needs no matching memory. For
        // 150000 bytes the writes are 65536, 65536 and 18928.
        static const std::string piece(64 * 1024, 'v');
        for (std::uint64_t left = reply.generated_bytes; left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
            auto [wec, wn] =
                co_await asio::async_write(socket, asio::buffer(piece.data(), n), tuple_awaitable);
            if (wec) co_return false;
            left -= n;
        }
        co_return !close;
    }
    std::string_view body = reply.body;
    // HEAD keeps the headers, including the length, but drops the body.
    if (no_body || head_only) body = {};
    if (reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
    if (reply.trickle_bytes == 0) {
        // Head and body in one write: a second small write would wait for the peer's delayed ACK.
        head.append(body);
        body = {};
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), tuple_awaitable);
    if (ec) co_return false;
    // Only a trickled reply still has a body here. With 10 bytes and trickle_bytes = 4 it goes out
    // as 4, 4 and 2, with a pause before each piece. The lower bound of 1 keeps the step from
    // being zero.
    const std::size_t piece =
        reply.trickle_bytes > 0 ? reply.trickle_bytes : std::max<std::size_t>(body.size(), 1);
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (reply.trickle_bytes > 0) co_await pause(reply.trickle_interval);
        auto chunk = body.substr(at, piece);
        auto [wec, wn] =
            co_await asio::async_write(socket, asio::buffer(chunk.data(), chunk.size()), tuple_awaitable);
        if (wec) co_return false;
    }
    co_return !close;
}

// Serves one connection until the peer leaves, a reply requires closing or stop() cancels it. It
// runs on live's strand, and holding live by shared_ptr keeps the cancellation signal alive as
// long as the coroutine.
asio::awaitable<void> session(Server::State& s, Server& server, tcp::socket socket, std::uint64_t id,
                              std::shared_ptr<Server::State::Live> live) {
    live->socket = &socket;
    boost::system::error_code ignored_option;
    // Sends small writes at once, which keeps trickled pieces from being merged while they wait
    // for acknowledgements.
    socket.set_option(tcp::no_delay(true), ignored_option);
    // Its destructor runs on every way out, including an exception, so the map entry cannot
    // outlast the coroutine and stop() is told when the last one ends.
    struct Unregister {
        Server::State& s;
        std::uint64_t id;
        Server::State::Live* live;
        ~Unregister() {
            {
                std::lock_guard lock(s.mutex);
                s.sessions.erase(id);
            }
            s.sessions_ended.notify_all();
            live->socket = nullptr;
        }
    } unregister{s, id, live.get()};

    // The peer may already be gone; the error overload then yields port 0 instead of throwing.
    boost::system::error_code no_peer;
    const auto peer = socket.remote_endpoint(no_peer);
    const std::uint16_t client_port = no_peer ? 0 : peer.port();

    // Declared outside the loop because a read may take in the start of the next request, which
    // has to be kept for the next round. The parser, in contrast, handles a single message and is
    // made anew.
    beast::flat_buffer buffer;
    for (;;) {
        beast::http::request_parser<beast::http::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(512 * 1024 * 1024);
        // The header is read separately so that an Expect header can be answered before the body.
        // Such a client may hold its body back until it sees the 100 response, and reading the
        // whole message first would leave both sides waiting.
        auto [hec, hn] = co_await beast::http::async_read_header(socket, buffer, parser, tuple_awaitable);
        if (hec) co_return;
        if (const auto expect = parser.get()[beast::http::field::expect]; equal_ci(expect, "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [cec, cn] =
                co_await asio::async_write(socket, asio::buffer(go_on.data(), go_on.size()), tuple_awaitable);
            if (cec) co_return;
        }
        auto [ec, n] = co_await beast::http::async_read(socket, buffer, parser, tuple_awaitable);
        if (ec) co_return;
        const auto& message = parser.get();
        const bool keep_alive = message.keep_alive();
        Request request = to_request(message);
        request.client_port = client_port;

        Reply reply;
        const bool admin = request.path.starts_with("/__admin/");
        // An admin path that builtin_admin leaves unanswered goes on to choose(), which is how
        // admin routes added through route() are reached.
        std::optional<Reply> built_in = admin ? builtin_admin(request, server) : std::nullopt;
        if (built_in) {
            reply = std::move(*built_in);
        } else {
            // Admin calls stay out of the record so that they do not alter request counts.
            // Recording precedes the reply, so wait_for_requests() can return while the client is
            // still waiting for its answer.
            if (!admin) s.record(request);
            auto chosen = s.choose(request);
            if (auto* direct = std::get_if<Reply>(&chosen)) {
                reply = std::move(*direct);
            } else {
                // The handler is kept in this frame while it runs, so a route replaced meanwhile
                // does not pull it away.
                AsyncHandler handler = std::move(std::get<AsyncHandler>(chosen));
                try {
                    // An exception from a handler becomes a 500 with its message, and the
                    // connection stays usable.
                    reply = co_await handler(request);
                } catch (const std::exception& e) {
                    reply = Reply::json(
                        dump(Json{{"code", 500}, {"msg", std::string("handler failed: ") + e.what()}}), 500);
                }
            }
        }

        co_await pause(reply.delay);
        // Checked after the delay, so a reply can combine both: wait, then close without sending a
        // byte.
        if (reply.drop) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            co_return;
        }
        // Closing only the send side first marks the end of the reply; the socket itself closes
        // when the coroutine ends.
        if (!co_await write_reply(socket, reply, request.method == "HEAD", keep_alive)) {
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(Server::State& s, Server& server) {
    for (;;) {
        // The strand must exist before the accept, because the new socket is bound to it and all
        // its operations then run there.
        auto live = std::make_shared<Server::State::Live>(asio::make_strand(s.io));
        auto [ec, socket] = co_await s.acceptor.async_accept(live->strand, tuple_awaitable);
        if (ec) {
            // A closed acceptor means stop() was called; any other accept error is skipped and the
            // loop goes on.
            if (!s.acceptor.is_open()) co_return;
            continue;
        }
        std::uint64_t id = 0;
        {
            std::lock_guard lock(s.mutex);
            // Checking and registering under one lock leaves no gap: stop() either finds the
            // connection in the map or has set the flag before it gets there.
            if (s.stopped) co_return;
            id = s.next_session++;
            s.sessions.emplace(id, live);
        }
        // The slot ties the coroutine to live->signal, so emitting that signal in stop()
        // interrupts whatever the session is awaiting.
        asio::co_spawn(live->strand, session(s, server, std::move(socket), id, live),
                       asio::bind_cancellation_slot(live->signal.slot(), asio::detached));
    }
}

}  // namespace

// ---- Server ------------------------------------------------------------------------------------

Server::Server(Options options) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.options = std::move(options);
    const tcp::endpoint endpoint(asio::ip::make_address(s.options.address), s.options.port);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    // Read back from the socket because port 0 in the options lets the system pick a free one.
    s.port = s.acceptor.local_endpoint().port();

    if (s.options.install_modules) {
        // Modules install their routes before the threads start, so no request can arrive ahead of
        // them.
        for (const auto& [name, install] : modules()) install(*this);
    }

    asio::co_spawn(s.accept_strand, accept_loop(s, *this), asio::detached);
    const auto n = std::max<std::size_t>(1, s.options.threads);
    // Set to the full count before the first thread starts, since each thread decrements it on
    // leaving.
    s.running_threads = n;
    for (std::size_t i = 0; i < n; ++i) {
        s.threads.emplace_back([&s] {
            s.io.run();
            {
                std::lock_guard lock(s.mutex);
                --s.running_threads;
            }
            s.sessions_ended.notify_all();
        });
    }
}

Server::~Server() {
    stop();
}

// Shuts down in order: close the acceptor, cancel the sessions, release the work guard, join the
// threads. Later calls return at once. Call it from outside the server's own threads, because it
// joins them.
void Server::stop() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped) return;
        s.stopped = true;
    }
    // Posted to the strand that accept_loop runs on, so the acceptor is not closed while the loop
    // is using it.
    asio::post(s.accept_strand, [&s] {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
    });
    {
        std::unique_lock lock(s.mutex);
        for (auto& [id, live] : s.sessions) {
            asio::post(live->strand, [&s, id = id, live = live] {
                // Only while the connection's coroutine still runs; it unregisters on this strand.
                std::unique_lock inner(s.mutex);
                if (!s.sessions.contains(id)) return;
                // Must come before the emit: a session that ends takes the same mutex in
                // Unregister.
                inner.unlock();
                live->signal.emit(asio::cancellation_type::terminal);
                boost::system::error_code ignored;
                if (live->socket) live->socket->close(ignored);
            });
        }
        // A module's handler that ignores cancellation gets a few seconds, then the threads are
        // stopped regardless.
        if (!s.sessions_ended.wait_for(lock, std::chrono::seconds(3), [&] { return s.sessions.empty(); })) {
            lock.unlock();
            s.io.stop();
        }
    }
    // Once the guard is gone, io.run() returns as soon as no work is left.
    s.guard.reset();
    {
        // Work of a module's own (a timer on context()) would keep the threads running: it is
        // dropped after a short grace.
        std::unique_lock lock(s.mutex);
        if (!s.sessions_ended.wait_for(lock, std::chrono::seconds(1),
                                       [&] { return s.running_threads == 0; })) {
            lock.unlock();
            s.io.stop();
        }
    }
    for (auto& t : s.threads) t.join();
    s.threads.clear();
}

std::uint16_t Server::port() const {
    // Needs no lock, as the value is fixed in the constructor before the threads start.
    return state_->port;
}

std::string Server::base_url() const {
    return "http://" + state_->options.address + ":" + std::to_string(port());
}

std::string Server::url(std::string_view path) const {
    return base_url() + std::string(path);
}

boost::asio::io_context& Server::context() {
    return state_->io;
}

// Adapts a plain handler to the asynchronous form, so the session awaits just one kind. The
// handler runs on an io thread and occupies it until it returns.
void Server::route(std::string method, std::string path, Handler handler) {
    AsyncHandler wrapped = [handler = std::move(handler)](Request request) {
        // Each call copies the handler into the coroutine frame, so it does not depend on this
        // lambda staying alive.
        return run_sync(handler, std::move(request));
    };
    route_async(std::move(method), std::move(path), std::move(wrapped));
}

void Server::route_async(std::string method, std::string path, AsyncHandler handler) {
    std::lock_guard lock(state_->mutex);
    // Assignment replaces an earlier route for the same method and path; a request already being
    // handled keeps its own copy.
    state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::script(std::string method, std::string path, Reply reply, std::optional<int> times) {
    std::lock_guard lock(state_->mutex);
    // Scripting the same key again replaces both the reply and its remaining count.
    state_->scripts[{std::move(method), std::move(path)}] = Scripted{std::move(reply), times};
}

void Server::clear_script(const std::string& method, const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->scripts.erase({method, path});
}

// Scripts one redirect per hop for any method. With path "/a" and hops = 3 the chain is /a,
// /a/hop1, /a/hop2, then target. Zero hops script nothing.
void Server::redirect_chain(const std::string& path, int hops, const std::string& target, int status) {
    auto hop = [&](int i) { return i == 0 ? path : path + "/hop" + std::to_string(i); };
    for (int i = 0; i < hops; ++i) {
        script("*", hop(i), Reply::redirect(i + 1 == hops ? target : hop(i + 1), status));
    }
}

void Server::serve_file(std::string path, std::string bytes, std::string content_type) {
    std::lock_guard lock(state_->mutex);
    state_->files[std::move(path)] = File{std::move(bytes), std::move(content_type)};
}

// Reads the file once, at the time of the call, so later changes on disk are not served. Returns
// false, and leaves any earlier entry for the path in place, if opening or reading fails.
bool Server::serve_local_file(std::string path, const std::string& file, std::string content_type) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    serve_file(std::move(path), std::move(bytes), std::move(content_type));
    return true;
}

void Server::remove_file(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->files.erase(path);
}

// Returns a copy, which stays valid while new requests are recorded.
std::vector<Request> Server::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

std::vector<Request> Server::requests_to(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Request> out;
    for (const auto& r : state_->recorded) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::size_t Server::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded.size();
}

std::size_t Server::open_connections() const {
    std::lock_guard lock(state_->mutex);
    // Counts idle keep-alive connections too, from their acceptance until their coroutine ends.
    return state_->sessions.size();
}

void Server::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->recorded.clear();
}

bool Server::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // Counts what has been recorded since the last clear, so earlier requests can satisfy it at
    // once. Returns false if the limit passes first.
    return state_->arrived.wait_for(lock, limit, [&] { return state_->recorded.size() >= n; });
}

// Clears scripts, files and recorded requests. Routes stay, since modules install them only at
// construction, and open connections continue.
void Server::reset() {
    std::lock_guard lock(state_->mutex);
    state_->scripts.clear();
    state_->files.clear();
    state_->recorded.clear();
}

}  // namespace pet_service

// The stand-in push service. One io_context on one thread: every connection's state is touched
// only there, and the control calls post onto it.

#include "pet_service/push.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

namespace pet_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Accepts WebSocket upgrades, records what each client sends and lets a test push frames, refuse
// upgrades, pause reading or cut the line. A connection runs as two coroutines: serve() reads the
// upgrade request and then the frames, while write_loop() drains the outbox that the send calls
// fill. Connections, the holding flag and the gate belong to the io thread; the recorded sessions
// and the refusal and ping settings are guarded by the mutex. Waiting calls sleep on a condition
// variable that is signalled after each recorded change.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One queued frame for write_loop(). The code is read for Close alone, and Close in turn ignores
// data.
struct Outgoing {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data{};
    std::optional<std::uint16_t> code{};
};

using Outbox = asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

}  // namespace

struct PushServer::State {
    struct Connection {
        Connection(tcp::socket socket, asio::any_io_executor executor)
            : ws(std::move(socket)), outbox(executor, 256) {}
        websocket::stream<beast::tcp_stream> ws;
        Outbox outbox;
        std::size_t session = 0;  // index into sessions, or npos after a reset
        // Past the WebSocket layer: send_invalid_text() and flood_pings().
        enum class Raw { No, InvalidText, Pings };
        Raw raw = Raw::No;
    };

    // Declared before the acceptor and the gate, which are built on it, so it is also destroyed
    // after them.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Set in the constructor before the thread starts and not written again, so it is read without
    // the mutex.
    std::uint16_t port = 0;

    // Guards the sessions, the refusal settings and answer_pings, which callers' threads and the
    // io thread both touch.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<PushSession> sessions;
    std::optional<int> refuse_status;
    std::optional<int> refuse_times;
    std::string refuse_reason;
    bool holding = false;  // io thread only
    // Used as a signal, not a clock: it is set to a time that does not come, and cancelling it
    // wakes the readers parked in serve().
    asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
    bool answer_pings = false;
    std::vector<std::weak_ptr<Connection>> connections;  // io thread only

    // Changes one recorded session under the mutex and wakes the waiters. An index past the end,
    // as connections have after reset(), drops the update but still notifies.
    template <class F>
    void record(std::size_t session, F&& update) {
        {
            std::lock_guard lock(mutex);
            if (session < sessions.size()) update(sessions[session]);
        }
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            // stop() closes the acceptor, which fails the pending accept and ends the loop here.
            if (error) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_error, read] = co_await http::async_read(stream, buffer, request, use_tuple);
        if (read_error) co_return;

        PushSession session;
        session.target = std::string(request.target());
        for (const auto& field : request) session.headers.emplace_back(field.name_string(), field.value());
        std::optional<int> refuse;
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex);
            if (refuse_status && (!refuse_times || *refuse_times > 0)) {
                refuse = refuse_status;
                if (refuse_times && --*refuse_times == 0) refuse_status.reset();
            }
            session.refused_status = refuse.value_or(0);
            session.accepted = !refuse && websocket::is_upgrade(request);
            index = sessions.size();
            sessions.push_back(session);
        }
        changed.notify_all();

        if (!session.accepted) {
            http::response<http::string_body> response{static_cast<http::status>(refuse.value_or(400)), 11};
            {
                std::lock_guard lock(mutex);
                if (!refuse_reason.empty()) response.reason(refuse_reason);
            }
            response.set(http::field::content_type, "application/json");
            response.body() =
                R"({"code":)" + std::to_string(refuse.value_or(400)) + R"(,"msg":"upgrade refused"})";
            response.keep_alive(false);
            response.prepare_payload();
            (void)co_await http::async_write(stream, response, use_tuple);
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }

        auto connection = std::make_shared<Connection>(stream.release_socket(), io.get_executor());
        connection->session = index;
        auto& ws = connection->ws;
        ws.control_callback(
            [this, connection = connection.get()](websocket::frame_type kind, beast::string_view payload) {
                PushFrame frame;
                frame.data = std::string(payload);
                if (kind == websocket::frame_type::ping) {
                    frame.kind = PushFrame::Kind::Ping;
                } else if (kind == websocket::frame_type::pong) {
                    frame.kind = PushFrame::Kind::Pong;
                } else {
                    frame.kind = PushFrame::Kind::Close;
                    const auto code = connection->ws.reason().code;
                    if (code != websocket::close_code::none)
                        frame.close_code = static_cast<std::uint16_t>(code);
                    frame.data.assign(connection->ws.reason().reason.data(),
                                      connection->ws.reason().reason.size());
                }
                record(connection->session, [&](PushSession& s) { s.received.push_back(std::move(frame)); });
            });
        auto [accept_error] = co_await ws.async_accept(request, use_tuple);
        if (accept_error) {
            record(index, [](PushSession& s) { s.open = false; });
            co_return;
        }
        connections.push_back(connection);
        record(index, [](PushSession& s) { s.open = true; });  // from now on the send_* calls reach it
        asio::co_spawn(io, write_loop(connection), asio::detached);

        for (;;) {
            while (holding) (void)co_await gate.async_wait(use_tuple);
            beast::flat_buffer frame_buffer;
            auto [frame_error, size] = co_await ws.async_read(frame_buffer, use_tuple);
            if (frame_error && connection->raw == Connection::Raw::InvalidText) co_await read_on(*connection);
            if (frame_error && connection->raw == Connection::Raw::Pings) co_await flood(*connection);
            if (frame_error) break;
            PushFrame frame;
            frame.kind = ws.got_text() ? PushFrame::Kind::Text : PushFrame::Kind::Binary;
            frame.data = beast::buffers_to_string(frame_buffer.data());
            bool answer = false;
            {
                std::lock_guard lock(mutex);
                answer =
                    answer_pings && frame.kind == PushFrame::Kind::Text && frame.data == R"({"type":"ping"})";
            }
            record(connection->session, [&](PushSession& s) { s.received.push_back(std::move(frame)); });
            if (answer)
                connection->outbox.try_send(boost::system::error_code{},
                                            Outgoing{Outgoing::Kind::Text, R"({"type":"pong"})"});
        }
        record(connection->session, [](PushSession& s) { s.open = false; });
        connection->outbox.close();
        beast::get_lowest_layer(ws).close();
    }

    // The invalid frame of send_invalid_text(), written past the WebSocket layer (which would not
    // write a broken frame's close answer away), and then the client's bytes read and dropped
    // until it ends the connection: whatever it sends, a close frame included, goes unanswered.
    asio::awaitable<void> read_on(Connection& connection) {
        connection.outbox.close();
        auto& socket = beast::get_lowest_layer(connection.ws).socket();
        const std::string frame = raw_text_frame(invalid_utf8_text);
        auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(frame), use_tuple);
        if (write_error) co_return;
        for (std::array<char, 4096> bytes{};;) {
            auto [read_error, read] = co_await socket.async_read_some(asio::buffer(bytes), use_tuple);
            if (read_error) co_return;
        }
    }

    // Ping frames, unmasked with a payload of 125 bytes, 64 to a write, as long as they get out;
    // the first write that waits a second marks the session. Nothing of the client is read.
    asio::awaitable<void> flood(Connection& connection) {
        connection.outbox.close();
        auto& socket = beast::get_lowest_layer(connection.ws).socket();
        std::string batch;
        for (int n = 0; n < 64; ++n) {
            batch += "\x89\x7d";
            batch.append(125, 'p');
        }
        auto patience = std::make_shared<asio::steady_timer>(io);
        for (;;) {
            patience->expires_after(std::chrono::seconds(1));
            patience->async_wait(
                [this, session = connection.session, patience](boost::system::error_code error) {
                    if (!error) record(session, [](PushSession& s) { s.writes_stalled = true; });
                });
            auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(batch), use_tuple);
            patience->cancel();
            if (write_error) co_return;  // the client has ended the connection
        }
    }

    // The one writer of a connection.
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> connection) {
        auto& ws = connection->ws;
        for (;;) {
            // Frames leave in the order they were queued. A WebSocket stream allows one message
            // write at a time, and taking the next frame after the previous write has finished
            // keeps to that.
            auto [error, out] = co_await connection->outbox.async_receive(use_tuple);
            if (error) co_return;
            boost::system::error_code write_error;
            switch (out.kind) {
                case Outgoing::Kind::Text:
                case Outgoing::Kind::Binary: {
                    // Sets the opcode for the message that follows; it has to be set before each
                    // write because text and binary frames share this path.
                    ws.text(out.kind == Outgoing::Kind::Text);
                    auto [e, n] = co_await ws.async_write(asio::buffer(out.data), use_tuple);
                    write_error = e;
                    break;
                }
                case Outgoing::Kind::Ping: {
                    auto [e] = co_await ws.async_ping(websocket::ping_data(out.data.c_str()), use_tuple);
                    write_error = e;
                    break;
                }
                case Outgoing::Kind::Pong: {
                    auto [e] = co_await ws.async_pong(websocket::ping_data(out.data.c_str()), use_tuple);
                    write_error = e;
                    break;
                }
                case Outgoing::Kind::Close: {
                    websocket::close_reason reason;
                    // Without a code the reason keeps its default, and the close frame goes out
                    // with an empty payload.
                    if (out.code) reason.code = *out.code;
                    auto [e] = co_await ws.async_close(reason, use_tuple);
                    write_error = e;
                    break;
                }
            }
            if (write_error) co_return;
        }
    }

    // Runs fn on the io thread with the newest open connection; false when there is none.
    bool with_newest(std::function<void(Connection&)> fn) {
        {
            // A client may see its handshake done a moment before this side has registered it.
            std::unique_lock lock(mutex);
            // Waits until some session is marked open, up to five seconds. A timeout is not an
            // error yet: the search below then decides, and answers false if it finds nothing.
            changed.wait_for(lock, std::chrono::seconds(5), [&] {
                for (const auto& s : sessions) {
                    if (s.open) return true;
                }
                return false;
            });
        }
        // The caller blocks on this result while the io thread does the work, so this must not be
        // called from the io thread itself.
        std::promise<bool> done;
        auto result = done.get_future();
        asio::post(io, [this, &done, fn = std::move(fn)] {
            // Searches from the back, since connections are appended as their handshakes complete.
            // Expired entries and closed streams are skipped, so after the newest one goes away
            // the one before it is used.
            for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
                if (auto connection = it->lock(); connection && connection->ws.is_open()) {
                    fn(*connection);
                    done.set_value(true);
                    return;
                }
            }
            done.set_value(false);
        });
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
        return result.get();
    }

    // Ends the newest connection's pending WebSocket read; serve() then goes on past that layer.
    bool go_raw(Connection::Raw raw) {
        return with_newest([raw](Connection& connection) {
            connection.raw = raw;
            beast::get_lowest_layer(connection.ws).socket().cancel();
        });
    }

    // True means an open connection was found and the frame was offered to its outbox; the write
    // itself happens later in write_loop().
    bool queue(Outgoing out) {
        return with_newest([out = std::move(out)](Connection& connection) mutable {
            connection.outbox.try_send(boost::system::error_code{}, std::move(out));
        });
    }
};

// Adds each comparison as 0 or 1. With received texts "a", "b", "a", counting Text "a" gives 2;
// the data must match in full.
std::size_t PushSession::count(PushFrame::Kind kind, std::string_view data) const {
    std::size_t n = 0;
    for (const auto& frame : received) n += frame.kind == kind && frame.data == data;
    return n;
}

std::size_t PushSession::count(PushFrame::Kind kind) const {
    std::size_t n = 0;
    for (const auto& frame : received) n += frame.kind == kind;
    return n;
}

// Binds and listens before returning, so a client may connect at once; a failure to bind throws.
// Port 0 lets the system choose, and the real number is read back from the socket. The accept loop
// is spawned before the thread starts, because run() returns immediately when there is no work.
PushServer::PushServer(PushOptions options) : state_(std::make_shared<State>()) {
    tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    // The thread holds its own reference to the state, which therefore lives at least as long as
    // run().
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

PushServer::~PushServer() {
    stop();
}

std::uint16_t PushServer::port() const {
    return state_->port;
}

std::string PushServer::base_url() const {
    return "ws://127.0.0.1:" + std::to_string(state_->port);
}

// Closes the acceptor and the connections on the io thread, where they belong, then stops the
// context and joins. A second call finds the thread no longer joinable and returns, so an explicit
// stop() before the destructor is fine.
void PushServer::stop() {
    if (!state_->thread.joinable()) return;
    std::promise<void> closed;
    asio::post(state_->io, [state = state_, &closed] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        for (auto& weak : state->connections) {
            if (auto connection = weak.lock()) {
                beast::get_lowest_layer(connection->ws).close();
                connection->outbox.close();
            }
        }
        state->connections.clear();
        closed.set_value();
    });
    // Coroutines still waiting (a half-read upgrade request) are destroyed with the io_context.
    closed.get_future().wait_for(std::chrono::seconds(5));
    // Needed besides the closing above: a coroutine parked at the gate counts as work and would
    // keep run() from returning.
    state_->io.stop();
    state_->thread.join();
}

// Without times the refusal lasts until accept_upgrades() or reset(). A new call replaces the
// status, count and reason of the previous one. Connections that are already open are not
// affected.
void PushServer::refuse_upgrades(int status, std::optional<int> times, std::string reason) {
    std::lock_guard lock(state_->mutex);
    state_->refuse_reason = std::move(reason);
    state_->refuse_status = status;
    state_->refuse_times = times;
}

void PushServer::accept_upgrades() {
    std::lock_guard lock(state_->mutex);
    state_->refuse_status.reset();
    state_->refuse_times.reset();
}

void PushServer::set_answer_pings(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->answer_pings = on;
}

bool PushServer::send_text(std::string text) {
    return state_->queue({Outgoing::Kind::Text, std::move(text)});
}
bool PushServer::send_binary(std::string bytes) {
    return state_->queue({Outgoing::Kind::Binary, std::move(bytes)});
}
bool PushServer::send_ping(std::string payload) {
    return state_->queue({Outgoing::Kind::Ping, std::move(payload)});
}
bool PushServer::send_pong(std::string payload) {
    return state_->queue({Outgoing::Kind::Pong, std::move(payload)});
}
bool PushServer::send_close(std::optional<std::uint16_t> code) {
    return state_->queue({Outgoing::Kind::Close, {}, code});
}

// Posts the switch to the io thread and waits for it, so a normal return means later reads see the
// new value.
void PushServer::hold_reading(bool on) {
    std::promise<void> done;
    asio::post(state_->io, [state = state_, on, &done] {
        state->holding = on;
        if (on) {
            state->gate.expires_at(asio::steady_timer::time_point::max());
        } else {
            // Wakes the parked readers; each tests holding again and goes on to read.
            state->gate.cancel();
        }
        done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(5));
}

bool PushServer::send_invalid_text() {
    return state_->go_raw(State::Connection::Raw::InvalidText);
}

bool PushServer::flood_pings(std::chrono::milliseconds limit) {
    if (!state_->go_raw(State::Connection::Raw::Pings)) return false;
    return wait_until(
        [](const auto& sessions) { return !sessions.empty() && sessions.back().writes_stalled; }, limit);
}

// Closes the TCP connection without a close frame, so the client sees the line break instead of an
// orderly end. Closing the outbox ends write_loop().
bool PushServer::drop() {
    return state_->with_newest([](State::Connection& connection) {
        beast::get_lowest_layer(connection.ws).close();
        connection.outbox.close();
    });
}

// Returns a copy taken under the mutex, so the caller can inspect it while connections go on
// recording.
std::vector<PushSession> PushServer::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions;
}

std::size_t PushServer::session_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
}

// The condition is tested before the first wait, so events recorded before the call count too. It
// runs with the mutex held and must not call back into methods that lock it, such as sessions().
bool PushServer::wait_until(const std::function<bool(const std::vector<PushSession>&)>& done,
                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return done(state_->sessions); });
}

bool PushServer::wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const {
    return wait_until([n](const auto& sessions) { return sessions.size() >= n; }, limit);
}

// Counts in the newest session alone, so after a reconnect the frames of the earlier connection no
// longer count. A refused attempt is a session too and can be the newest. Without data, frames of
// the kind count whatever they carry.
bool PushServer::wait_for_frames(PushFrame::Kind kind, std::size_t n, std::optional<std::string> data,
                                 std::chrono::milliseconds limit) const {
    return wait_until(
        [&](const std::vector<PushSession>& sessions) {
            if (sessions.empty()) return false;
            const auto& newest = sessions.back();
            return (data ? newest.count(kind, *data) : newest.count(kind)) >= n;
        },
        limit);
}

void PushServer::reset() {
    std::lock_guard lock(state_->mutex);
    state_->sessions.clear();
    state_->refuse_status.reset();
    state_->refuse_times.reset();
    state_->answer_pings = false;
    // Open connections keep running; their later frames are no longer recorded.
    asio::post(state_->io, [state = state_] {
        // The old indices point into the list just cleared; left alone, they would write into new
        // sessions that get the same numbers. The largest size_t is past the end of any list, so
        // record() drops those updates.
        for (auto& weak : state->connections) {
            if (auto connection = weak.lock()) connection->session = static_cast<std::size_t>(-1);
        }
    });
}

}  // namespace pet_service

// One connection attempt over Boost.Beast. The only translation unit of the program with a
// WebSocket client in it (Beast is heavy to compile).

#include "ws/connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

#include "main/action_log.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "ws/channel_state.hpp"
#include "ws/texts.hpp"

namespace velk::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct SocketUrl {
    bool tls = false;
    std::string host;
    std::string port;
    std::string host_header;  // host, with ":port" when the port is not the scheme's default
    std::string target;       // path and query
};

// Splits "ws://host[:port]/target" or "wss://…". The failure text never repeats the URL: it holds the token.
Result<SocketUrl> split_url(std::string_view url) {
    SocketUrl out;
    if (url.starts_with("wss://")) {
        out.tls = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        return fail(std::string(scheme_unsupported_text));
    }
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    const std::string default_port = out.tls ? "443" : "80";
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {  // [v6]:port
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(std::string(invalid_host_text));
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return fail(std::string(empty_host_text));
    out.host = std::string(host);
    out.port = port.empty() ? default_port : std::string(port);
    out.host_header = std::string(authority);
    if (!port.empty() && port == default_port)
        out.host_header = std::string(authority.substr(0, authority.size() - port.size() - 1));
    return out;
}

// ---- Name lookup -------------------------------------------------------------------------------

void system_lookup(const std::string& host, const std::string& port,
                   std::function<void(Result<Endpoints>)> done) {
    auto resolver = std::make_shared<tcp::resolver>(runtime::io());
    resolver->async_resolve(host, port,
                            [resolver, done = std::move(done)](boost::system::error_code error,
                                                               const tcp::resolver::results_type& results) {
                                if (error) return done(fail(std::string(io_failed) + error.message()));
                                Endpoints endpoints;
                                for (const auto& entry : results) endpoints.push_back(entry.endpoint());
                                done(std::move(endpoints));
                            });
}

// The system resolver cannot be cancelled (getaddrinfo runs to its end on a thread of its own),
// so the attempt waits for its answer on a notification it can walk away from: a cancelled
// attempt ends at once and the answer, when it comes, finds nobody.
asio::awaitable<Result<Endpoints>> look_up(const std::string& host, const std::string& port) {
    const NameLookup lookup = process::settings().name_lookup;  // empty: the system resolver
    struct Answer {
        std::mutex mutex;
        std::optional<Result<Endpoints>> value;
        std::shared_ptr<runtime::OneShot> arrived = runtime::OneShot::make();
    };
    auto answer = std::make_shared<Answer>();
    auto done = [answer](Result<Endpoints> result) {
        {
            std::lock_guard lock(answer->mutex);
            if (answer->value) return;
            answer->value = std::move(result);
        }
        answer->arrived->set();
    };
    if (lookup) {
        lookup(host, port, std::move(done));
    } else {
        system_lookup(host, port, std::move(done));
    }
    co_await answer->arrived->wait();  // throws operation_aborted when the attempt is cancelled
    std::lock_guard lock(answer->mutex);
    co_return std::move(*answer->value);
}

// ---- The connection ----------------------------------------------------------------------------

// The stream under the WebSocket layer: the socket (or TLS over it) as it is, but with a teardown
// that waits for nobody. Beast tears the connection down after a close and after it fails the
// connection itself (a text frame that is not UTF-8, a broken frame): its own teardown reads on
// until the service ends the TCP connection (or, over TLS, answers close_notify), with no timer,
// and holds the write lock all the while, so a service that reads on without closing would keep
// the attempt from ever seeing the failure. Here the teardown ends at once; the attempt then
// closes the socket itself.
template <class Inner>
class PromptTeardown {
  public:
    using executor_type = typename Inner::executor_type;

    template <class... Args>
    explicit PromptTeardown(Args&&... args) : inner_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    Inner& next_layer() noexcept { return inner_; }
    const Inner& next_layer() const noexcept { return inner_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return inner_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return inner_.async_write_some(buffers, std::forward<Token>(token));
    }

    // Found by Beast through argument-dependent lookup.
    template <class Handler>
    friend void async_teardown(beast::role_type, PromptTeardown& stream, Handler&& handler) {
        asio::post(stream.get_executor(),
                   asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
    }

  private:
    Inner inner_;
};

struct Incoming {
    enum class Kind { Text, Binary, Ended };
    Kind kind = Kind::Ended;
    std::string text{};
};

// At most this many frames wait for the attempt; the reader pauses beyond it.
constexpr std::size_t inbox_limit = 64;

// Everything one connection owns. The reader coroutine holds it too, so it may finish after the
// attempt has returned (its socket is closed by then and it ends at once). Both run on the
// task's strand, so the queue needs no lock. Frames wait in a queue rather than a channel: a
// receive that loses a race against the timer would drop the frame it had already taken.
template <bool Tls>
struct Link {
    using Stream =
        std::conditional_t<Tls, websocket::stream<PromptTeardown<beast::ssl_stream<beast::tcp_stream>>>,
                           websocket::stream<PromptTeardown<beast::tcp_stream>>>;

    explicit Link(const asio::any_io_executor& executor)
        : arrived(executor, asio::steady_timer::time_point::max()),
          drained(executor, asio::steady_timer::time_point::max()),
          close_deadline(executor) {
        if constexpr (Tls) {
            tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
            if (const auto ca = ::velk::http::trusted_ca_file()) {
                // A file that cannot be read leaves nothing trusted: the handshake then fails.
                boost::system::error_code ignored;
                tls->load_verify_file(ca->string(), ignored);
            } else {
                tls->set_default_verify_paths();
            }
            tls->set_verify_mode(asio::ssl::verify_peer);
            ws.emplace(executor, *tls);
        } else {
            ws.emplace(executor);
        }
    }

    // The attempt is over. A close frame still on its way keeps the socket until it is out or its
    // deadline passes.
    void shut() {
        shut_down = true;
        if (!closing) close_socket();
        drained.cancel();
    }

    void close_socket() { beast::get_lowest_layer(*ws).close(); }

    std::unique_ptr<asio::ssl::context> tls;
    std::optional<Stream> ws;
    std::deque<Incoming> frames;
    // Never expire: cancel() wakes whoever waits (a signal, not a timer).
    asio::steady_timer arrived;  // a frame was queued
    asio::steady_timer drained;  // the attempt took one
    asio::steady_timer close_deadline;
    bool shut_down = false;
    bool closing = false;       // a close frame was sent or is being sent
    bool writing = false;       // a ping is on its way out
    bool write_failed = false;  // a ping could not be sent
    clock::SteadyTime last_receipt{};
};

struct Opened {
    bool ok = false;
    std::string text{};  // the failure's description
    unsigned status{};   // a refused upgrade's HTTP status
};

template <bool Tls>
asio::awaitable<Opened> open(Link<Tls>& link, const SocketUrl& url) {
    auto endpoints = co_await look_up(url.host, url.port);
    if (!endpoints) co_return Opened{false, std::move(endpoints.error())};
    // One address after the other on the plain socket: Beast's range connect of this Boost
    // release reads freed memory when a connection is refused (caught by AddressSanitizer).
    boost::system::error_code connect_error = asio::error::host_not_found;
    auto& socket = beast::get_lowest_layer(*link.ws).socket();
    for (const auto& endpoint : *endpoints) {
        boost::system::error_code ignored;
        if (socket.is_open()) socket.close(ignored);
        std::tie(connect_error) = co_await socket.async_connect(endpoint, use_tuple);
        if (!connect_error) break;
    }
    if (connect_error) co_return Opened{false, std::string(io_failed) + connect_error.message()};
    if constexpr (Tls) {
        auto& tls = link.ws->next_layer().next_layer();
        // Only a name goes in the server name extension, never a literal address (RFC 6066);
        // the certificate is checked against either below.
        boost::system::error_code not_an_address;
        (void)asio::ip::make_address(url.host, not_an_address);
        if (not_an_address && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
            co_return Opened{false, std::string(server_name_failed_text)};
        }
        tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
        auto [tls_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (tls_error) co_return Opened{false, std::string(tls_failed) + tls_error.message()};
    }
    // The standard opening handshake and nothing more: Beast would add a User-Agent.
    link.ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
    websocket::response_type response;
    auto [handshake_error] =
        co_await link.ws->async_handshake(response, url.host_header, url.target, use_tuple);
    if (handshake_error == websocket::error::upgrade_declined) {
        std::string reason(response.reason());
        if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
        co_return Opened{false, line_format(upgrade_refused_pattern, response.result_int(), reason),
                         response.result_int()};
    }
    if (handshake_error) co_return Opened{false, std::string(ws_protocol_failed) + handshake_error.message()};
    co_return Opened{true};
}

template <bool Tls>
asio::awaitable<void> read_frames(std::shared_ptr<Link<Tls>> link) {
    for (;;) {
        // A message that outgrows the buffer fails the read (buffer_overflow) at once: the
        // connection ends as after any read failure, without a close frame and without waiting
        // for the service, which Beast's own message limit would do.
        beast::flat_buffer buffer(message_limit);
        auto [read_error, size] = co_await link->ws->async_read(buffer, use_tuple);
        Incoming item;
        if (!read_error) {
            item.kind = link->ws->got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
            if (item.kind == Incoming::Kind::Text) item.text = beast::buffers_to_string(buffer.data());
        }
        link->frames.push_back(std::move(item));
        link->arrived.cancel();
        if (read_error) co_return;
        while (link->frames.size() >= inbox_limit && !link->shut_down)
            (void)co_await link->drained.async_wait(use_tuple);
        if (link->shut_down) co_return;
    }
}

// Sends a close frame without a status code and gives the connection up at once: nobody waits
// for the service's answer, or even for the frame to get out. The close runs on by itself and
// keeps the link alive until it ends. The receiving side is shut, so the close does not read on
// for the answer either but ends once its frame is out; the socket is closed then, or after
// close_time_limit when the service takes no bytes. While a ping is still on its way the close
// frame can only follow it, and a receiving side shut meanwhile would fail the connection
// before the frame is out: the close then waits for the answer, within the same bound.
template <bool Tls>
void send_close(const std::shared_ptr<Link<Tls>>& link) {
    // Beast is failing the connection itself (its own close is under way): nothing more to send.
    if (!link->ws->is_open()) return;
    link->closing = true;
    // A close that cannot even start (a write of Beast's holds the lock) is not left waiting
    // either: the deadline closes the socket all the same.
    link->close_deadline.expires_after(process::settings().ws_close_limit.value_or(close_time_limit));
    link->close_deadline.async_wait([link](boost::system::error_code) { link->close_socket(); });
    link->ws->async_close(websocket::close_reason{}, [link](boost::system::error_code) {
        link->close_deadline.cancel();
        link->close_socket();
    });
    if (link->writing) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*link->ws).socket().shutdown(tcp::socket::shutdown_receive, ignored);
}

// Starts a ping on its way; the attempt does not wait for it but looks at how it went on each
// round, so a write that cannot get out never keeps it from a newer generation or the silence rule.
template <bool Tls>
void send_ping(const std::shared_ptr<Link<Tls>>& link) {
    link->writing = true;
    link->ws->async_write(asio::buffer(ping_text), [link](boost::system::error_code error, std::size_t) {
        link->writing = false;
        if (error) link->write_failed = true;
        link->arrived.cancel();
    });
}

// Acts on one text frame from the service: a kick ends the attempt (its close frame sent), a
// clip push becomes an action-log line and `pet-ws-video`, anything else is logged or ignored.
// Returns the attempt's outcome when the frame ends it.
template <bool Tls>
std::optional<WsConnectionOutcome> handle_text(platform::App& app, std::string_view text, std::int64_t pet_id,
                                               std::uint64_t generation,
                                               const std::shared_ptr<Link<Tls>>& link) {
    auto decision = read_push(text, pet_id);
    switch (decision.kind) {
        case PushDecision::Kind::Ignore:
            break;
        case PushDecision::Kind::Unparsable:
            ws_log(unparsable_push_line);
            break;
        case PushDecision::Kind::Kick:
            ws_log(line_format(kicked_line, generation, decision.kick_reason, decision.kick_msg));
            send_close(link);
            return WsConnectionOutcome{WsConnectionEnd::ServerStop, std::move(decision.kick_msg)};
        case PushDecision::Kind::Dropped:
            app::append_action_log(app, line_format(push_dropped_log_line, decision.pushed_pet, pet_id));
            break;
        case PushDecision::Kind::Video: {
            const auto& video = decision.video;
            app::append_action_log(app,
                                   line_format(video_log_line, pet_id,
                                               video.action ? *video.action : std::string(absent_value_text),
                                               std::max<std::size_t>(video.playlist.size(), 1), video.url));
            // A window that cannot hear it is fine; so is a text that cannot be written as JSON (a
            // lone surrogate escape decoded from the push): the connection goes on.
            try {
                (void)app.emit("pet-ws-video", ws_video_value(video));
            } catch (const std::exception&) {
            }
            break;
        }
    }
    return std::nullopt;
}

template <bool Tls>
asio::awaitable<WsConnectionResult> run_attempt(platform::App& app, const SocketUrl& url, std::int64_t pet_id,
                                                std::uint64_t generation,
                                                const GenerationWatch::Subscription& subscription) {
    const auto executor = co_await asio::this_coro::executor;
    auto link = std::make_shared<Link<Tls>>(executor);
    struct Shut {
        std::shared_ptr<Link<Tls>> link;
        ~Shut() { link->shut(); }
    } shut{link};

    auto opened = co_await (open(*link, url) || subscription.changed());
    if (opened.index() == 1) co_return WsConnectionOutcome{WsConnectionEnd::Superseded};
    auto& result = std::get<0>(opened);
    if (!result.ok) {
        ws_log(line_format(handshake_failed_line, generation, result.text));
        // Only a refusal with HTTP status 403 ends the sign-in: some other failure's text may
        // happen to contain "403" (a DNS or TLS error), and that must not delete the credential.
        if (result.status == 403) {
            co_return WsConnectionOutcome{WsConnectionEnd::ServerStop,
                                          std::string(auth::sign_in_expired_text)};
        }
        co_return fail(std::move(result.text));
    }

    ws_log(line_format(handshake_done_line, generation, pet_id));
    set_ws_status(app, WsStatus::Connected, std::nullopt);

    auto clock = clock::shared();
    auto& ws = *link->ws;
    // Bounds a close frame that cannot get out; the opening handshake above had no limit.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = process::settings().ws_close_limit.value_or(close_time_limit);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    ws.text(true);
    // Beast answers a ping with a pong carrying its payload by itself; here only the receipt counts.
    ws.control_callback([raw = link.get(), clock](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) raw->last_receipt = clock->now();
    });
    link->last_receipt = clock->now();
    auto next_tick = clock->now();  // the first tick is due at once
    asio::co_spawn(executor, read_frames(link), [](std::exception_ptr error) {
        if (error) runtime::report_escaped("ws reader", error);
    });

    const auto superseded = [&] {
        send_close(link);
        return WsConnectionOutcome{WsConnectionEnd::Superseded};
    };

    for (;;) {
        if (WS_GENERATION().load() != generation || WS_STOPPED().load()) co_return superseded();
        // What is ready already goes first: a change, then a due tick, then a queued frame.
        if (subscription.has_changed()) co_return superseded();
        if (link->write_failed) co_return WsConnectionOutcome{WsConnectionEnd::Closed};
        const auto silence = [&] {
            const auto now = clock->now();
            return now > link->last_receipt ? now - link->last_receipt : clock::Duration::zero();
        };
        const bool tick_due = clock->now() >= next_tick;
        if (!tick_due && link->frames.empty()) {
            auto event = co_await (subscription.changed() || clock->sleep_until(next_tick) ||
                                   link->arrived.async_wait(use_tuple));
            if (event.index() == 0) co_return superseded();
            continue;  // look again at what is ready
        }

        // A tick that would find the line silent waits for the frames already queued.
        if (tick_due && (link->frames.empty() || silence() <= silence_limit)) {
            next_tick += heartbeat_period;
            if (silence() > silence_limit) {
                send_close(link);
                co_return WsConnectionOutcome{WsConnectionEnd::Closed};
            }
            // The last ping has not got out in a whole period: something holds the connection's
            // write lock (a close or a pong of Beast's that the service does not take). Given up
            // as a ping that could not be sent.
            if (link->writing) co_return WsConnectionOutcome{WsConnectionEnd::Closed};
            send_ping(link);
            continue;
        }

        auto item = std::move(link->frames.front());
        link->frames.pop_front();
        link->drained.cancel();
        if (item.kind == Incoming::Kind::Ended) co_return WsConnectionOutcome{WsConnectionEnd::Closed};
        if (item.kind == Incoming::Kind::Binary) continue;

        link->last_receipt = clock->now();
        if (WS_GENERATION().load() != generation) co_return superseded();
        if (auto end = handle_text(app, item.text, pet_id, generation, link)) co_return std::move(*end);
    }
}

}  // namespace

asio::awaitable<WsConnectionResult> ws_connection(platform::App& app, std::string env, std::int64_t pet_id,
                                                  std::uint64_t generation,
                                                  auth::StoredCredential credential) {
    const auto subscription = WS_GENERATION_WATCH().subscribe();
    if (WS_GENERATION().load() != generation) co_return WsConnectionOutcome{WsConnectionEnd::Superseded};
    auto url = split_url(ws_socket_url(env, credential.tokenValue, pet_id, ws_client_name()));
    if (!url) {
        ws_log(line_format(handshake_failed_line, generation, url.error()));
        co_return fail(std::move(url.error()));
    }
    if (url->tls) co_return co_await run_attempt<true>(app, *url, pet_id, generation, subscription);
    co_return co_await run_attempt<false>(app, *url, pet_id, generation, subscription);
}

}  // namespace velk::ws

#pragma once

// A small TLS server on loopback for the tests of the HTTPS and WSS clients. Its certificates are
// made when it starts: a test certificate authority of its own, written to a PEM file for
// velk::testing::trust_ca_file (support/process.hpp), and a server certificate chosen by TlsIdentity.
//
//   velk::testing::TlsServer server(velk::testing::TlsIdentity::WrongName);
//   velk::testing::trust_ca_file(server.ca_file());
//   ... http::send({.url = server.url("https", "localhost") + "/x"}) ...
//   server.connections()   // what each connection did: server name, handshake, request, frames
//
// Every HTTP request is answered 200 with tls_reply_body as text/plain; a WebSocket upgrade is
// accepted and the text frames that arrive on it are recorded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

inline constexpr std::string_view tls_reply_body = "served over TLS";

enum class TlsIdentity {
    Trusted,     // signed by the test authority, for localhost and 127.0.0.1
    WrongName,   // signed by the test authority, for other.example only
    SelfSigned,  // for localhost and 127.0.0.1, signed with its own key
    Expired,     // signed by the test authority, for localhost and 127.0.0.1, expired yesterday
};

// What the server saw of one accepted connection.
struct TlsConnection {
    std::string server_name{};  // the name the client asked for (SNI); empty when it sent none
    bool handshake_done = false;
    bool handshake_ok = false;
    std::string handshake_error{};
    std::string method{};  // the first HTTP request's; empty when none arrived
    std::string target{};
    std::size_t requests = 0;  // HTTP requests received, an upgrade included
    bool upgraded = false;
    std::vector<std::string> texts{};  // WebSocket text frames received
    bool ended_by_client = false;      // after answer_texts_with(): the client closed the connection
};

class TlsServer {
  public:
    explicit TlsServer(TlsIdentity identity = TlsIdentity::Trusted);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::uint16_t port() const;
    // "scheme://host:port", e.g. url("wss", "localhost").
    std::string url(std::string_view scheme, std::string_view host = "127.0.0.1") const;
    // The test authority's certificate (PEM); removed when the server goes.
    const std::filesystem::path& ca_file() const;

    // From now on a WebSocket connection answers the next text frame with one final text frame
    // holding `payload` as it stands (UTF-8 or not) and then reads the bytes that come, answering
    // nothing (no close frame, no close_notify), until the client ends the connection.
    void answer_texts_with(std::string payload);

    std::vector<TlsConnection> connections() const;
    // HTTP requests received over all connections.
    std::size_t requests() const;
    // Waits until `done` holds for the connections seen so far, or the limit passes.
    bool wait_until(const std::function<bool(const std::vector<TlsConnection>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits for a WebSocket text frame with exactly this text.
    bool wait_for_text(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits for `count` connections whose TLS handshake has ended, well or not.
    bool wait_for_handshakes(std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Which authority a case trusts: none of its own (the system's store), the server's, or that of
// another test authority. The returned server, when there is one, holds that other authority's
// file; keep it for the length of the case.
enum class TlsTrust { SystemStore, ServersAuthority, AnotherAuthority };
[[nodiscard]] std::unique_ptr<TlsServer> trust_for_case(TlsTrust trust, const TlsServer& server);

}  // namespace velk::testing

/*
 * Runs a TLS server for HTTP and WebSocket on one background thread. The constructor makes the
 * certificates, binds the port and queues accept_loop() before it starts that thread; from then on
 * each accepted connection is a session() coroutine there. A session writes what it sees into its
 * entry of the connections list under the mutex and wakes the waiting test threads, which read the
 * list under the same mutex. Sockets, the set of open ones and the stop flag belong to the server
 * thread, so the destructor posts the closing to it and then joins.
 */
#include "support/tls_server.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/http.hpp"
#include "support/process.hpp"

namespace velk::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes co_await return the error code as a value in place of throwing, so a dropped connection
// ends its coroutine with a plain co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- Certificates ------------------------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context names issuer and subject because "hash" and "keyid" values are computed from those
// certificates; the subject's public key must therefore be set before the first call.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    const int added = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is freed here, and before the check so that a throw
    // doesn't leak it.
    X509_EXTENSION_free(extension);
    check(added == 1, "adding an extension");
}

struct Validity {
    long from_seconds = -3600;  // relative to now
    long until_seconds = 24 * 3600;
};

// A certificate for `key` named `common_name`, signed by `issuer` (itself when null). An
// authority when `alt_names` is empty, else a server certificate for those names.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, const std::string& alt_names, X509* issuer,
               EVP_PKEY* issuer_key, Validity validity) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509* x = cert.get();
    check(X509_set_version(x, X509_VERSION_3) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit clear, the number fits its 16 bytes as a positive ASN.1 integer; a first
    // byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;  // positive
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x)) != nullptr, "serial");
    BN_free(number);
    check(X509_gmtime_adj(X509_getm_notBefore(x), validity.from_seconds) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(x), validity.until_seconds) != nullptr, "not after");
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                     0) == 1,
          "subject");
    // Issuer and subject are the same name in a self-signed certificate.
    check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    check(X509_set_pubkey(x, key) == 1, "public key");

    X509* signer = issuer ? issuer : x;
    add_extension(x, signer, NID_subject_key_identifier, "hash");
    if (alt_names.empty()) {
        add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(x, signer, NID_ext_key_usage, "serverAuth");
        add_extension(x, signer, NID_subject_alt_name, alt_names.c_str());
        // Points at the issuer's subject key identifier, which the authority received in its own
        // make_cert() call; "always" turns a missing one into an error.
        if (issuer) add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature's length, 0 on failure, hence the comparison with 0 and not
    // 1.
    check(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Process id, counter and random salt keep the paths apart for test programs running side by side
// and for several servers in one process. The file holds the certificate alone, not its private
// key.
std::filesystem::path write_pem(X509* cert) {
    static std::atomic<unsigned> counter{0};
    std::uint32_t salt = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&salt), sizeof salt) == 1, "file name");
    const auto path = std::filesystem::temp_directory_path() /
                      ("velk-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                       std::to_string(salt) + ".pem");
    BIO* out = BIO_new_file(path.c_str(), "w");
    check(out != nullptr, "opening the file");
    const bool written = PEM_write_bio_X509(out, cert) == 1;
    BIO_free(out);
    check(written, "writing the file");
    return path;
}

// Records the name the client asks for while the hello is read.
int on_server_name(SSL* ssl, int*, void*) {
    // The pointer is the string that session() attached for the length of the handshake. A client
    // that sends no name leaves it empty, and a name that fits no certificate is still accepted,
    // so the client's own check decides.
    if (auto* out = static_cast<std::string*>(SSL_get_app_data(ssl))) {
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) *out = name;
    }
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct TlsServer::Impl {
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::filesystem::path ca_file;
    std::uint16_t port = 0;  // read once, before the io thread starts
    std::thread thread;
    // Points into streams owned by the session coroutines; each session takes its pointer out
    // before its stream is destroyed.
    std::set<tcp::socket*> open;  // io thread only
    bool stopping = false;        // io thread only

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<TlsConnection> connections;
    // Without a value, texts are recorded and not answered; an empty string is a value and sends
    // an empty frame.
    std::optional<std::string> answer;

    // Sessions keep an index and not a reference, since a new connection can make the vector move
    // its elements.
    template <typename Change>
    void update(std::size_t index, Change change) {
        {
            std::lock_guard lock(mutex);
            change(connections[index]);
        }
        changed.notify_all();
    }

    asio::awaitable<void> session(tcp::socket socket) {
        // Accepted just as the server stopped: dropped with its socket.
        if (stopping) co_return;
        using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        // One stream stacks WebSocket on TLS on TCP. Plain HTTP uses next_layer(), so the same
        // connection can later be upgraded in place.
        Stream ws(beast::tcp_stream(std::move(socket)), tls);
        auto* raw = &beast::get_lowest_layer(ws).socket();
        open.insert(raw);
        // Declared after the stream and so destroyed before it: whichever co_return ends the
        // session, the destructor never finds a pointer to a dead socket in the set.
        struct Forget {
            std::set<tcp::socket*>& open;
            tcp::socket* raw;
            ~Forget() { open.erase(raw); }
        } forget{open, raw};

        std::size_t index = 0;
        {
            // The entry is made before the handshake, so a connection whose handshake fails is
            // listed too.
            std::lock_guard lock(mutex);
            index = connections.size();
            connections.emplace_back();
        }
        std::string server_name;
        SSL_set_app_data(ws.next_layer().native_handle(), &server_name);
        auto [handshake_error] =
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        // The string dies before the stream does, so the TLS object must not keep its address.
        SSL_set_app_data(ws.next_layer().native_handle(), nullptr);
        // Name and result go in under one lock, so a waiter that sees handshake_done also sees how
        // it ended.
        update(index, [&](TlsConnection& c) {
            c.server_name = server_name;
            c.handshake_done = true;
            c.handshake_ok = !handshake_error;
            if (handshake_error) c.handshake_error = handshake_error.message();
        });
        if (handshake_error) co_return;

        // Outlives the loop's rounds because a read may take in bytes of the next request, which
        // the next round then needs.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [read_error, read] = co_await http::async_read(ws.next_layer(), buffer, request, use_tuple);
            if (read_error) co_return;
            update(index, [&](TlsConnection& c) {
                // Method and target come from the first request; later ones on the same connection
                // only raise the count.
                if (c.requests++ == 0) {
                    c.method = std::string(request.method_string());
                    c.target = std::string(request.target());
                }
            });
            if (websocket::is_upgrade(request)) {
                // The upgrade request has already been read from the stream, so it is handed over
                // here; async_accept would otherwise wait for another one.
                auto [accept_error] = co_await ws.async_accept(request, use_tuple);
                if (accept_error) co_return;
                update(index, [](TlsConnection& c) { c.upgraded = true; });
                for (;;) {
                    beast::flat_buffer frame;
                    // Beast answers a client's close frame inside this read and reports it as an
                    // error, which ends the session.
                    auto [frame_error, size] = co_await ws.async_read(frame, use_tuple);
                    if (frame_error) co_return;
                    if (!ws.got_text()) continue;
                    update(index, [&](TlsConnection& c) {
                        c.texts.push_back(beast::buffers_to_string(frame.data()));
                    });
                    std::optional<std::string> payload;
                    {
                        // Looked up for each text, so a payload set after the connection opened
                        // still counts. It is copied so that the mutex isn't held across the
                        // co_await below.
                        std::lock_guard lock(mutex);
                        payload = answer;
                    }
                    if (!payload) continue;
                    co_await answer_and_read_on(ws.next_layer(), *payload);
                    update(index, [](TlsConnection& c) { c.ended_by_client = true; });
                    co_return;
                }
            }
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::content_type, "text/plain");
            response.body() = std::string(tls_reply_body);
            response.keep_alive(request.keep_alive());
            // Sets Content-Length from the body, 15 for tls_reply_body, so it must follow the
            // body.
            response.prepare_payload();
            auto [write_error, written] = co_await http::async_write(ws.next_layer(), response, use_tuple);
            if (write_error || !response.keep_alive()) co_return;
        }
    }

    // Written past the WebSocket layer, which checks nothing it sends but would answer the
    // client's close; the reading then goes below TLS, so not even close_notify is answered.
    static asio::awaitable<void> answer_and_read_on(beast::ssl_stream<beast::tcp_stream>& tls,
                                                    const std::string& payload) {
        // A final text frame, unmasked, with its one length byte: short payloads only.
        if (payload.size() >= 126) throw std::length_error("answer_texts_with: payload of 126 bytes or more");
        // 0x81 is the final-frame bit plus opcode 1 for text; the payload "hi" gives the bytes 81
        // 02 68 69.
        std::string frame{'\x81', static_cast<char>(payload.size())};
        frame += payload;
        auto [write_error, written] = co_await asio::async_write(tls, asio::buffer(frame), use_tuple);
        if (write_error) co_return;
        // What arrives here is still encrypted and is thrown away; the loop ends when the client
        // closes or the destructor closes the socket.
        auto& socket = beast::get_lowest_layer(tls).socket();
        for (std::array<char, 4096> bytes{};;) {
            auto [read_error, read] = co_await socket.async_read_some(asio::buffer(bytes), use_tuple);
            if (read_error) co_return;
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            if (error) co_return;  // closed: the server is going
            // Sessions run beside the accept loop. An exception that escapes one is rethrown out
            // of io.run() and ends the test program, so it can't go unnoticed.
            asio::co_spawn(io, session(std::move(socket)), [](std::exception_ptr escaped) {
                if (escaped) std::rethrow_exception(escaped);
            });
        }
    }
};

TlsServer::TlsServer(TlsIdentity identity) : impl_(std::make_unique<Impl>()) {
    auto authority_key = make_key();
    auto authority = make_cert(authority_key.get(), "Velk test authority", "", nullptr, nullptr, {});
    impl_->ca_file = write_pem(authority.get());

    auto server_key = make_key();
    const std::string local_names = "DNS:localhost,IP:127.0.0.1";
    Cert server;
    switch (identity) {
        case TlsIdentity::Trusted:
            server = make_cert(server_key.get(), "localhost", local_names, authority.get(),
                               authority_key.get(), {});
            break;
        case TlsIdentity::WrongName:
            server = make_cert(server_key.get(), "other.example", "DNS:other.example", authority.get(),
                               authority_key.get(), {});
            break;
        // The authority's file is still written, but it doesn't vouch for this certificate.
        case TlsIdentity::SelfSigned:
            server = make_cert(server_key.get(), "localhost", local_names, nullptr, nullptr, {});
            break;
        // Valid from 48 hours ago until 24 hours ago, so its dates are the one thing wrong with
        // it.
        case TlsIdentity::Expired:
            server =
                make_cert(server_key.get(), "localhost", local_names, authority.get(), authority_key.get(),
                          {.from_seconds = -2 * 24 * 3600, .until_seconds = -24 * 3600});
            break;
    }
    SSL_CTX* context = impl_->tls.native_handle();
    // The context takes its own references to certificate and key, so the local owners may release
    // theirs when the constructor returns.
    check(SSL_CTX_use_certificate(context, server.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(context, server_key.get()) == 1, "server key");
    check(SSL_CTX_check_private_key(context) == 1, "server key check");
    SSL_CTX_set_tlsext_servername_callback(context, &on_server_name);

    auto& acceptor = impl_->acceptor;
    // Port 0 lets the system choose a free one, which is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    impl_->port = acceptor.local_endpoint().port();
    // Queued before run() starts, since run() returns at once when there is no work. A client may
    // connect even earlier: the listening socket holds it until the loop accepts.
    asio::co_spawn(impl_->io, impl_->accept_loop(), [](std::exception_ptr escaped) {
        if (escaped) std::rethrow_exception(escaped);
    });
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsServer::~TlsServer() {
    // Closing the listener and every open socket ends each coroutine; then run() returns.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->stopping = true;
        impl->acceptor.close(ignored);
        // Closing only queues the errors for the waiting coroutines. They resume after this
        // handler, so the set doesn't change while it is walked.
        for (auto* socket : impl->open) socket->close(ignored);
    });
    // Returns once the last coroutine has ended, so nothing uses the Impl when it is destroyed
    // afterwards.
    impl_->thread.join();
    std::error_code ignored;
    std::filesystem::remove(impl_->ca_file, ignored);
}

std::uint16_t TlsServer::port() const {
    return impl_->port;
}

std::string TlsServer::url(std::string_view scheme, std::string_view host) const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port());
}

const std::filesystem::path& TlsServer::ca_file() const {
    return impl_->ca_file;
}

void TlsServer::answer_texts_with(std::string payload) {
    std::lock_guard lock(impl_->mutex);
    impl_->answer = std::move(payload);
}

std::vector<TlsConnection> TlsServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::size_t TlsServer::requests() const {
    std::size_t total = 0;
    for (const auto& c : connections()) total += c.requests;
    return total;
}

bool TlsServer::wait_until(const std::function<bool(const std::vector<TlsConnection>&)>& done,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // The condition is tested at once, after each change and a last time at the limit. It runs
    // with the mutex held, so it must look at its argument and not call connections() or
    // requests() on this server, which would deadlock.
    return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->connections); });
}

// A text that arrived before the call counts as well, on whichever connection.
bool TlsServer::wait_for_text(std::string_view text, std::chrono::milliseconds limit) const {
    return wait_until(
        [&](const std::vector<TlsConnection>& all) {
            for (const auto& c : all) {
                for (const auto& t : c.texts) {
                    if (t == text) return true;
                }
            }
            return false;
        },
        limit);
}

bool TlsServer::wait_for_handshakes(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until(
        [&](const std::vector<TlsConnection>& all) {
            std::size_t ended = 0;
            // The flag adds 0 or 1: with two handshakes ended and one still running the sum is 2.
            for (const auto& c : all) ended += c.handshake_done;
            return ended >= count;
        },
        limit);
}

std::unique_ptr<TlsServer> trust_for_case(TlsTrust trust, const TlsServer& server) {
    switch (trust) {
        case TlsTrust::SystemStore:
            velk::testing::trust_ca_file(std::nullopt);
            return nullptr;
        case TlsTrust::ServersAuthority:
            velk::testing::trust_ca_file(server.ca_file());
            return nullptr;
        case TlsTrust::AnotherAuthority:
            break;
    }
    // Both authorities carry the same name but have different keys, so the first server's
    // certificate fails against this file. The file is removed with the new server, which is why
    // the caller gets it to hold.
    auto other = std::make_unique<TlsServer>();
    velk::testing::trust_ca_file(other->ca_file());
    return other;
}

}  // namespace velk::testing

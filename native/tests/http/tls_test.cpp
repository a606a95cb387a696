// HTTPS against a local TLS server whose certificates are made at run time: the reply arrives only
// from a server that proves the requested name with a certificate from a trusted authority.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/process.hpp"
#include "support/tls_server.hpp"

namespace {

namespace http = velk::http;
using ::testing::HasSubstr;
using velk::testing::TlsIdentity;
using velk::testing::TlsServer;
using velk::testing::TlsTrust;
using velk::testing::trust_for_case;

using Outcome = std::expected<http::Response, http::Failure>;

Outcome get(const std::string& url) {
    // The method is left unset; the first test sees it arrive as GET.
    http::Request request;
    request.url = url;
    return velk::runtime::block_on(http::send(std::move(request)));
}

struct HttpsExchange : ::testing::Test {
    // The trusted authority outlives a single request and is shared by the tests, so it is cleared
    // even when an assertion ends one early.
    void TearDown() override { velk::testing::trust_ca_file(std::nullopt); }
};

TEST_F(HttpsExchange, ReplyArrivesFromAServerProvingItsNameWithATrustedAuthority) {
    struct Case {
        std::string host;
        std::string server_name;  // what the client asks for in its hello
    };
    for (const auto& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
        SCOPED_TRACE(c.host);
        // A new server for each case starts the connection and request counts from zero.
        TlsServer server;
        velk::testing::trust_ca_file(server.ca_file());

        auto reply = get(server.url("https", c.host) + "/pet-api/hello?x=1");
        ASSERT_TRUE(reply) << reply.error().description;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, velk::testing::tls_reply_body);

        const auto seen = server.connections();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].handshake_ok);
        EXPECT_EQ(seen[0].server_name, c.server_name);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_EQ(seen[0].target, "/pet-api/hello?x=1");
        EXPECT_EQ(server.requests(), 1u);
    }
}

TEST_F(HttpsExchange, CertificateThatProvesNothingFailsBeforeAnyRequestIsSent) {
    struct Case {
        std::string note;
        TlsIdentity identity;
        TlsTrust trust;
        std::string problem;  // in the client's description
    };
    // The first two cases keep a good certificate and change what the client trusts; the other
    // three trust the server's authority and change the certificate.
    const std::vector<Case> cases{
        {"authority not trusted", TlsIdentity::Trusted, TlsTrust::SystemStore,
         "unable to get local issuer certificate"},
        {"another authority trusted", TlsIdentity::Trusted, TlsTrust::AnotherAuthority,
         "unable to get local issuer certificate"},
        {"certificate for another name", TlsIdentity::WrongName, TlsTrust::ServersAuthority,
         "no alternative certificate subject name matches"},
        {"self-signed", TlsIdentity::SelfSigned, TlsTrust::ServersAuthority, "self-signed certificate"},
        {"expired", TlsIdentity::Expired, TlsTrust::ServersAuthority, "certificate has expired"},
    };
    for (const auto& c : cases) {
        // Each case runs by name and by address, ten exchanges in all, because a certificate lists
        // the two as different kinds of entry.
        for (const std::string host : {"localhost", "127.0.0.1"}) {
            SCOPED_TRACE(c.note + " at " + host);
            TlsServer server(c.identity);
            // Held in a variable so that what it returns lasts until the request is over.
            const auto other = trust_for_case(c.trust, server);

            auto reply = get(server.url("https", host) + "/pet-api/hello");
            ASSERT_FALSE(reply) << reply->status;
            EXPECT_EQ(reply.error().stage, http::Stage::Send);
            // No HTTP reply arrived, so there is no status to report.
            EXPECT_EQ(reply.error().status, 0);
            EXPECT_THAT(reply.error().description, HasSubstr("certificate"));
            EXPECT_THAT(reply.error().description, HasSubstr(c.problem));

            // The client did reach the server and gave up before sending anything (curl checks
            // the name once the handshake is over, the rest within it).
            ASSERT_TRUE(server.wait_for_handshakes(1));
            // Read after the wait, since the client can give up before the server has recorded the
            // handshake.
            EXPECT_EQ(server.connections().size(), 1u);
            EXPECT_EQ(server.requests(), 0u);
        }
    }
}

TEST_F(HttpsExchange, ClearingTheTrustedAuthorityTrustsTheSystemStoreAgain) {
    TlsServer server;
    velk::testing::trust_ca_file(server.ca_file());
    ASSERT_EQ(http::trusted_ca_file(), server.ca_file());
    ASSERT_TRUE(get(server.url("https", "localhost") + "/a"));

    velk::testing::trust_ca_file(std::nullopt);
    EXPECT_EQ(http::trusted_ca_file(), std::nullopt);
    // The same server and certificate as for /a, so only the cleared trust can explain the
    // failure. A connection kept open from /a must not carry this request either, as it would skip
    // the check.
    auto reply = get(server.url("https", "localhost") + "/b");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().stage, http::Stage::Send);
    EXPECT_THAT(reply.error().description, HasSubstr("unable to get local issuer certificate"));
    // The one request is /a; /b never got through.
    EXPECT_EQ(server.requests(), 1u);
}

}  // namespace

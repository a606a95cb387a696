// The realtime channel over wss against a local TLS server whose certificates are made at run
// time: the upgrade happens only with a server that proves the requested name with a certificate
// from a trusted authority.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "support/process.hpp"
#include "support/tls_server.hpp"
#include "ws/connection.hpp"
#include "ws_fixture.hpp"

namespace {

namespace ws = velk::ws;
namespace auth = velk::auth;
namespace http = velk::http;
namespace runtime = velk::runtime;
namespace desk = velk::platform::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::TlsIdentity;
using velk::testing::TlsServer;
using velk::testing::TlsTrust;
using velk::testing::trust_for_case;

// Runs one connection attempt at a time against a TlsServer the test owns. A test signs in, sets
// up the trust, starts an attempt() and reads its end through outcome(); generation_ ties the
// attempt to its log lines.
class WssConnection : public ws::testing::ChannelTest {
  protected:
    // Needs sign_in() to have run, since the stored credential is what the attempt connects with.
    // The host goes into the wss URL, so the same server can be reached by name or by address. The
    // 7 is the pet id that sign_in() stores by default.
    runtime::Task<ws::WsConnectionResult> attempt(const TlsServer& server, const std::string& host) {
        velk::testing::use_dev_service(api_->base_url(), server.url("wss", host));
        auto credential = auth::load_credential();
        EXPECT_TRUE(credential.has_value());
        // Drawn before the spawn and kept, because the expected log lines contain this number and
        // a later draw is what makes the attempt stale.
        generation_ = ws::next_ws_generation();
        return runtime::spawn<ws::WsConnectionResult>(
            "attempt", ws::ws_connection(*app_, "dev", 7, generation_, *credential));
    }

    // Waits up to ten seconds, so an attempt that hangs fails the test instead of blocking it.
    static ws::WsConnectionResult outcome(const runtime::Task<ws::WsConnectionResult>& task) {
        EXPECT_TRUE(ws::testing::eventually([&] { return task.done(); }, std::chrono::seconds(10)));
        // EXPECT_TRUE lets the function run on, so an unfinished task is turned into an error here
        // and result() is read only from a finished one.
        if (!task.done()) return velk::fail("attempt did not end");
        return task.result();
    }

    std::uint64_t generation_ = 0;
};

TEST_F(WssConnection, UpgradeHappensWithAServerProvingItsNameWithATrustedAuthority) {
    struct Case {
        std::string host;
        std::string server_name;  // what the client asks for in its hello
    };
    sign_in();
    for (const auto& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
        SCOPED_TRACE(c.host);
        // SetUp() clears the records once per test, not per round; without this the second round
        // would also find the first round's "connected".
        desk::clear_records();
        TlsServer server;
        velk::testing::trust_ca_file(server.ca_file());

        auto task = attempt(server, c.host);
        // The ping shows that the connection is past the upgrade. Reading the statuses, the log or
        // the server's records earlier would race with the client.
        ASSERT_TRUE(server.wait_for_text(std::string(R"({"type":"ping"})")));
        EXPECT_THAT(statuses(), ElementsAre("connected"));
        EXPECT_TRUE(has_log_line(ws::line_format("[ws] gen={} 握手成功 petId=7", generation_)));
        const auto seen = server.connections();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].handshake_ok);
        EXPECT_EQ(seen[0].server_name, c.server_name);
        EXPECT_TRUE(seen[0].upgraded);
        EXPECT_EQ(seen[0].method, "GET");
        EXPECT_THAT(seen[0].target, StartsWith("/ws/"));

        // Drawing another generation makes the running attempt stale. It then ends with a value,
        // Superseded, and not with an error.
        ws::next_ws_generation();
        auto result = outcome(task);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->end, ws::WsConnectionEnd::Superseded);
    }
}

// Beast fails the connection on a text frame that is not UTF-8, and over TLS its teardown waits
// for the server's close_notify. This server reads on and answers nothing; the attempt ends at
// once as closed all the same, and this side closes the connection.
TEST_F(WssConnection, InvalidTextFrameEndsTheAttemptAtOnce) {
    sign_in();
    TlsServer server;
    velk::testing::trust_ca_file(server.ca_file());
    server.answer_texts_with(std::string(pet_service::invalid_utf8_text));
    auto task = attempt(server, "localhost");
    auto result = outcome(task);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->end, ws::WsConnectionEnd::Closed);
    EXPECT_TRUE(server.wait_until([](const std::vector<velk::testing::TlsConnection>& seen) {
        return seen.size() == 1 && seen[0].ended_by_client;
    }));
}

// Five certificate and trust pairs at two hosts give ten rounds, each with its own server. Every
// round must end in a verification error on the client and in no request at the server.
TEST_F(WssConnection, CertificateThatProvesNothingFailsTheHandshakeBeforeTheUpgrade) {
    struct Case {
        std::string note;
        TlsIdentity identity;
        TlsTrust trust;
    };
    // In the first two cases the certificate is in order but its authority is not among the
    // trusted ones; in the last three the trust is right and the certificate itself is at fault.
    const std::vector<Case> cases{
        {"authority not trusted", TlsIdentity::Trusted, TlsTrust::SystemStore},
        {"another authority trusted", TlsIdentity::Trusted, TlsTrust::AnotherAuthority},
        {"certificate for another name", TlsIdentity::WrongName, TlsTrust::ServersAuthority},
        {"self-signed", TlsIdentity::SelfSigned, TlsTrust::ServersAuthority},
        {"expired", TlsIdentity::Expired, TlsTrust::ServersAuthority},
    };
    sign_in();
    for (const auto& c : cases) {
        for (const std::string host : {"localhost", "127.0.0.1"}) {
            SCOPED_TRACE(c.note + " at " + host);
            desk::clear_records();
            TlsServer server(c.identity);
            // Set before the attempt starts, and the returned value is held until the round is
            // over.
            const auto other = trust_for_case(c.trust, server);

            auto result = outcome(attempt(server, host));
            ASSERT_FALSE(result.has_value()) << static_cast<int>(result->end);
            EXPECT_THAT(result.error(), StartsWith("TLS error: "));
            EXPECT_THAT(result.error(), HasSubstr("certificate verify failed"));
            // "tok" is how test_token begins, and percent-encoding leaves letters alone: "tok/en"
            // would become "tok%2Fen". Looking for these three letters therefore finds a leaked
            // token in raw or encoded form, where a search for the whole token would miss the
            // encoded one.
            EXPECT_THAT(result.error(), ::testing::Not(HasSubstr("tok")));
            EXPECT_TRUE(
                has_log_line(ws::line_format("[ws] gen={} 握手失败：{}", generation_, result.error())));
            // Not even a failure status is expected: the attempt reports its error through its
            // result and the log line.
            EXPECT_TRUE(statuses().empty());

            // The client did reach the server, gave up in the handshake and sent nothing.
            ASSERT_TRUE(server.wait_for_handshakes(1));
            // The client can finish before the server has recorded its side of the failed
            // handshake, hence the wait above; the size check then guards the index below.
            const auto seen = server.connections();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_FALSE(seen[0].handshake_ok);
            EXPECT_EQ(server.requests(), 0u);
        }
    }
}

}  // namespace

#pragma once

// One HTTP exchange per call, each with a client of its own: one total timeout, redirects
// followed up to 10, the proxy environment variables, certificate verification. Nothing is shared
// between exchanges: each makes its own connections (and name lookups) and closes them when it
// ends. Transfers are driven without parking a runtime worker for the length of a long poll.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace velk::http {

struct Header {
    std::string name{};
    std::string value{};
};

// The service's JSON replies are far smaller than this; a larger body is refused, not parsed.
inline constexpr std::size_t api_reply_limit = 4 * 1024 * 1024;

struct Request {
    std::string method = "GET";
    // Bytes that cannot go on the wire as they are (controls, space, DEL) are sent as %XX; a NUL
    // makes the request fail before anything is sent.
    std::string url{};
    std::vector<Header> headers{};
    // Sent to the request's own origin only (scheme, host and port): dropped from the first
    // redirect that leaves it, and for the rest of that chain.
    std::optional<Header> credential{};
    std::optional<std::string> body{};  // sent as is
    std::string content_type{};         // set with the body, e.g. "application/json"
    clock::Duration timeout = std::chrono::seconds(30);
    // false: the exchange ends as soon as the reply head is in, and the body is never read.
    bool read_body = true;
    // A body larger than this fails the exchange at Stage::Body, as soon as that is known.
    std::size_t body_limit = api_reply_limit;
};

struct Response {
    long status = 0;
    std::string body{};
};

// Where an exchange failed: building the client, before the reply head (connecting, sending,
// redirects, a request that cannot be formed, a time-out), or while the body arrived.
enum class Stage { Build, Send, Body };

struct Failure {
    Stage stage = Stage::Send;
    std::string description{};  // the client's own words
    long status = 0;            // the reply's status when its head had arrived (Stage::Body), else 0
};

boost::asio::awaitable<std::expected<Response, Failure>> send(Request request);

// For an operation that looks at the status before it reads the body: a body that broke off
// after a head outside 200-299 becomes that status with no body, so the refusal is what is told.
void status_first(std::expected<Response, Failure>& reply);

// The phrases an operation puts before the client's description of a failed exchange.
struct Phrases {
    std::string_view send;   // before the reply head
    std::string_view parse;  // while the body arrived
};

inline constexpr std::string_view client_build_failed = "failed to build http client: ";

// client_build_failed for a client that could not be built, else the stage's phrase, each
// followed by the client's description.
std::string failure_text(const Failure& failure, const Phrases& phrases);

// The standard reason phrase of a status code, "<unknown status code>" for one without.
std::string reason_phrase(long status);
// "<status> <reason phrase>", as failure texts and lines write a status.
std::string status_text(long status);
// What an operation's phrase is followed by for a reply outside 200-299: "HTTP <status> <reason>".
std::string status_failure_text(long status);

// The wanted total time-out, shortened to the process settings' cap when that is shorter.
clock::Duration effective_timeout(clock::Duration wanted);

// The process settings' trusted authority file; none in the product, which trusts the system's store.
std::optional<std::filesystem::path> trusted_ca_file();

}  // namespace velk::http

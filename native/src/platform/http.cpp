#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/one_shot.hpp"
#include "platform/process.hpp"
#include "platform/reason_phrases.hpp"
#include "platform/text.hpp"

namespace velk::http {
namespace {

namespace asio = boost::asio;

// ---- Header checks ----------------------------------------------------------------------------
// curl would put whatever it is given on the wire, so a name or value that would split or corrupt
// the request head is refused here, before anything is sent.

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool valid_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

bool valid_header_value(std::string_view text) {
    // Visible ASCII, space, tab and bytes of 0x80 and above; no control characters (CR, LF, NUL).
    for (unsigned char c : text) {
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// ---- One transfer ------------------------------------------------------------------------------

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Transfer {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::string request_body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool read_body = true;
    std::size_t body_limit = 0;

    // Written by the driver thread only; read by the awaiting task after `done` is set.
    std::string body;
    bool head_open = false;   // inside a response head
    std::string location;     // the Location of the head being read
    bool redirect = false;    // the head named a redirect target; its body was not read
    bool final_head = false;  // the head of the reply itself (not 1xx, not a redirect)
    bool head_only = false;   // stopped after the head, as asked
    bool too_large = false;   // stopped at the body limit
    CURLcode result = CURLE_OK;

    std::shared_ptr<runtime::OneShot> done = runtime::OneShot::make();
};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto a = static_cast<unsigned char>(text[i]);
        auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

std::string_view trim_header_value(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    return value;
}

// Returning anything but the line's length stops the transfer (CURLE_WRITE_ERROR); the flags say
// why, so the outcome is read from them and not from the error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (!t.head_open) {
        // A status line starts a new head: whatever came before belonged to an interim reply.
        if (starts_with_ci(line, "HTTP/")) {
            t.head_open = true;
            t.location.clear();
            t.body.clear();
        }
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        t.head_open = false;
        long status = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        // Interim 1xx heads, and a proxy's answer to CONNECT (no response code is recorded for it).
        if (status < 200) return line.size();
        if (status >= 300 && status < 400 && status != 304 && !t.location.empty()) {
            // Followed by the exchange itself, so that the credential can stay behind; the
            // redirect's own body is of no use.
            t.redirect = true;
            return 0;
        }
        t.final_head = true;
        curl_off_t length = -1;
        curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length > 0 && static_cast<std::uint64_t>(length) > t.body_limit) {
            t.too_large = true;
            return 0;
        }
        if (!t.read_body) {
            t.head_only = true;
            return 0;
        }
        // One allocation for an announced body instead of repeated growth.
        if (length > 0) t.body.reserve(static_cast<std::size_t>(length));
        return line.size();
    }
    if (starts_with_ci(line, "Location:"))
        t.location = std::string(trim_header_value(line.substr(std::string_view("Location:").size())));
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n > t.body_limit - std::min(t.body_limit, t.body.size())) {
        t.too_large = true;
        return 0;
    }
    t.body.append(data, n);
    return n;
}

// ---- The driver: one thread runs every transfer of the process ---------------------------------

class Driver {
  public:
    Driver() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
        // Lives as long as the process, like the task runtime's workers.
        thread_.detach();
    }

    void start(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            adds_.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi_);
    }

    // The awaiting task went away: drop the transfer without completing it.
    void cancel(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            removes_.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi_);
    }

  private:
    void run() {
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> adds;
            std::vector<std::shared_ptr<Transfer>> removes;
            {
                std::lock_guard lock(mutex_);
                adds.swap(adds_);
                removes.swap(removes_);
            }
            for (auto& t : adds) {
                if (curl_multi_add_handle(multi_, t->easy.get()) != CURLM_OK) {
                    t->result = CURLE_FAILED_INIT;
                    t->done->set();
                    continue;
                }
                active_.emplace(t->easy.get(), t);
            }
            for (auto& t : removes) {
                auto it = active_.find(t->easy.get());
                if (it == active_.end() || it->second != t) continue;
                curl_multi_remove_handle(multi_, t->easy.get());
                active_.erase(it);
            }

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto it = active_.find(message->easy_handle);
                if (it == active_.end()) continue;
                auto transfer = it->second;
                active_.erase(it);
                transfer->result = message->data.result;
                curl_multi_remove_handle(multi_, message->easy_handle);
                transfer->done->set();
            }
            // Waits for socket activity, curl's own next timeout, or a wake-up from start/cancel.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> adds_;
    std::vector<std::shared_ptr<Transfer>> removes_;
    std::map<CURL*, std::shared_ptr<Transfer>> active_;  // driver thread only
};

Driver& driver() {
    // Never destroyed: transfers may still be in flight while the process exits.
    static Driver& value = *std::make_unique<Driver>().release();
    return value;
}

std::string describe(const Transfer& t) {
    if (t.error_buffer[0] != '\0') return t.error_buffer;
    return curl_easy_strerror(t.result);
}

std::unexpected<Failure> failure(Stage stage, std::string text) {
    return std::unexpected(Failure{stage, std::move(text)});
}

// One request of an exchange: the first, or one that a redirect asked for.
struct Hop {
    std::string method;
    std::string url;
    std::optional<std::string> body;
    std::string content_type;
    bool with_credential = true;
};

// Sets up the easy handle; a failure here is a request that cannot be formed.
std::expected<std::shared_ptr<Transfer>, Failure> prepare(const Request& request, const Hop& hop,
                                                          clock::Duration left) {
    auto t = std::make_shared<Transfer>();
    t->easy.reset(curl_easy_init());
    if (!t->easy) return failure(Stage::Build, "curl_easy_init failed");
    t->read_body = request.read_body;
    t->body_limit = request.body_limit;

    if (!valid_token(hop.method)) return failure(Stage::Send, "invalid HTTP method");
    // The list belongs to the transfer from its first line on, so that no way out of here has to
    // free it. curl_slist_append answers the list's head, which is the new node only at first.
    auto add_header = [&](const std::string& line) -> bool {
        curl_slist* head = curl_slist_append(t->headers.get(), line.c_str());
        if (!head) return false;
        if (!t->headers) t->headers.reset(head);
        return true;
    };
    std::vector<const Header*> headers;
    for (const auto& header : request.headers) headers.push_back(&header);
    if (request.credential && hop.with_credential) headers.push_back(&*request.credential);
    bool ok = true;
    for (const auto* header : headers) {
        if (!valid_token(header->name)) {
            return failure(Stage::Send,
                           "invalid HTTP header name: \"" + text::ascii_escaped(header->name) + "\"");
        }
        // The value is not repeated in the text: it may be a credential.
        if (!valid_header_value(header->value)) {
            return failure(Stage::Send, "invalid HTTP header value for \"" + header->name + "\"");
        }
        // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
        ok = ok &&
             add_header(header->value.empty() ? header->name + ";" : header->name + ": " + header->value);
    }
    if (!valid_header_value(hop.content_type)) {
        return failure(Stage::Send, "invalid HTTP header value for \"Content-Type\"");
    }
    if (hop.body && !hop.content_type.empty()) {
        ok = ok && add_header("Content-Type: " + hop.content_type);
    } else if (hop.body || hop.method == "POST") {
        // Without a content type of ours curl would claim a form; send none instead.
        ok = ok && add_header("Content-Type:");
    }
    // curl would otherwise hold back a large body for a "100 Continue" that plain servers never send.
    ok = ok && add_header("Expect:");
    if (!ok) return failure(Stage::Build, "out of memory while building the request");

    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // several threads: no SIGALRM for name lookups
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
    // Redirects are followed by send() itself, one transfer each.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The multi handle would otherwise keep connections, name lookups and TLS sessions for the
    // next exchange: each one connects afresh and closes when it ends.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // URLs come from the service and from the page: only the web's own schemes, also on redirects,
    // so that no URL can make the client read local files or talk other protocols.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const auto ca = trusted_ca_file()) {
        // Only the tests' authority, not the system's folder of roots beside it.
        curl_easy_setopt(e, CURLOPT_CAINFO, ca->c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());

    if (hop.method == "GET" && !hop.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD" && !hop.body) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        t->request_body = hop.body.value_or(std::string{});
        if (hop.method == "POST" || hop.body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        }
        if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    return t;
}

// Failures that mean the reply head never came, whatever the head callback saw.
bool before_head(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return true;
        default:
            return false;
    }
}

// The URL as curl will take it: the bytes it refuses (controls, space, DEL) as %XX, so that a URL
// such as a clip's with a blank in it can still be fetched. A NUL cannot be sent at all: curl would
// cut the URL there and fetch something else than was asked.
std::expected<std::string, Failure> wire_url(std::string_view url) {
    if (url.find('\0') != std::string_view::npos) return failure(Stage::Send, "URL holds a NUL byte");
    return text::percent_encode_controls(url);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

// Where a redirect leads: its Location read against the URL that answered, as curl itself would
// (blanks and other unsendable bytes escaped).
std::expected<std::string, Failure> redirect_target(const std::string& from, const std::string& location) {
    UrlHandle url(curl_url());
    if (!url) return failure(Stage::Build, "out of memory while following a redirect");
    if (curl_url_set(url.get(), CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return failure(Stage::Send, "redirect to an unusable Location");
    }
    auto target = url_part(url.get(), CURLUPART_URL);
    if (!target) return failure(Stage::Send, "redirect to an unusable Location");
    return *target;
}

// Scheme, host and port (the scheme's default when none is written); none for a URL that does not
// parse, which matches no origin.
std::optional<std::string> origin_of(const std::string& text) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    std::string out = *scheme + "://" + *host + ":" + *port;
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

constexpr int max_redirects = 10;

}  // namespace

boost::asio::awaitable<std::expected<Response, Failure>> send(Request request) {
    // Real time, as curl counts it: the one total timeout spans every hop of a redirect chain.
    const auto deadline = std::chrono::steady_clock::now() + effective_timeout(request.timeout);
    auto url = wire_url(request.url);
    if (!url) co_return std::unexpected(url.error());
    Hop hop{request.method, std::move(*url), std::move(request.body), std::move(request.content_type)};
    const auto origin = origin_of(hop.url);

    for (int redirects = 0;; ++redirects) {
        const auto left = std::max<clock::Duration>(std::chrono::milliseconds(1),
                                                    deadline - std::chrono::steady_clock::now());
        auto prepared = prepare(request, hop, left);
        if (!prepared) co_return std::unexpected(prepared.error());
        auto transfer = std::move(*prepared);

        driver().start(transfer);
        auto [ec] = co_await transfer->done->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            driver().cancel(transfer);
            throw boost::system::system_error(ec);
        }

        long status = 0;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (transfer->redirect) {
            if (redirects == max_redirects)
                co_return failure(Stage::Send,
                                  "Maximum (" + std::to_string(max_redirects) + ") redirects followed");
            auto target = redirect_target(hop.url, transfer->location);
            if (!target) co_return std::unexpected(target.error());
            hop.url = std::move(*target);
            // Browsers' rule, and curl's: 301, 302 and 303 turn a POST into a bodiless GET, 303
            // anything but HEAD; 307 and 308 repeat the request as it was.
            const bool to_get = ((status == 301 || status == 302) && hop.method == "POST") ||
                                (status == 303 && hop.method != "HEAD" && hop.method != "GET");
            if (to_get) {
                hop.method = "GET";
                hop.body.reset();
                hop.content_type.clear();
            }
            // Once the chain has left the origin, the credential stays out of it, also on a way back
            // (and so after any https to http step).
            hop.with_credential = hop.with_credential && origin && origin_of(hop.url) == origin;
            continue;
        }
        if (transfer->too_large) {
            co_return std::unexpected(Failure{Stage::Body,
                                              "body of the " + std::to_string(status) + " " +
                                                  reason_phrase(status) + " reply exceeds the limit of " +
                                                  std::to_string(request.body_limit) + " bytes",
                                              status});
        }
        if (transfer->head_only) co_return Response{.status = status};
        if (transfer->result != CURLE_OK) {
            const bool body_stage = transfer->final_head && !before_head(transfer->result);
            if (!body_stage) co_return failure(Stage::Send, describe(*transfer));
            // The head did arrive: callers judge its status before the body's failure.
            co_return std::unexpected(Failure{Stage::Body, describe(*transfer), status});
        }
        co_return Response{.status = status, .body = std::move(transfer->body)};
    }
}

void status_first(std::expected<Response, Failure>& reply) {
    if (!reply && reply.error().stage == Stage::Body && reply.error().status != 0 &&
        (reply.error().status < 200 || reply.error().status > 299)) {
        reply = Response{.status = reply.error().status};
    }
}

std::string failure_text(const Failure& failure, const Phrases& phrases) {
    switch (failure.stage) {
        case Stage::Build:
            return std::string(client_build_failed) + failure.description;
        case Stage::Send:
            return std::string(phrases.send) + failure.description;
        case Stage::Body:
            break;
    }
    return std::string(phrases.parse) + failure.description;
}

std::string status_text(long status) {
    return std::to_string(status) + " " + reason_phrase(status);
}

std::string status_failure_text(long status) {
    return "HTTP " + status_text(status);
}

std::string reason_phrase(long status) {
    return std::string(standard_reason_phrase(status).value_or("<unknown status code>"));
}

clock::Duration effective_timeout(clock::Duration wanted) {
    const auto cap = process::settings().timeout_cap;
    // The cap only ever shortens.
    if (cap && *cap < wanted) return *cap;
    return wanted;
}

std::optional<std::filesystem::path> trusted_ca_file() {
    return process::settings().trusted_ca_file;
}

}  // namespace velk::http

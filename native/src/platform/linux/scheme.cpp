// The pages' URI scheme: the embedded pages and, on the same origin, the pages' requests.

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "platform/builtins.hpp"
#include "platform/http.hpp"
#include "platform/linux/backend.hpp"
#include "platform/log.hpp"
#include "platform/page_bridge.hpp"
#include "platform/runtime.hpp"
#include "platform/startup_stamps.hpp"

namespace velk::platform::linux_desktop {
namespace {

// The bytes move into a heap-allocated holder, so the GBytes points straight at their buffer
// without a copy. The free function deletes the holder once the last reference to the GBytes is
// dropped.
GBytes* bytes_of(Bytes bytes) {
    auto holder = std::make_unique<Bytes>(std::move(bytes));
    auto* data = holder->data();
    auto size = holder->size();
    return g_bytes_new_with_free_func(
        data, size, [](gpointer p) { std::unique_ptr<Bytes>(static_cast<Bytes*>(p)); }, holder.release());
}

// The holder here is an extra reference to the shared text, so a page goes out without being
// copied from the cache, and its text lives until both the cache and the response have let go.
GBytes* bytes_of(std::shared_ptr<const std::string> text) {
    auto holder = std::make_unique<std::shared_ptr<const std::string>>(std::move(text));
    auto* data = (*holder)->data();
    auto size = (*holder)->size();
    return g_bytes_new_with_free_func(
        data, size,
        [](gpointer p) {
            std::unique_ptr<std::shared_ptr<const std::string>>(
                static_cast<std::shared_ptr<const std::string>*>(p));
        },
        holder.release());
}

// Content-Type goes into the response headers as well: the content-type setter alone does not
// reach a page's fetch().
void respond(WebKitURISchemeRequest* request, int status, const std::string& content_type, GBytes* body,
             bool no_store) {
    // The stream takes its own reference to the body. The one passed in belongs to this function,
    // which still needs it for the size and drops it at the end, so callers must not unref what
    // they pass.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                          http::reason_phrase(status).c_str());
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    if (no_store) soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    // The request itself is not released here. A caller that kept it beyond the scheme callback
    // drops its own reference afterwards.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void respond_answer(WebKitURISchemeRequest* request, bridge::Answer answer) {
    respond(request, answer.status, answer.content_type, bytes_of(std::move(answer.body)), true);
}

void respond_error(WebKitURISchemeRequest* request, int status, const std::string& text) {
    respond(request, status, "text/plain; charset=utf-8", bytes_of(Bytes(text.begin(), text.end())), true);
}

// Decodes in a loop through a fixed buffer, because the decompressed size is not known beforehand.
// A page of 150000 bytes takes three rounds: 65536, 65536 and 18928.
Result<std::string> brotli_decode(std::string_view stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return fail("brotli: out of memory");
    std::string out;
    size_t available_in = stored.size();
    auto* next_in = reinterpret_cast<const uint8_t*>(stored.data());
    uint8_t buffer[65536];
    for (;;) {
        size_t available_out = sizeof buffer;
        uint8_t* next_out = buffer;
        auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                    &next_out, nullptr);
        // Appended before the result is examined, since the round that reports success can also
        // deliver the last bytes.
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // A request for more input ends here too: the whole input was offered from the first
        // round, so a truncated page can never complete.
        return fail("brotli: the stored page is damaged");
    }
}

void serve_page(App& app, WebKitURISchemeRequest* request, const bridge::UriParts& uri) {
    auto& b = app.backend();
    if (uri.host != bridge::own_host) return respond_error(request, 404, "not found");
    const EmbeddedAsset* asset = b.config.find_asset ? b.config.find_asset(uri.path) : nullptr;
    if (!asset) return respond_error(request, 404, "not found");
    // Keyed by the asset's own path rather than the requested one, so different request paths that
    // resolve to the same asset share one decoded copy.
    auto it = b.pages.find(asset->path);
    if (it == b.pages.end()) {
        auto text = brotli_decode(asset->brotli);
        // A failure leaves nothing in the cache, so the next request for the page decodes again
        // and logs again.
        if (!text) {
            log::error_line("[window] " + std::string(asset->path) + ": " + text.error());
            return respond_error(request, 500, text.error());
        }
        it = b.pages.emplace(std::string(asset->path), std::make_shared<const std::string>(std::move(*text)))
                 .first;
    }
    respond(request, 200, std::string(asset->mime), bytes_of(it->second), false);
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buffer[65536];
    for (;;) {
        gsize read = 0;
        // This call blocks until the buffer is full or the stream ends, so a short count means the
        // end. A body of 70000 bytes gives 65536 and then 4464; one of exactly 65536 needs a
        // second read that returns 0.
        if (!g_input_stream_read_all(stream, buffer, sizeof buffer, &read, nullptr, nullptr)) break;
        body.append(buffer, read);
        if (read < sizeof buffer) break;
    }
    g_object_unref(stream);
    return body;
}

// Keeps a missing header (nullopt) apart from one that is present but empty.
std::optional<std::string> header(SoupMessageHeaders* headers, const char* name) {
    if (!headers) return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// One request waiting for its answer. The answer may come from any thread; the response is
// always written on the main thread. A command that drops its replier unanswered still gets
// the page's promise settled.
struct Pending {
    // Takes a reference of its own, because the answer may come long after the scheme callback has
    // returned.
    explicit Pending(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // Runs when the last copy of the replier is gone. The lambda captures the bare request and not
    // `this`, which no longer exists if the work has to be queued.
    ~Pending() {
        if (auto* r = request.exchange(nullptr)) {
            runtime::run_on_main([r] {
                respond_error(r, 500, "the command ended without an answer");
                g_object_unref(r);
            });
        }
    }
    void answer(Result<InvokeReply> reply) {
        // The exchange claims the request atomically: whichever caller gets the non-null pointer
        // must finish the request and drop its reference, and later calls find null and do
        // nothing.
        auto* r = request.exchange(nullptr);
        if (!r) return;  // answered once already
        // The reply is encoded on the calling thread, while the capture is built; only the writing
        // of the response waits for the main thread.
        runtime::run_on_main([r, answer = bridge::encode_answer(std::move(reply))]() mutable {
            respond_answer(r, std::move(answer));
            g_object_unref(r);
        });
    }
    std::atomic<WebKitURISchemeRequest*> request;
};

// Checks run from the window to the origin, method and command path, and the body is read only
// after they pass. Until `pending` exists a refusal is answered directly; from then on every
// answer must go through it, or the request would be finished twice.
void handle_ipc(App& app, WebKitURISchemeRequest* request, const char* uri, const bridge::UriParts& parts) {
    auto& b = app.backend();
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    WindowSlot* slot = view ? slot_of_view(app, view) : nullptr;
    if (!slot) return respond_error(request, 403, "request from an unknown view refused");
    const char* view_uri = webkit_web_view_get_uri(view);
    const std::string page_uri = view_uri ? view_uri : "";
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto origin = header(headers, "Origin");
    // The origin is passed on as an optional, so the check can tell an absent header from an empty
    // one. The page address comes from the view, not from the request.
    if (auto own = bridge::check_own_origin(uri, page_uri, origin); !own) {
        log::error_line(std::string("[window] ") + uri + ": " + own.error());
        return respond_error(request, 403, own.error());
    }
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST")
        return respond_error(request, 405, "IPC requests are POST");
    auto command = bridge::command_from_path(parts.path);
    if (!command) return respond_error(request, 400, command.error());
    auto args = bridge::decode_body(header(headers, "Content-Type").value_or(""), read_body(request));
    if (!args) return respond_error(request, 400, args.error());

    if (stamps::enabled()) stamps::stamp(slot->config.label + " asks " + *command);
    // The window label comes from the slot that owns the view, so a page cannot issue a command in
    // the name of another window.
    InvokeRequest call{*command, std::move(*args), slot->config.label};
    auto pending = std::make_shared<Pending>(request);
    // Built-in commands take precedence: they are run and answered right here, and the
    // application's handler never sees them.
    if (builtins::is_builtin(call.command)) {
        pending->answer(builtins::run(app, b.config.check_permission, call, bridge::origin_of(page_uri)));
        return;
    }
    // Copies of the replier share one `pending`, so a handler may keep a copy and answer later
    // from another thread. Dropping them all unanswered triggers the destructor's 500.
    Replier reply = [pending](Result<InvokeReply> value) { pending->answer(std::move(value)); };
    // Copied first, because `call` has been moved from by the time the not-found text is built.
    const std::string name = call.command;
    // A false return means the handler does not know the command. Had it replied all the same, the
    // not-found answer would be ignored as a second one.
    if (!b.on_command || !b.on_command(app, std::move(call), reply))
        reply(fail(bridge::not_found_text(name)));
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    App& app = *static_cast<App*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto parts = bridge::parse_uri(uri ? uri : "");
    if (!parts) return respond_error(request, 400, parts.error());
    stamps::stamp("web process up (first page request)");
    // Commands are split off by path prefix before the host is compared; serve_page does that
    // comparison for pages, while handle_ipc relies on its origin check.
    if (parts->path.starts_with(bridge::ipc_prefix)) return handle_ipc(app, request, uri, *parts);
    serve_page(app, request, *parts);
}

}  // namespace

// Must run before the first window loads a page, as start() arranges. The context keeps a bare
// pointer to `app`, so the App has to outlive every request.
void register_scheme(App& app) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, std::string(bridge::scheme).c_str(), on_request, &app,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marks the scheme as a secure origin, so the web features reserved for secure contexts are
    // open to the pages.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(bridge::scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(bridge::scheme).c_str());
}

}  // namespace velk::platform::linux_desktop

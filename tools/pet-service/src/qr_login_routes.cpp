// QR sign-in sessions: create, long poll, cancel, and the phone's side for tests.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pet_service/qr_login.hpp"

namespace pet_service::qr {
namespace {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

// Keeps the QR sign-in sessions of a server and answers the client's long polls as their status
// changes. Create adds a session as NEW; the admin routes or the functions at the end play the
// phone and set a new status, raising the version. A poll answers as soon as the version differs
// from the one last reported, or when its hold time is over. The mutex in the shared state guards
// the list, the counter and the hold time, whichever thread a handler runs on.
struct Session {
    SessionInfo info;
    json confirmed = json::object();
    std::chrono::steady_clock::time_point expires_at;
    std::uint64_t version = 0;   // grows with every change of the status
    std::uint64_t reported = 0;  // the version the last poll answered
};

// The list is in order of creation, which lets find() treat its last entry as the newest.
struct Sessions {
    std::mutex mutex;
    std::vector<Session> list;
    std::uint64_t next = 0;
    std::chrono::milliseconds hold{25000};
};

Sessions& state(Server& server) {
    return server.extension<Sessions>();
}

// The caller must hold the mutex and use the pointer only while holding it: a create may grow the
// vector and move its elements. Null means no session or an unknown id.
Session* find(Sessions& all, const std::string& qr_id) {
    if (all.list.empty()) return nullptr;
    if (qr_id.empty()) return &all.list.back();
    for (auto& session : all.list)
        if (session.info.qrId == qr_id) return &session;
    return nullptr;
}

bool set_status(Server& server, const std::string& qr_id, const std::string& status,
                const json* data = nullptr) {
    auto& all = state(server);
    std::lock_guard lock(all.mutex);
    auto* session = find(all, qr_id);
    if (!session) return false;
    session->info.status = status;
    if (data) session->confirmed = *data;
    // Raised even when the status stays the same, so a repeated scan also releases a waiting poll.
    ++session->version;
    return true;
}

// Lets an admin body name no session: the newest one is meant.
std::string body_qr_id(const json& body) {
    return body.value("qrId", std::string());
}

json parse_object(const std::string& text) {
    auto parsed = json::parse(text, nullptr, false);
    return parsed.is_object() ? parsed : json::object();
}

// Called with the mutex held. Marks the current version as reported, so the next poll waits for a
// further change.
json poll_answer(Session& session) {
    session.reported = session.version;
    ++session.info.polls;
    // The deadline is looked at when an answer is built, and applies to NEW alone; a scanned
    // session does not time out here.
    if (session.info.status == "NEW" && std::chrono::steady_clock::now() >= session.expires_at) {
        session.info.status = "EXPIRED";
    }
    json data = json::object();
    data["status"] = session.info.status;
    if (session.info.status == "CONFIRMED") {
        // The confirmation's fields are merged beside status, so {"token":"t"} gives status and
        // token on one level. A field named status would replace the one set above.
        for (const auto& [key, value] : session.confirmed.items()) data[key] = value;
    }
    return json{{"code", 0}, {"msg", "ok"}, {"data", data}};
}

// Takes the request by value because the coroutine outlives the call that started it. A fresh
// session has version 0 and reported 0, so its first poll waits; a scan makes the version 1, and a
// check about 5 ms later answers SCANNED.
asio::awaitable<Reply> poll(Server& server, Request request) {
    const auto qr_id = request.query_param("qrId").value_or("");
    const auto secret = request.query_param("qrSecret").value_or("");
    auto& all = state(server);
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard lock(all.mutex);
        // Fixed once at the start, so a changed hold time applies to later polls, not to those
        // already waiting.
        until = std::chrono::steady_clock::now() + all.hold;
    }
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(all.mutex);
            Session* session = nullptr;
            // Looked up again on each pass, since the list may have grown while the lock was
            // released. A wrong secret gets the same answer as an unknown id.
            for (auto& candidate : all.list)
                if (candidate.info.qrId == qr_id && candidate.info.qrSecret == secret) session = &candidate;
            if (!session || session->info.status == "CANCELLED") {
                co_return Reply::json(R"({"code":40401,"msg":"二维码不存在","data":null})");
            }
            if (session->version != session->reported || std::chrono::steady_clock::now() >= until) {
                co_return Reply::json(poll_answer(*session).dump());
            }
        }
        // The lock's scope has ended before this wait; holding a mutex across a suspension would
        // block other handlers. When the server stops, cancellation makes the wait throw, which
        // ends the poll.
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

void install(Server& server) {
    server.route("POST", "/pet-api/api/qrlogin/create", [&server](const Request& request) {
        const auto body = parse_object(request.body);
        auto& all = state(server);
        std::lock_guard lock(all.mutex);
        const auto n = ++all.next;
        Session session;
        session.info.qrId = "qr-" + std::to_string(n);
        // The & and + make the client encode the secret: in a query, a bare & ends the parameter
        // and a bare + decodes to a space, so the poll would not find the session.
        session.info.qrSecret = "s&" + std::to_string(n * 7919) + "+x";
        session.info.qrContent = "https://velk.example/qr/login?id=" + session.info.qrId;
        session.info.clientName = body.value("clientName", std::string());
        session.info.clientOs = body.value("clientOs", std::string());
        session.info.status = "NEW";
        session.expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Built before the session is moved into the list, as its strings are gone afterwards.
        json data = {{"qrId", session.info.qrId},
                     {"qrSecret", session.info.qrSecret},
                     {"qrContent", session.info.qrContent},
                     {"expiresIn", 120}};
        all.list.push_back(std::move(session));
        return Reply::json(json{{"code", 0}, {"msg", "ok"}, {"data", data}}.dump());
    });
    server.route_async("GET", "/pet-api/api/qrlogin/poll",
                       [&server](Request request) { return poll(server, std::move(request)); });
    server.route("POST", "/pet-api/api/qrlogin/cancel", [&server](const Request& request) {
        const auto body = parse_object(request.body);
        auto& all = state(server);
        std::lock_guard lock(all.mutex);
        // Id and secret must both match. The answer is the same success whether or not a session
        // was found; a poll waiting on a cancelled one gets the not-found reply on its next pass.
        for (auto& session : all.list) {
            if (session.info.qrId == body.value("qrId", std::string()) &&
                session.info.qrSecret == body.value("qrSecret", std::string())) {
                session.info.status = "CANCELLED";
                ++session.version;
            }
        }
        return Reply::json(R"({"code":0,"msg":"ok","data":null})");
    });

    // Builds a handler for one action. The action is captured by value, because the parameter is
    // gone when the handler runs. Confirm is separate from the others since it also carries data;
    // the rest use the action as the new status.
    auto admin = [&server](std::string action) {
        return [&server, action](const Request& request) {
            const auto body = parse_object(request.body);
            bool ok = false;
            if (action == "confirm") {
                const json data = body.contains("data") ? body["data"] : json::object();
                ok = set_status(server, body_qr_id(body), "CONFIRMED", &data);
            } else {
                ok = set_status(server, body_qr_id(body), action);
            }
            return ok ? Reply::json(R"({"ok":true})")
                      : Reply::json(R"({"ok":false,"msg":"no session"})", 404);
        };
    };
    server.route("POST", "/__admin/qr/scan", admin("SCANNED"));
    server.route("POST", "/__admin/qr/confirm", admin("confirm"));
    server.route("POST", "/__admin/qr/reject", admin("REJECTED"));
    server.route("POST", "/__admin/qr/expire", admin("EXPIRED"));
    server.route("POST", "/__admin/qr/hold", [&server](const Request& request) {
        const auto body = parse_object(request.body);
        // Without ms the hold goes back to 25000, the starting value.
        set_poll_hold(server, std::chrono::milliseconds(body.value("ms", 25000)));
        return Reply::json(R"({"ok":true})");
    });
    server.route("GET", "/__admin/qr/sessions", [&server](const Request&) {
        json out = json::array();
        // sessions() takes the lock itself and returns copies, so this handler must not hold the
        // mutex when calling it.
        for (const auto& session : sessions(server)) {
            out.push_back({{"qrId", session.qrId},
                           {"qrContent", session.qrContent},
                           {"clientName", session.clientName},
                           {"clientOs", session.clientOs},
                           {"status", session.status},
                           {"polls", session.polls}});
        }
        return Reply::json(out.dump());
    });
}

RouteModule qr_module("qr-login", &install);

}  // namespace

std::vector<SessionInfo> sessions(Server& server) {
    auto& all = state(server);
    std::lock_guard lock(all.mutex);
    std::vector<SessionInfo> out;
    for (const auto& session : all.list) out.push_back(session.info);
    return out;
}

// Text that is not a JSON object counts as an empty one, so the session is still confirmed, just
// without extra fields. False means no session matched.
bool confirm(Server& server, const std::string& qr_id, const std::string& data_json) {
    const auto data = parse_object(data_json);
    return set_status(server, qr_id, "CONFIRMED", &data);
}
bool scan(Server& server, const std::string& qr_id) {
    return set_status(server, qr_id, "SCANNED");
}
bool reject(Server& server, const std::string& qr_id) {
    return set_status(server, qr_id, "REJECTED");
}
bool expire(Server& server, const std::string& qr_id) {
    return set_status(server, qr_id, "EXPIRED");
}

void set_poll_hold(Server& server, std::chrono::milliseconds hold) {
    auto& all = state(server);
    std::lock_guard lock(all.mutex);
    all.hold = hold;
}

}  // namespace pet_service::qr

// The push service's admin routes on the HTTP stand-in.

#include <nlohmann/json.hpp>

#include "pet_service/push.hpp"
#include "pet_service/server.hpp"

namespace pet_service {
namespace {

using nlohmann::json;

// Reads the request body leniently. With exceptions switched off, text that does not parse gives a
// discarded value, which is not an object, so bad JSON, arrays and plain numbers all become {}.
// Callers can therefore use contains() and value() without checking the type first.
json body_of(const Request& request) {
    if (request.body.empty()) return json::object();
    auto value = json::parse(request.body, nullptr, false);
    return value.is_object() ? value : json::object();
}

// Turns the push server's bool into an answer: true becomes 200-style JSON, false becomes a 409,
// so a caller can tell that nothing was sent.
Reply done(bool ok) {
    return ok ? Reply::json(R"({"ok":true})")
              : Reply::json(R"({"ok":false,"msg":"no open connection"})", 409);
}

std::string_view kind_name(PushFrame::Kind kind) {
    switch (kind) {
        case PushFrame::Kind::Text:
            return "text";
        case PushFrame::Kind::Binary:
            return "binary";
        case PushFrame::Kind::Ping:
            return "ping";
        case PushFrame::Kind::Pong:
            return "pong";
        case PushFrame::Kind::Close:
            return "close";
    }
    // Reached only by a value outside the enumerators; without it the function would end with no
    // return value.
    return "text";
}

}  // namespace

// The handlers keep a reference to push, so it has to outlive the routes registered here.
void attach_push_admin(Server& server, PushServer& push) {
    server.route("POST", "/__admin/push/refuse", [&push](const Request& request) {
        const auto body = body_of(request);
        std::optional<int> times;
        // A missing or non-integer count leaves times empty, which is passed on as "no count
        // given" and not as zero.
        if (body.contains("times") && body["times"].is_number_integer()) times = body["times"].get<int>();
        // Defaults cover absent keys only. A key of the wrong type, such as "status":"403", makes
        // value() throw, and the session answers that with a 500.
        push.refuse_upgrades(body.value("status", 403), times, body.value("reason", std::string()));
        return done(true);
    });
    server.route("POST", "/__admin/push/accept", [&push](const Request&) {
        push.accept_upgrades();
        return done(true);
    });
    server.route("POST", "/__admin/push/send", [&push](const Request& request) {
        const auto body = body_of(request);
        const auto kind = body.value("kind", std::string("text"));
        auto data = body.value("data", std::string());
        if (kind == "binary") return done(push.send_binary(std::move(data)));
        if (kind == "ping") return done(push.send_ping(std::move(data)));
        if (kind == "pong") return done(push.send_pong(std::move(data)));
        if (kind == "close") {
            std::optional<std::uint16_t> code;
            // A negative number or a string counts as no code, so the close is sent with an empty
            // optional.
            if (body.contains("code") && body["code"].is_number_unsigned())
                code = body["code"].get<std::uint16_t>();
            return done(push.send_close(code));
        }
        // Any other kind, including a misspelt one, is sent as text.
        return done(push.send_text(std::move(data)));
    });
    server.route("POST", "/__admin/push/drop", [&push](const Request&) { return done(push.drop()); });
    server.route("POST", "/__admin/push/send-invalid-text",
                 [&push](const Request&) { return done(push.send_invalid_text()); });
    server.route("POST", "/__admin/push/hold", [&push](const Request& request) {
        // An empty body means on; sending {"on":false} is what lets reading continue.
        push.hold_reading(body_of(request).value("on", true));
        return done(true);
    });
    server.route("POST", "/__admin/push/answer-pings", [&push](const Request& request) {
        push.set_answer_pings(body_of(request).value("on", true));
        return done(true);
    });
    server.route("GET", "/__admin/push/sessions", [&push](const Request&) {
        json out = json::array();
        for (const auto& session : push.sessions()) {
            json headers = json::array();
            // Each header becomes a two-element array, not an object member, so repeated names and
            // their order survive.
            for (const auto& [name, value] : session.headers) headers.push_back({name, value});
            json received = json::array();
            for (const auto& frame : session.received) {
                json item{{"kind", kind_name(frame.kind)}, {"data", frame.data}};
                // The "code" key appears only for frames that carried a close code.
                if (frame.close_code) item["code"] = *frame.close_code;
                received.push_back(std::move(item));
            }
            out.push_back({{"target", session.target},
                           {"headers", std::move(headers)},
                           {"accepted", session.accepted},
                           {"refusedStatus", session.refused_status},
                           {"open", session.open},
                           {"received", std::move(received)}});
        }
        // Frame data may hold bytes that are not UTF-8, on which a strict dump would throw; they
        // are written as replacement characters instead.
        return Reply::json(out.dump(-1, ' ', false, json::error_handler_t::replace));
    });
    server.route("POST", "/__admin/push/reset", [&push](const Request&) {
        push.reset();
        return done(true);
    });
}

}  // namespace pet_service

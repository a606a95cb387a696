#pragma once

// The stand-in push service: a WebSocket server on loopback that the program's realtime channel
// connects to, scripted by tests in-process.
//
//   pet_service::PushServer push;                  // 127.0.0.1, a free port, running at once
//   velk::testing::use_dev_service({}, push.base_url());  // tests/support/process.hpp
//   push.wait_for_sessions(1);
//   push.send_text(R"({"data":{"generatedVideoUrl":"http://x/a.mp4"}})");
//   push.sessions()[0].received                    // what the client sent, in order
//
// Every upgrade request opens a session, accepted or not; the session records the request's
// target and headers and every frame the client sent afterwards. The send_* calls and drop()
// act on the newest session whose connection is open, and return false when there is none.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pet_service {

// A text frame whose payload is not UTF-8, which a client must refuse.
inline constexpr std::string_view invalid_utf8_text = "{\"type\":\"\xff\xfe\"}";

// A final, unmasked text frame as the bytes on the wire, written past the WebSocket layer so that
// nothing checks its payload; short payloads only (under 126 bytes, one length byte).
inline std::string raw_text_frame(std::string_view payload) {
    if (payload.size() >= 126) throw std::length_error("raw_text_frame: payload of 126 bytes or more");
    std::string frame{'\x81', static_cast<char>(payload.size())};
    frame += payload;
    return frame;
}

struct PushOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port, see PushServer::port(); 48182 in development
};

struct PushFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data{};                         // payload (close: the reason text)
    std::optional<std::uint16_t> close_code{};  // close: the status code, none when the frame had none
};

struct PushSession {
    std::string target{};                                        // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers{};  // in the order received
    bool accepted = false;                                       // the upgrade was accepted
    int refused_status = 0;                                      // the status of a refused upgrade
    bool open = false;                                           // the WebSocket connection is still open
    bool writes_stalled = false;                                 // flood_pings(): the client took no more
    std::vector<PushFrame> received{};                           // what the client sent, in order

    std::size_t count(PushFrame::Kind kind, std::string_view data) const;
    std::size_t count(PushFrame::Kind kind) const;
};

class Server;

// Admin routes of the HTTP stand-in that script `push` from other processes (JSON bodies):
//   POST /__admin/push/refuse       {"status":403,"times":1,"reason":"Forbidden"}
//   POST /__admin/push/accept
//   POST /__admin/push/send         {"kind":"text|binary|ping|pong|close","data":"…","code":1000}
//   POST /__admin/push/drop
//   POST /__admin/push/send-invalid-text  the frame of send_invalid_text(), then reading on
//   POST /__admin/push/hold         {"on":true}
//   POST /__admin/push/answer-pings {"on":true}
//   GET  /__admin/push/sessions     every session: target, headers, accepted, refusedStatus, open, received
//   POST /__admin/push/reset
// send and drop answer 409 when no connection is open. `push` must outlive `server`'s use of it.
void attach_push_admin(Server& server, class PushServer& push);

class PushServer {
  public:
    explicit PushServer(PushOptions options = {});
    ~PushServer();  // stop()
    PushServer(const PushServer&) = delete;
    PushServer& operator=(const PushServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "ws://127.0.0.1:<port>"
    void stop();                   // closes every connection and joins the thread

    // Upgrades are accepted until refuse_upgrades(); times: how many to refuse, none for all;
    // reason: the status line's reason phrase, empty for the standard one.
    void refuse_upgrades(int status, std::optional<int> times = std::nullopt, std::string reason = {});
    void accept_upgrades();
    // Answer each text {"type":"ping"} with {"type":"pong"}; off (silent) by default.
    void set_answer_pings(bool on);

    bool send_text(std::string text);
    bool send_binary(std::string bytes);
    bool send_ping(std::string payload = {});
    bool send_pong(std::string payload = {});
    bool send_close(std::optional<std::uint16_t> code = std::nullopt);
    // While held, connections read nothing more from their clients (so a close frame goes
    // unanswered); a read already waiting still takes its one frame.
    void hold_reading(bool on);
    bool drop();  // closes the TCP connection without a close frame
    // Sends invalid_utf8_text as a text frame and from then on only reads the connection's bytes,
    // answering nothing and never closing: the session stays open until the client ends it.
    bool send_invalid_text();
    // Stops reading the connection and sends pings, as fast as the client takes them, until one
    // waits a second to get out: the client's automatic pongs, which nobody reads, then fill the
    // connection and hold its writes. Returns once that happened (false when there is no open
    // connection or the client kept taking them for `limit`); the session stays open until the
    // client ends it.
    bool flood_pings(std::chrono::milliseconds limit = std::chrono::seconds(30));

    std::vector<PushSession> sessions() const;
    std::size_t session_count() const;
    // Blocks until `done` holds for the sessions, or the real-time limit passes.
    bool wait_until(const std::function<bool(const std::vector<PushSession>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // The newest session has at least n frames of that kind (and data, when given).
    bool wait_for_frames(PushFrame::Kind kind, std::size_t n, std::optional<std::string> data = std::nullopt,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    void reset();  // forgets sessions and scripts; open connections stay

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace pet_service

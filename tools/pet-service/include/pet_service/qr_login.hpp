#pragma once

// The stand-in's QR sign-in sessions, driven by a test as the phone app would drive the real
// service: scan, confirm, reject, or let the session expire.
//
//   auto id = pet_service::qr::sessions(server).back().qrId;
//   pet_service::qr::confirm(server, id, R"({"tokenValue":"t","userId":1,"petId":7})");
//
// A poll answers at once when the session changed since the last poll answered it, else waits
// for a change up to the hold time (25 s, see set_poll_hold) and answers the status it has then.
// A poll with an unknown qrId or a wrong secret answers {"code":40401,...}. Admin routes do the
// same for other processes (JSON bodies; "qrId" left out means the newest session):
//   POST /__admin/qr/scan      {"qrId"}
//   POST /__admin/qr/confirm   {"qrId","data":{...fields of the confirmed poll's data}}
//   POST /__admin/qr/reject    {"qrId"}
//   POST /__admin/qr/expire    {"qrId"}
//   POST /__admin/qr/hold      {"ms"}
//   GET  /__admin/qr/sessions

#include <chrono>
#include <string>
#include <vector>

#include "pet_service/server.hpp"

namespace pet_service::qr {

struct SessionInfo {
    std::string qrId;
    std::string qrSecret;
    std::string qrContent;
    std::string clientName;
    std::string clientOs;
    std::string status;  // NEW, SCANNED, CONFIRMED, REJECTED, EXPIRED, CANCELLED
    int polls = 0;       // polls answered
};

std::vector<SessionInfo> sessions(Server& server);
// `data_json`: the members of the confirmed poll's data besides "status", as a JSON object.
bool confirm(Server& server, const std::string& qr_id, const std::string& data_json);
bool scan(Server& server, const std::string& qr_id);
bool reject(Server& server, const std::string& qr_id);
bool expire(Server& server, const std::string& qr_id);
void set_poll_hold(Server& server, std::chrono::milliseconds hold);

}  // namespace pet_service::qr

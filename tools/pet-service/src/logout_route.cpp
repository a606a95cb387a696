// Token revocation: the service accepts any credential header and answers success; tests read
// the header it received from the recorded requests, or script another status or a delay.

#include "pet_service/server.hpp"

namespace {

void install(pet_service::Server& server) {
    server.route("POST", "/pet-api/api/qrlogin/logout", [](const pet_service::Request&) {
        return pet_service::Reply::json(R"({"code":0,"msg":"ok","data":null})");
    });
}

pet_service::RouteModule logout_module("qr-logout", &install);

}  // namespace

// The account's pets and the media queries: fixed, plausible answers. Tests script the replies
// they need (status, body, delay) over these.

#include "pet_service/server.hpp"

namespace {

using pet_service::Reply;
using pet_service::Request;

// Registers fixed JSON replies for the pet list, a pet's latest clip, the behavior profile and the
// update check. The clip reply alone depends on the request and on the running server's URL. The
// registration object at the end hands this function to the module list, from which a server
// installs it.
void install(pet_service::Server& server) {
    server.route("GET", "/pet-api/baby/babyList", [](const Request&) {
        return Reply::json(
            R"({"code":0,"msg":"ok","data":[{"id":7,"name":"Mochi","nickName":"","img":"","isCurrent":1},)"
            R"({"id":8,"name":"Bean","nickName":"","img":"","isCurrent":0}]})");
    });
    // With petId=8 the reply names /clips/8.mp4 under this server's base URL; without petId it
    // names /clips/0.mp4.
    server.route("GET", "/pet-api/lot/getPetLatestPosture/V2", [&server](const Request& request) {
        const auto pet = request.query_param("petId").value_or("0");
        return Reply::json(R"({"code":0,"msg":"ok","data":{"generatedVideoUrl":")" +
                           server.url("/clips/" + pet + ".mp4") + R"("}})");
    });
    server.route("GET", "/pet-api/pet/behavior/profile", [](const Request&) {
        return Reply::json(
            R"({"code":0,"msg":"ok","data":{"clips":[],"rules":{"enabled":true,"cooldownMs":8000}}})");
    });
    server.route("POST", "/pet-api/sysAppVersion/desktop/checkUpdate", [](const Request&) {
        return Reply::json(R"({"code":0,"msg":"ok","data":{"hasUpdate":false}})");
    });
}

pet_service::RouteModule pets_module("pets-and-media", &install);

}  // namespace

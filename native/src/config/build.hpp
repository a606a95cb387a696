#pragma once

// The settings the build was configured with (CMake cache variables VELK_BUILD_ENV,
// VELK_PROD_API_HOST, VELK_TEST_API_HOST, VELK_PROD_WS_HOST, VELK_TEST_WS_HOST, VELK_DEV_HOST).
// Only build.cpp sees the generated header, so changing a host rebuilds one file.

#include <string_view>

namespace velk::config {

struct BuildSettings {
    std::string_view env;  // "prod", or "dev" for a development build
    std::string_view prod_api_host;
    std::string_view test_api_host;
    std::string_view prod_ws_host;
    std::string_view test_ws_host;
    std::string_view dev_host;
};

const BuildSettings& build_settings();

}  // namespace velk::config

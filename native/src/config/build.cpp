/*
 * Gathers the generated header's macros into one constant object; the values are positional and
 * must follow BuildSettings' field order.
 */
#include "config/build.hpp"

#include "velk_build_settings.hpp"

namespace velk::config {

const BuildSettings& build_settings() {
    static const BuildSettings settings{
        VELK_SETTING_BUILD_ENV,    VELK_SETTING_PROD_API_HOST, VELK_SETTING_TEST_API_HOST,
        VELK_SETTING_PROD_WS_HOST, VELK_SETTING_TEST_WS_HOST,  VELK_SETTING_DEV_HOST,
    };
    return settings;
}

}  // namespace velk::config

#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace velk::platform::linux_desktop {

// The GError's message, or `fallback` when there is none; the error is freed.
inline std::string take_error(GError* error, std::string_view fallback) {
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
}

}  // namespace velk::platform::linux_desktop

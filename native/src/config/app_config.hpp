#pragma once

// The application's fixed description: identity, windows, icons and what the pages may call.
// All of it is compiled in; nothing is read from a file at run time.

#include <span>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace velk::config {

// Names the per-user folders (settings, clip cache, logs).
inline constexpr std::string_view identifier = "com.quorral.velkorrin";
inline constexpr std::string_view product_name = "Quorral";
inline constexpr std::string_view version = "1.0.0";

// The pages' own origin; a page from anywhere else may call none of the built-in operations.
inline constexpr std::string_view app_origin = "velk://localhost";

struct SemanticVersion {
    int major = 0, minor = 0, patch = 0;
    std::string_view pre_release;
    std::string_view build;
};

struct PackageInfo {
    std::string_view name;
    SemanticVersion version;
    std::string_view description;
    std::string_view authors;
    std::string_view package_name;
};

const PackageInfo& package_info();

// The three windows in the order they are created: pet, login, settings.
std::vector<platform::WindowConfig> window_table();

// The built-in operations the pages are granted, as "group.op" names (see docs/page-interface.md).
std::span<const std::string_view> granted_operations();
// The URLs the opener may open: each pattern's trailing "*" stands for any rest.
std::span<const std::string_view> opener_url_patterns();
// The window labels the grant covers.
std::span<const std::string_view> granted_windows();

// Decides a page's call of a built-in operation, testing in this order: own origin, window
// label, operation granted, and for opening a URL, its pattern.
Status check_permission(const platform::PermissionRequest& request);

// The installer's and the executable's icons, relative to the native folder, in this order.
std::span<const std::string_view> bundle_icons();

// The 16 x 16 RGBA default window icon (1,024 bytes), which the tray shows too.
const platform::Icon& default_window_icon();

// The whole configuration, serving pages from `pages`.
platform::AppConfig build_app_context(std::span<const platform::EmbeddedAsset> pages);

}  // namespace velk::config

#pragma once

// What the tray icon does when the user picks a menu item or clicks the icon.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace velk::tray {

// The menu callback (main thread): one case per item id; unknown ids are ignored.
void on_tray_menu_event(platform::App& app, const std::string& id);
// The icon callback (main thread): only a released left button toggles the pet.
void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event);
// The refresh item's task: prints the failure, nothing else (the refresh tells the tray itself).
boost::asio::awaitable<void> tray_refresh_task(platform::App& app);

// The pet id of a "pet:" item: an optional sign, then digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_pet_item_id(std::string_view text);

}  // namespace velk::tray

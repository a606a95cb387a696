#pragma once

// The tray icon's menu and labels in Chinese or English. The menu is built whole from the
// credential, the pet state, launch at login and the language of the moment.

#include <string>
#include <string_view>

#include "pets/pet_state.hpp"
#include "platform/app.hpp"
#include "platform/result.hpp"
#include "tray/texts.hpp"

namespace velk::tray {

inline constexpr std::string_view tray_id = "main-tray";

// `locale` "zh" or "en" exactly; anything else: the first preferred language decides.
TrayLabels tray_labels(platform::App& app);
std::string pet_display_name(const pets::PetItem& pet);

// On the main thread only. Also replaces the TrayAutostartItem handle when it is managed.
Result<platform::Menu> build_tray_menu(platform::App& app);
// From any thread, with no lock held: the rebuild runs on the main thread (at once when there).
void rebuild_tray_menu(platform::App& app);
// The main-thread task: a failed build keeps the old menu.
void rebuild_tray_menu_task(platform::App& app);

}  // namespace velk::tray

#pragma once

// Rules of the Linux desktop that need no display or bus: where the XDG folders are, what the
// autostart entry says, how locale names become language tags, what a tray menu looks like in
// dbusmenu terms and how long a stored secret may be. The desktop backend applies them; the
// unit tests pin them.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/app.hpp"
#include "platform/result.hpp"

namespace velk::platform::desktop {

// ---- XDG base folders ------------------------------------------------------------------------

enum class BaseDir { Cache, Data, Config };

// The base folder of one kind: the variable when it holds an absolute path, else the fallback
// below HOME (~/.cache, ~/.local/share, ~/.config). Relative values are ignored, as the base
// directory rules say. Fails when neither gives an absolute path.
Result<std::filesystem::path> xdg_base(BaseDir kind, std::optional<std::string_view> variable,
                                       std::optional<std::string_view> home);
// The same, read from the process environment.
Result<std::filesystem::path> xdg_base(BaseDir kind);

// ---- Launch at login ---------------------------------------------------------------------------

// The file name of the entry in $XDG_CONFIG_HOME/autostart.
std::string autostart_file_name(std::string_view identifier);
// The desktop entry that starts `executable` without arguments.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& executable);
// Whether an entry's text leaves it switched on (Hidden=true or X-GNOME-Autostart-enabled=false
// switch it off).
bool autostart_entry_enabled(std::string_view text);

// ---- Languages ---------------------------------------------------------------------------------

// Locale names as g_get_language_names() gives them ("zh_CN.UTF-8", "zh_CN", "zh", "C") turned into
// language tags ("zh-CN", "zh"), most preferred first, without duplicates and without C/POSIX.
std::vector<std::string> language_tags(const std::vector<std::string>& locale_names);

// ---- Tray menu as dbusmenu items ------------------------------------------------------------------

using MenuProperty = std::variant<std::string, bool, int>;

struct MenuNode {
    std::string item_id;  // the program's id; empty for separators
    std::map<std::string, MenuProperty> properties;
    std::vector<MenuNode> children;
};

// dbusmenu reads "_" in a label as a mnemonic marker, so a literal one is doubled.
std::string dbusmenu_label(std::string_view text);
// The top-level entries of `menu` as dbusmenu items with their properties.
std::vector<MenuNode> dbusmenu_layout(const Menu& menu);
// ARGB32 in network byte order, as StatusNotifierItem's IconPixmap carries it.
std::vector<std::uint8_t> argb_pixmap(const Icon& icon);

// ---- Secrets -----------------------------------------------------------------------------------

// The most UTF-16 code units one stored secret may take (2,560 bytes).
inline constexpr std::size_t secret_max_units = 1280;
// Success when the secret is UTF-8 text within the limit, else the reason.
Status check_secret_size(std::string_view secret);

}  // namespace velk::platform::desktop

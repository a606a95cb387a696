/*
 * Converts between the program's own values and the forms a Linux desktop uses: folder paths,
 * autostart entries, language tags, menu nodes, icon bytes and secret sizes. The public functions
 * share no mutable state and work from their arguments, apart from the one-argument xdg_base,
 * which reads the environment and hands over to the testable overload. Text bound for an autostart
 * entry passes through one escaping helper driven by a table, and an Exec argument is quoted
 * before that step. Menus become a tree of nodes by recursion through their submenus.
 */
#include "platform/desktop_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "platform/text.hpp"

namespace velk::platform::desktop {
namespace {

// An unset variable gives nullopt, a set but empty one an empty view. The view points into the
// environment's own storage, so use it before anything changes that variable.
std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A carriage return goes only from the end, so a line from a CRLF file still compares equal to
    // its plain form.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A character a desktop-entry value writes as an escape.
struct Escape {
    char c;
    std::string_view written;
};

// A string value: backslash, newline, carriage return and tab as escapes, on one line.
constexpr std::array<Escape, 4> string_escapes{{{'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}}};
// An Exec value: the string's backslash and newline escapes, and a field code sign doubled so
// that a path with "%" is taken literally; tabs and carriage returns stay inside the quotes.
constexpr std::array<Escape, 3> exec_escapes{{{'\\', "\\\\"}, {'\n', "\\n"}, {'%', "%%"}}};

// A single pass over the input: what an escape writes is not escaped again.
template <std::size_t N>
std::string escaped(std::string_view text, const std::array<Escape, N>& escapes) {
    std::string out;
    for (char c : text) {
        const auto escape = std::ranges::find(escapes, c, &Escape::c);
        if (escape != escapes.end()) {
            out += escape->written;
        } else {
            out += c;
        }
    }
    return out;
}

// One argument of an Exec line: quoted when it holds a reserved character, with the characters
// that stay special inside quotes escaped; then written as an Exec value.
std::string exec_argument(std::string_view arg) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs its quotes, or it would vanish from the command line. A percent sign
    // alone needs none: "50%" comes out as 50%%.
    const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string quoted;
    if (quote) quoted += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (quote) quoted += '"';
    // The second layer also doubles the backslashes that quoting added: a$b is quoted as "a\$b"
    // and written as "a\\$b", and one literal backslash ends up as four.
    return escaped(quoted, exec_escapes);
}

// A desktop-entry string value on one line.
std::string entry_string(std::string_view text) {
    return escaped(text, string_escapes);
}

MenuNode node_for(const MenuItem& item) {
    MenuNode node;
    node.item_id = item.id;
    switch (item.kind) {
        case MenuItem::Kind::Separator:
            // Separators return early, so they carry no id, label or enabled property.
            node.item_id.clear();
            node.properties["type"] = std::string("separator");
            return node;
        case MenuItem::Kind::Check:
            node.properties["toggle-type"] = std::string("checkmark");
            // The number matters: it selects the variant's int alternative, where the bare flag
            // would be stored as a bool.
            node.properties["toggle-state"] = item.checked ? 1 : 0;
            break;
        case MenuItem::Kind::Submenu:
            node.properties["children-display"] = std::string("submenu");
            for (const auto& child : item.children) node.children.push_back(node_for(child));
            break;
        case MenuItem::Kind::Plain:
            break;
    }
    node.properties["label"] = dbusmenu_label(item.text);
    node.properties["enabled"] = item.enabled;
    return node;
}

}  // namespace

Result<std::filesystem::path> xdg_base(BaseDir kind, std::optional<std::string_view> variable,
                                       std::optional<std::string_view> home) {
    // An accepted variable is the whole answer, with no ".cache" or the like appended; an empty
    // one counts as unset.
    if (variable && !variable->empty() && variable->front() == '/') return std::filesystem::path(*variable);
    if (!home || home->empty() || home->front() != '/') {
        return fail("cannot find the user's folders: neither the XDG variable nor HOME is an absolute path");
    }
    std::filesystem::path base(*home);
    switch (kind) {
        case BaseDir::Cache:
            return base / ".cache";
        case BaseDir::Data:
            return base / ".local" / "share";
        case BaseDir::Config:
            return base / ".config";
    }
    return base;
}

Result<std::filesystem::path> xdg_base(BaseDir kind) {
    const char* variable = kind == BaseDir::Cache  ? "XDG_CACHE_HOME"
                           : kind == BaseDir::Data ? "XDG_DATA_HOME"
                                                   : "XDG_CONFIG_HOME";
    return xdg_base(kind, env(variable), env("HOME"));
}

std::string autostart_file_name(std::string_view identifier) {
    return std::string(identifier) + ".desktop";
}

// Escaping keeps a line break in the name or path from starting a new line, and so a new key, in
// the entry.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& executable) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + entry_string(name) + "\n";
    text += "Exec=" + exec_argument(executable.string()) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

// Entries count as enabled until a line says otherwise, so empty text gives true. Nothing sets the
// flag back: Hidden=false after Hidden=true changes nothing. Values are compared exactly, so
// "True" has no effect.
bool autostart_entry_enabled(std::string_view text) {
    bool in_entry = false;
    bool enabled = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        // A last line without a newline empties the view, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header ends the entry's section, so a Hidden key further down in
            // another group is ignored.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const auto key = trim(line.substr(0, equals));
        const auto value = trim(line.substr(equals + 1));
        if (key == "Hidden" && value == "true") enabled = false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
    }
    return enabled;
}

std::vector<std::string> language_tags(const std::vector<std::string>& locale_names) {
    std::vector<std::string> tags;
    for (std::string_view name : locale_names) {
        // Cutting comes before the C/POSIX test, so "C.UTF-8" is dropped as well. "sr_RS@latin"
        // becomes "sr-RS".
        name = name.substr(0, name.find_first_of(".@"));
        if (name.empty() || name == "C" || name == "POSIX") continue;
        std::string tag(name);
        std::replace(tag.begin(), tag.end(), '_', '-');
        // The first occurrence keeps its place, which preserves the order of preference.
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    }
    return tags;
}

std::string dbusmenu_label(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

std::vector<MenuNode> dbusmenu_layout(const Menu& menu) {
    std::vector<MenuNode> nodes;
    for (const auto& item : menu.items) nodes.push_back(node_for(item));
    return nodes;
}

std::vector<std::uint8_t> argb_pixmap(const Icon& icon) {
    const std::size_t pixels = static_cast<std::size_t>(icon.width) * icon.height;
    std::vector<std::uint8_t> out;
    // Too few bytes give an empty result instead of a read past the end; surplus bytes are
    // ignored.
    if (icon.rgba.size() < pixels * 4) return out;
    out.reserve(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const auto* p = &icon.rgba[i * 4];
        // Moves alpha to the front byte by byte, so the host's byte order plays no part: 10 20 30
        // FF becomes FF 10 20 30.
        out.insert(out.end(), {p[3], p[0], p[1], p[2]});
    }
    return out;
}

Status check_secret_size(std::string_view secret) {
    const auto units = text::utf16_length(secret);
    if (!units) return fail("the secret is not UTF-8 text");
    // Exactly 1280 units still pass; 1281 are reported as 2562 bytes against 2560. A character
    // beyond U+FFFF takes two units in UTF-16.
    if (*units > secret_max_units) {
        return fail("the secret takes " + std::to_string(*units * 2) + " bytes, more than the " +
                    std::to_string(secret_max_units * 2) + " bytes an entry holds");
    }
    return {};
}

}  // namespace velk::platform::desktop

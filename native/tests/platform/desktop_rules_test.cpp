/*
 * Checks the pure rules behind desktop integration: base directories, autostart entries, language
 * tags, tray menu nodes, icon pixels and the size limit for secrets. Most tests run a table of
 * inputs through one function and compare the exact text or value returned, so no desktop session
 * is needed. The menu tests build their input with small factory helpers and then walk the
 * resulting node tree. The tests share no state and can run in any order.
 */
#include "platform/desktop_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace velk::platform;
using namespace velk::platform::desktop;

// An absolute variable wins and needs no home, as the /x/data row shows. An unset, empty or
// relative variable counts as missing, and the default is then built below home: .cache,
// .local/share or .config. If home is missing or relative as well, the result is an error rather
// than a relative path.
TEST(XdgBase, TakesAbsoluteVariablesAndFallsBackBelowHome) {
    struct Case {
        BaseDir kind;
        std::optional<std::string_view> variable, home;
        std::string expected;  // empty: an error
    };
    for (const auto& c : std::initializer_list<Case>{
             {BaseDir::Cache, "/x/cache", "/home/u", "/x/cache"},
             {BaseDir::Cache, std::nullopt, "/home/u", "/home/u/.cache"},
             {BaseDir::Data, std::nullopt, "/home/u", "/home/u/.local/share"},
             {BaseDir::Config, std::nullopt, "/home/u", "/home/u/.config"},
             {BaseDir::Config, "", "/home/u", "/home/u/.config"},
             {BaseDir::Config, "relative/conf", "/home/u", "/home/u/.config"},
             {BaseDir::Data, "/x/data", std::nullopt, "/x/data"},
             {BaseDir::Data, std::nullopt, std::nullopt, ""},
             {BaseDir::Data, "rel", "also-rel", ""},
         }) {
        SCOPED_TRACE(std::string(c.variable.value_or("(unset)")) + " " +
                     std::string(c.home.value_or("(unset)")));
        auto base = xdg_base(c.kind, c.variable, c.home);
        if (c.expected.empty()) {
            EXPECT_FALSE(base.has_value());
        } else {
            // Stops the test before the dereference below and prints the reason that came back
            // instead of a path.
            ASSERT_TRUE(base.has_value()) << base.error();
            EXPECT_EQ(base->string(), c.expected);
        }
    }
}

TEST(AutostartEntry, StartsTheProgramWithoutArguments) {
    EXPECT_EQ(autostart_file_name("com.quorral.velkorrin"), "com.quorral.velkorrin.desktop");
    EXPECT_EQ(autostart_entry_text("Velk Orrin", "/opt/velk/velk-orrin"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Velk Orrin\n"
              "Exec=/opt/velk/velk-orrin\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// Two layers of escaping meet here. Inside the quotes of Exec a dollar, quote, backtick or
// backslash takes one backslash, and the desktop file's own string rules then double every
// backslash. So one $ becomes \\$ and one backslash becomes four. A percent sign starts a field
// code, so it is doubled, but it needs no quotes by itself.
TEST(AutostartEntry, QuotesPathsThatTheLauncherWouldSplitOrExpand) {
    struct Case {
        std::string path, exec;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"/opt/velk orrin/run", R"(Exec="/opt/velk orrin/run")"},
             {"/opt/$HOME/run", R"(Exec="/opt/\\$HOME/run")"},
             {"/opt/a\"b/run", R"(Exec="/opt/a\\"b/run")"},
             {"/opt/back\\slash", R"(Exec="/opt/back\\\\slash")"},
             {"/opt/100%/run", "Exec=/opt/100%%/run"},
             {"/opt/`cmd`/run", R"(Exec="/opt/\\`cmd\\`/run")"},
         }) {
        SCOPED_TRACE(c.path);
        // The newlines on both sides pin the whole line, so extra arguments or stray characters
        // around the expected text fail too.
        EXPECT_THAT(autostart_entry_text("n", c.path), ::testing::HasSubstr("\n" + c.exec + "\n"));
    }
}

// Spaces around the equals sign do not matter, and comment lines are skipped. Keys count just
// within the [Desktop Entry] group: Hidden=true under [Desktop Action x] leaves the entry enabled.
// The first row ties the reader to the writer, since generated text must read back as enabled.
TEST(AutostartEntry, HiddenOrSwitchedOffEntriesAreNotEnabled) {
    struct Case {
        std::string text;
        bool enabled;
    };
    for (const auto& c : std::initializer_list<Case>{
             {autostart_entry_text("n", "/p"), true},
             {"[Desktop Entry]\nExec=/p\nHidden=true\n", false},
             {"[Desktop Entry]\nExec=/p\nX-GNOME-Autostart-enabled=false\n", false},
             {"[Desktop Entry]\nExec=/p\nHidden = true\n", false},
             {"[Desktop Entry]\nExec=/p\n[Desktop Action x]\nHidden=true\n", true},
             {"[Desktop Entry]\n# Hidden=true\nExec=/p\n", true},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled);
    }
}

// The encoding and the @modifier are cut off, the underscore becomes a hyphen, and C and POSIX
// yield no tag. Names that then coincide keep their first place: zh_CN.UTF-8 and zh_CN both give
// zh-CN, which appears once. The order matters because it carries the user's preference.
TEST(LanguageTags, TurnLocaleNamesIntoTagsInOrder) {
    EXPECT_EQ(language_tags({"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}),
              (std::vector<std::string>{"zh-CN", "zh"}));
    EXPECT_EQ(language_tags({"en_US.UTF-8", "en_US", "en", "zh_TW", "C"}),
              (std::vector<std::string>{"en-US", "en", "zh-TW"}));
    EXPECT_EQ(language_tags({"sr_RS@latin", "sr_RS", "sr@latin", "sr"}),
              (std::vector<std::string>{"sr-RS", "sr"}));
    EXPECT_TRUE(language_tags({"C", "POSIX"}).empty());
}

MenuItem item(MenuItem::Kind kind, std::string id, std::string text, bool on = false) {
    MenuItem out;
    out.kind = kind;
    out.id = std::move(id);
    out.text = std::move(text);
    out.checked = on;
    return out;
}
MenuItem plain(std::string id, std::string text) {
    return item(MenuItem::Kind::Plain, std::move(id), std::move(text));
}
MenuItem check(std::string id, std::string text, bool on) {
    return item(MenuItem::Kind::Check, std::move(id), std::move(text), on);
}
MenuItem separator() {
    return item(MenuItem::Kind::Separator, "", "");
}

TEST(DbusmenuLayout, GivesEachKindItsProperties) {
    MenuItem pets = item(MenuItem::Kind::Submenu, "current_pet", "当前宠物");
    pets.children = {check("pet:7", "Mimi（Cat）", true), check("pet:-3", "宠物 #-3", false), separator(),
                     plain("refresh_pets", "刷新宠物列表")};
    // The menu takes a copy of pets, so the submenu must have its children before this point. The
    // order of the items here fixes the indexes used below.
    Menu menu{{plain("show_hide", "显示 / 隐藏宠物"), separator(), pets,
               check("autostart", "开机自启", false), plain("quit", "退出")}};

    auto nodes = dbusmenu_layout(menu);
    // Fatal on a mismatch, because the following lines index into the nodes without a further
    // check.
    ASSERT_EQ(nodes.size(), 5u);

    EXPECT_EQ(nodes[0].item_id, "show_hide");
    EXPECT_EQ(nodes[0].properties.at("label"), MenuProperty(std::string("显示 / 隐藏宠物")));
    EXPECT_FALSE(nodes[0].properties.contains("toggle-type"));

    EXPECT_EQ(nodes[1].item_id, "");
    // Compares the whole map, so a separator that also carried a label would fail.
    EXPECT_EQ(nodes[1].properties, (std::map<std::string, MenuProperty>{{"type", std::string("separator")}}));

    EXPECT_EQ(nodes[2].properties.at("children-display"), MenuProperty(std::string("submenu")));
    ASSERT_EQ(nodes[2].children.size(), 4u);
    EXPECT_EQ(nodes[2].children[0].item_id, "pet:7");
    EXPECT_EQ(nodes[2].children[0].properties.at("toggle-type"), MenuProperty(std::string("checkmark")));
    // The state is the integer 1 or 0, not a boolean.
    EXPECT_EQ(nodes[2].children[0].properties.at("toggle-state"), MenuProperty(1));
    EXPECT_EQ(nodes[2].children[1].properties.at("toggle-state"), MenuProperty(0));
    EXPECT_EQ(nodes[2].children[2].properties.at("type"), MenuProperty(std::string("separator")));
    EXPECT_EQ(nodes[2].children[3].item_id, "refresh_pets");

    EXPECT_EQ(nodes[3].properties.at("toggle-state"), MenuProperty(0));
    EXPECT_EQ(nodes[4].properties.at("label"), MenuProperty(std::string("退出")));
}

// In a dbusmenu label a single underscore marks the access key and is not shown, so a literal one
// is written twice.
TEST(DbusmenuLayout, KeepsUnderscoresLiteral) {
    EXPECT_EQ(dbusmenu_label("my_cat"), "my__cat");
    EXPECT_EQ(dbusmenu_label("__"), "____");
    EXPECT_EQ(dbusmenu_label("扫码登录…"), "扫码登录…");
}

TEST(IconPixmap, IsArgbInNetworkOrder) {
    // Pixels go in as red, green, blue, alpha. The alpha byte moves to the front: 10 20 30 40
    // becomes 40 10 20 30.
    Icon icon{2, 1, {0x10, 0x20, 0x30, 0x40, 0xAA, 0xBB, 0xCC, 0xFF}};
    EXPECT_EQ(argb_pixmap(icon), (std::vector<std::uint8_t>{0x40, 0x10, 0x20, 0x30, 0xFF, 0xAA, 0xBB, 0xCC}));
    // Two by two pixels need 16 bytes, and four are given.
    EXPECT_TRUE(argb_pixmap(Icon{2, 2, {1, 2, 3, 4}}).empty()) << "short pixel data gives no pixmap";
}

// The limit counts UTF-16 code units, not UTF-8 bytes or characters. 1,280 CJK characters take
// 3,840 bytes in UTF-8 yet fit, while 640 characters outside the BMP already use up the limit.
// Text that is not valid UTF-8 cannot be counted and is refused.
TEST(SecretSize, AllowsAtMost1280Utf16CodeUnits) {
    struct Case {
        std::string secret;
        bool fits;
        std::string note;
    };
    std::string four_byte;  // U+1F431, two code units each
    for (int i = 0; i < 640; ++i) four_byte += "\xF0\x9F\x90\xB1";
    for (const auto& c : std::initializer_list<Case>{
             {std::string(1280, 'a'), true, "1,280 ASCII"},
             {std::string(1281, 'a'), false, "1,281 ASCII"},
             {[] {
                  std::string s;
                  for (int i = 0; i < 1280; ++i) s += "宠";
                  return s;
              }(),
              true, "1,280 CJK characters of three bytes each"},
             {four_byte, true, "640 characters outside the BMP"},
             {four_byte + "a", false, "one unit more"},
             {"\xC3", false, "cut UTF-8"},
         }) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(check_secret_size(c.secret).has_value(), c.fits);
    }
    // The message gives the size in UTF-16 bytes: 1,281 units times two.
    EXPECT_THAT(check_secret_size(std::string(1281, 'a')).error(), ::testing::HasSubstr("2562 bytes"));
}

}  // namespace

/*
 * Flattens the tray menu to text lines and compares them with expected lists, then checks the
 * label texts, the choice of language, the pet names and the rebuild path. Each test sets sign-in,
 * pets, locale and autostart first and builds afterwards, because the build reads them from the
 * shared test app and desktop. Rebuild tests look at the recorded desktop operations and at the
 * menu the tray icon holds. They must create the icon beforehand, since a rebuild without one
 * leaves no trace.
 */
#include "tray/tray_menu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/credential.hpp"
#include "commands/settings_keys.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/program.hpp"

namespace {

namespace auth = velk::auth;
namespace commands = velk::commands;
namespace desk = velk::platform::testing;
namespace pets = velk::pets;
namespace tray = velk::tray;
using velk::Json;
using velk::platform::Menu;
using velk::platform::MenuItem;
using Lines = std::vector<std::string>;

// One line per entry: "id|text", "[x] id|text" or "[ ] id|text" for check items, "---" for a
// separator; submenu entries follow their submenu, indented.
void render(const std::vector<MenuItem>& items, const std::string& indent, Lines& out) {
    for (const auto& item : items) {
        switch (item.kind) {
            case MenuItem::Kind::Separator:
                out.push_back(indent + "---");
                break;
            case MenuItem::Kind::Check:
                out.push_back(indent + (item.checked ? "[x] " : "[ ] ") + item.id + "|" + item.text);
                break;
            case MenuItem::Kind::Plain:
                out.push_back(indent + item.id + "|" + item.text);
                break;
            case MenuItem::Kind::Submenu:
                // The children come right after this line and two spaces deeper. That depth is
                // what tells a `refresh_pets` inside the pet submenu from one at the top level.
                out.push_back(indent + item.id + "|" + item.text + " >");
                render(item.children, indent + "  ", out);
                break;
        }
        // The text form does not show the enabled flag, so it is checked here for each entry,
        // separators and submenus included.
        EXPECT_TRUE(item.enabled) << item.id;
    }
}

Lines render(const Menu& menu) {
    Lines out;
    render(menu.items, "", out);
    return out;
}

class TrayMenu : public ::testing::Test {
  protected:
    // Table tests also call this directly between cases to start over within one test.
    void SetUp() override { velk::testing::start_program(); }
    static void sign_in() { velk::testing::sign_in({"tivro-pc", "t", 1, "", "", std::nullopt}); }
    // The list and the current id change in one update, so no reader meets a new list with the old
    // id. The id need not be in the list: one case below passes 3 with no pets. `list` is captured
    // by reference and moved out, so the callback has to run before this returns.
    static void set_pets(std::vector<pets::PetItem> list, std::optional<std::int64_t> current) {
        pets::update_pets_state(desk::app(), [&](pets::PetsState& state) {
            state.pets = std::move(list);
            state.currentPetId = current;
        });
    }
    // Takes Json instead of a string so that a test can also store a number or null under the key.
    static void set_locale(Json value) {
        (*commands::open_settings_store(desk::app()))->set("locale", std::move(value));
    }
    // A failed build gives an empty list, so the caller's comparison fails as well and no empty
    // result is dereferenced.
    static Lines built() {
        auto menu = tray::build_tray_menu(desk::app());
        EXPECT_TRUE(menu);
        return menu ? render(*menu) : Lines{};
    }
    // Returns a copy made under the desktop's mutex, so the caller can render it without the lock.
    // `at` throws when there is no icon; create the tray first.
    static Menu shown_menu() {
        auto& d = desk::desktop();
        std::lock_guard lock(d.mutex);
        return d.trays.at(std::string(tray::tray_id)).spec.menu;
    }
};

TEST_F(TrayMenu, EveryFormInBothLanguages) {
    // The first pet has a second name with spaces around it, shown as "Mimi（Cat）". The other has
    // none and a negative id, which must come through unchanged as "pet:-8|Dog".
    const std::vector<pets::PetItem> two{{7, "Cat", " Mimi ", "", 0}, {-8, "Dog", "", "", 1}};
    struct Case {
        std::string note;
        bool signed_in;
        std::vector<pets::PetItem> pets;
        std::optional<std::int64_t> current;
        bool autostart;
        std::string locale;
        Lines expected;
    };
    // Signed out, the pet list has no effect. Signed in, `refresh_pets` sits at the top level
    // while there are no pets and moves into the submenu, below a separator, once there are some.
    // The `open_log` text is the same in both languages.
    for (const auto& c : std::vector<Case>{
             {"signed out, pets still listed",
              false,
              two,
              7,
              false,
              "zh",
              {"show_hide|显示 / 隐藏宠物", "---", "login|扫码登录…", "---", "[ ] autostart|开机自启",
               "settings|设置…", "open_log|打开日志", "---", "quit|退出"}},
             {"signed out, english, autostart on",
              false,
              {},
              std::nullopt,
              true,
              "en",
              {"show_hide|Show / Hide Pet", "---", "login|Sign in with QR…", "---",
               "[x] autostart|Launch at login", "settings|Settings…", "open_log|打开日志", "---",
               "quit|Exit"}},
             {"signed in, no pets",
              true,
              {},
              std::nullopt,
              false,
              "zh",
              {"show_hide|显示 / 隐藏宠物", "---", "refresh_pets|刷新宠物列表", "logout|退出登录", "---",
               "[ ] autostart|开机自启", "settings|设置…", "open_log|打开日志", "---", "quit|退出"}},
             {"signed in, no pets, english",
              true,
              {},
              3,
              false,
              "en",
              {"show_hide|Show / Hide Pet", "---", "refresh_pets|Refresh Pet List", "logout|Sign out", "---",
               "[ ] autostart|Launch at login", "settings|Settings…", "open_log|打开日志", "---",
               "quit|Exit"}},
             {"signed in, current pet checked",
              true,
              two,
              -8,
              true,
              "zh",
              {"show_hide|显示 / 隐藏宠物", "---", "current_pet|当前宠物 >", "  [ ] pet:7|Mimi（Cat）",
               "  [x] pet:-8|Dog", "  ---", "  refresh_pets|刷新宠物列表", "logout|退出登录", "---",
               "[x] autostart|开机自启", "settings|设置…", "open_log|打开日志", "---", "quit|退出"}},
             {"signed in, no current pet, english",
              true,
              two,
              std::nullopt,
              false,
              "en",
              {"show_hide|Show / Hide Pet", "---", "current_pet|Current Pet >", "  [ ] pet:7|Mimi（Cat）",
               "  [ ] pet:-8|Dog", "  ---", "  refresh_pets|Refresh Pet List", "logout|Sign out", "---",
               "[ ] autostart|Launch at login", "settings|Settings…", "open_log|打开日志", "---",
               "quit|Exit"}},
         }) {
        SCOPED_TRACE(c.note);
        // The fixture has already run this once; running it again keeps a case from building on
        // the sign-in or settings of the one before.
        SetUp();
        if (c.signed_in) sign_in();
        set_pets(c.pets, c.current);
        desk::desktop().autostart = c.autostart;
        set_locale(c.locale);
        EXPECT_EQ(built(), c.expected);
    }
}

// Only the exact values "zh" and "en" decide by themselves. Any other value in the table, such as
// "ZH", 5, null or "fr", falls back to the preferred languages, as a missing key does. There the
// first non-empty entry counts, compared without regard to case: {"", "zh-CN"} gives Chinese,
// {"en-US", "zh-CN"} gives English. "z" alone or an empty list gives English.
TEST_F(TrayMenu, LanguageFollowsTheLocaleKeyOrTheFirstPreferredLanguage) {
    struct Case {
        std::optional<Json> locale;
        std::vector<std::string> languages;
        bool chinese;
    };
    for (const auto& c : std::vector<Case>{
             {Json("zh"), {"en-US"}, true},
             {Json("en"), {"zh-CN"}, false},
             {Json("system"), {"zh-TW"}, true},
             {Json("ZH"), {"zh-TW"}, true},
             {Json("ZH"), {"en-US"}, false},
             {Json(5), {"ZH-CN"}, true},
             {Json(nullptr), {"zh"}, true},
             {std::nullopt, {"en-US", "zh-CN"}, false},
             {std::nullopt, {"", "zh-CN"}, true},
             {std::nullopt, {"z"}, false},
             {std::nullopt, {}, false},
             {Json("fr"), {"zh-Hans-CN"}, true},
         }) {
        SCOPED_TRACE((c.locale ? c.locale->dump() : "missing") + " " +
                     (c.languages.empty() ? "(none)" : c.languages.front()));
        SetUp();
        // A missing key is a case of its own, different from a stored null, so nothing is written
        // for it.
        if (c.locale) set_locale(*c.locale);
        desk::desktop().languages = c.languages;
        const auto labels = tray::tray_labels(desk::app());
        // One text that differs between the tables is enough to tell which was picked; the tooltip
        // is the same in both.
        EXPECT_EQ(labels.show_hide, c.chinese ? "显示 / 隐藏宠物" : "Show / Hide Pet");
        EXPECT_EQ(labels.tooltip, "Quorral");
    }
}

TEST_F(TrayMenu, LabelTablesHoldTheNineTexts) {
    const auto& zh = tray::chinese_tray_labels();
    const auto& en = tray::english_tray_labels();
    // The fields are listed in the same order as the expected texts, so a swapped pair of labels
    // shows up as well as a wrong one.
    EXPECT_EQ((Lines{zh.show_hide, zh.current_pet, zh.refresh_pets, zh.login, zh.logout, zh.autostart,
                     zh.settings, zh.quit, zh.tooltip}),
              (Lines{"显示 / 隐藏宠物", "当前宠物", "刷新宠物列表", "扫码登录…", "退出登录", "开机自启",
                     "设置…", "退出", "Quorral"}));
    EXPECT_EQ((Lines{en.show_hide, en.current_pet, en.refresh_pets, en.login, en.logout, en.autostart,
                     en.settings, en.quit, en.tooltip}),
              (Lines{"Show / Hide Pet", "Current Pet", "Refresh Pet List", "Sign in with QR…", "Sign out",
                     "Launch at login", "Settings…", "Exit", "Quorral"}));
}

// Both names are trimmed first. If they differ and neither is empty, the second is shown with the
// first in brackets; if they are equal, the name appears once; if one is empty, the other stands
// alone. With both blank the id is used: " " and an ideographic space (U+3000) with id 42 give "宠物
// #42".
TEST_F(TrayMenu, PetDisplayNames) {
    struct Case {
        pets::PetItem pet;
        std::string shown;
    };
    for (const auto& c : std::vector<Case>{
             {{1, "Mimi", "  Mimi\t", "", 0}, "Mimi"},
             {{1, "Cat", "Mimi", "", 0}, "Mimi（Cat）"},
             {{1, "Cat", " ", "", 0}, "Cat"},
             {{1, "", "Mimi", "", 0}, "Mimi"},
             {{42, " ", "\u3000", "", 0}, "宠物 #42"},
             {{-5, "", "", "", 0}, "宠物 #-5"},
         }) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(tray::pet_display_name(c.pet), c.shown);
    }
}

TEST_F(TrayMenu, RebuildWithoutTheIconDoesNothing) {
    // Signed in with a pet, so that a menu built anyway would differ from the one made later.
    sign_in();
    set_pets({{3, "Cat", "", "", 0}}, 3);
    // Creates the slot for the check item, so that the test at the end can tell an empty slot from
    // one that was never made.
    commands::manage_tray_autostart_item(desk::app());
    ::testing::internal::CaptureStdout();
    velk::testing::capture_log();
    tray::rebuild_tray_menu(desk::app());
    // Zero means the rebuild did not put itself off to the main thread either.
    EXPECT_EQ(desk::drain_main(), 0u);
    EXPECT_EQ(velk::testing::captured_log(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(desk::operations().empty());
    EXPECT_TRUE(desk::event_names().empty());
    // No icon is made for the menu, and no check item of a menu that is not shown is registered.
    EXPECT_TRUE(desk::desktop().trays.empty());
    auto* slot = desk::app().state<commands::TrayAutostartItem>();
    ASSERT_NE(slot, nullptr);
    EXPECT_FALSE(slot->item.has_value());
}

TEST_F(TrayMenu, RebuildOnTheMainThreadRunsAtOnce) {
    velk::testing::create_program_tray();
    sign_in();
    set_pets({{3, "Cat", "", "", 0}}, 3);
    set_locale("en");
    tray::rebuild_tray_menu(desk::app());
    // The main queue is not drained here, so both operations must have happened within the call,
    // the menu before the tooltip. Creating the tray adds nothing to this record.
    EXPECT_EQ(desk::operations(), (Lines{"tray.set_menu", "tray.set_tooltip"}));
    EXPECT_THAT(render(shown_menu()), ::testing::Contains("  [x] pet:3|Cat"));
}

TEST_F(TrayMenu, RebuildFromAWorkerIsQueued) {
    velk::testing::create_program_tray();
    sign_in();
    // The join makes sure the worker's call has returned before the record is checked, so an empty
    // record means queued and not merely late.
    std::jthread([] { tray::rebuild_tray_menu(desk::app()); }).join();
    EXPECT_TRUE(desk::operations().empty());
    // The state of the moment the rebuild runs counts.
    set_pets({{9, "Dog", "", "", 0}}, std::nullopt);
    // One call from the worker queues exactly one job, and draining runs it on this thread.
    EXPECT_EQ(desk::drain_main(), 1u);
    EXPECT_EQ(desk::operations(), (Lines{"tray.set_menu", "tray.set_tooltip"}));
    EXPECT_THAT(render(shown_menu()), ::testing::Contains("  [ ] pet:9|Dog"));
}

TEST_F(TrayMenu, FailedAttachKeepsTheOldMenuAndStillSetsTheTooltip) {
    velk::testing::create_program_tray();
    // Taken before the sign-in, so a menu that was replaced after all would differ from it.
    const auto before = render(shown_menu());
    sign_in();
    desk::desktop().fail_tray_set_menu = "menu export failed";
    velk::testing::capture_log();
    tray::rebuild_tray_menu(desk::app());
    EXPECT_EQ(velk::testing::captured_log(), "[tray] 挂载菜单失败：menu export failed\n");
    EXPECT_EQ(render(shown_menu()), before);
    // The failed attach is not recorded as an operation. The tooltip is still set, so the failure
    // does not end the rebuild early.
    EXPECT_EQ(desk::operations(), Lines{"tray.set_tooltip"});
}

TEST_F(TrayMenu, BuildTakesOverTheAutostartCheckItem) {
    commands::manage_tray_autostart_item(desk::app());
    // The slot exists from the call above, but its item stays empty until a menu is shown on an
    // icon.
    EXPECT_FALSE(desk::app().state<commands::TrayAutostartItem>()->item);
    velk::testing::create_program_tray();
    const auto& item = desk::app().state<commands::TrayAutostartItem>()->item;
    ASSERT_TRUE(item);
    // The item is known by the tray's id together with the entry's id, so both are pinned to their
    // literal values.
    EXPECT_EQ(item->tray_id, "main-tray");
    EXPECT_EQ(item->item_id, "autostart");
}

}  // namespace

/*
 * Checks the configuration built into the program: identity, windows, page permissions, embedded
 * pages and icons, and finally the context object that gathers them. Page tests compress small
 * bodies with a local helper, look them up by path and decompress what they find; the compiled
 * table then goes through the same lookup and decompression. Permission tests pass requests that
 * break one or several rules, which fixes the order in which the rules answer. Icon files are read
 * from the source folder and judged by their headers.
 */
#include "config/app_config.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/pages.hpp"

namespace velk::config {
namespace {

using platform::EmbeddedAsset;
using platform::PermissionRequest;
using platform::WindowConfig;

// BrotliEncoderCompress uses size both ways: it holds the buffer's capacity on entry and the
// written length on return, so the final resize trims the unused tail. The check is an EXPECT
// because ASSERT needs a function that returns void.
std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      &size, reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // A SHA-256 digest has 32 bytes, which become 44 Base64 characters. EVP_EncodeBlock also
    // writes a closing NUL, so it needs 45 bytes of the 64 here. Its return value leaves the NUL
    // out, and the resize drops it.
    std::string out(64, '\0');
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length))));
    return out;
}

// The version is held twice, as text and as separate numbers, so a new version has to change both
// sets of expectations.
TEST(AppIdentity, NamesTheApplication) {
    EXPECT_EQ(identifier, "com.quorral.velkorrin");
    EXPECT_EQ(product_name, "Quorral");
    EXPECT_EQ(version, "1.0.0");
    const auto& info = package_info();
    EXPECT_EQ(info.name, "Quorral");
    EXPECT_EQ(info.description, "Velk Orrin");
    EXPECT_EQ(info.authors, "quorral");
    EXPECT_EQ(info.package_name, "velk-orrin");
    EXPECT_EQ(info.version.major, 1);
    EXPECT_EQ(info.version.minor, 0);
    EXPECT_EQ(info.version.patch, 0);
    EXPECT_TRUE(info.version.pre_release.empty());
    EXPECT_TRUE(info.version.build.empty());
}

TEST(WindowTable, DescribesPetLoginAndSettingsInOrder) {
    struct Row {
        std::string label, title;
        double width, height;
        // The rows below fill these flags by position. Moving a name here without moving its
        // column would shift the meaning of each row without a compile error.
        bool visible, center, decorations, transparent, always_on_top, skip_taskbar, shadow;
    };
    const Row expected[] = {
        {"pet", "Quorral", 260, 200, true, false, false, true, true, true, false},
        {"login", "登录Quorral", 400, 450, false, true, true, false, false, false, true},
        {"settings", "Quorral设置", 820, 680, false, true, true, false, false, false, true},
    };
    const auto table = window_table();
    // This has to stop the test on a mismatch, because the loop runs to the table's size and would
    // read past the end of expected if the table were longer.
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const WindowConfig& w = table[i];
        const Row& e = expected[i];
        SCOPED_TRACE(e.label);
        EXPECT_EQ(w.label, e.label);
        EXPECT_EQ(w.title, e.title);
        EXPECT_EQ(w.width, e.width);
        EXPECT_EQ(w.height, e.height);
        EXPECT_EQ(w.visible, e.visible);
        EXPECT_EQ(w.center, e.center);
        EXPECT_EQ(w.decorations, e.decorations);
        EXPECT_EQ(w.transparent, e.transparent);
        EXPECT_EQ(w.always_on_top, e.always_on_top);
        EXPECT_EQ(w.skip_taskbar, e.skip_taskbar);
        EXPECT_EQ(w.shadow, e.shadow);
        // the same for all three
        EXPECT_FALSE(w.resizable);
        EXPECT_FALSE(w.maximizable);
        EXPECT_TRUE(w.minimizable);
        EXPECT_TRUE(w.closable);
        EXPECT_TRUE(w.focus);
        EXPECT_EQ(w.url, "index.html");
    }
}

// The checks answer in a fixed order: origin, window label, operation, URL. Rows that break
// several rules show it. A foreign origin with an unknown window and a refused operation reports
// the origin, and an unknown window asking for window.minimize reports the window.
TEST(Permissions, ChecksOriginWindowOperationAndUrlInOrder) {
    struct Case {
        std::string origin, label, operation, url;
        std::string expected;  // empty: allowed
    };
    const std::string own = "velk://localhost";
    const Case cases[] = {
        // what the pages use
        {own, "pet", "window.start_dragging", "", ""},
        {own, "pet", "window.set_size", "", ""},
        {own, "pet", "window.set_ignore_cursor_events", "", ""},
        {own, "login", "window.is_visible", "", ""},
        {own, "login", "window.get_all_windows", "", ""},
        {own, "settings", "app.version", "", ""},
        {own, "settings", "autostart.is_enabled", "", ""},
        {own, "settings", "store.save", "", ""},
        {own, "pet", "event.emit", "", ""},
        {own, "settings", "opener.open_url", "https://example.com/download", ""},
        {own, "settings", "opener.open_url", "http://example.com/", ""},
        {own, "settings", "opener.open_url", "mailto:someone@example.com", ""},
        {own, "settings", "opener.open_url", "tel:+8612345", ""},
        {own, "settings", "opener.open_url", "https://", ""},
        // 1. origin
        {"https://evil.example", "pet", "window.show", "", "origin not allowed: https://evil.example"},
        {"velk://localhost.evil", "pet", "window.show", "", "origin not allowed: velk://localhost.evil"},
        {"", "pet", "window.show", "", "origin not allowed: "},
        {"https://evil.example", "nobody", "window.minimize", "file:///x",
         "origin not allowed: https://evil.example"},
        // 2. window label, matched exactly
        {own, "other", "window.show", "", "window not allowed: other"},
        {own, "Pet", "window.show", "", "window not allowed: Pet"},
        {own, "pet*", "window.show", "", "window not allowed: pet*"},
        {own, "other", "window.minimize", "", "window not allowed: other"},
        // 3. operations outside the grant
        {own, "login", "window.unminimize", "", "window.unminimize not allowed"},
        {own, "pet", "window.minimize", "", "window.minimize not allowed"},
        {own, "pet", "window.maximize", "", "window.maximize not allowed"},
        {own, "pet", "window.set_position", "", "window.set_position not allowed"},
        {own, "pet", "window.set_title", "", "window.set_title not allowed"},
        {own, "pet", "window.create", "", "window.create not allowed"},
        {own, "pet", "window.destroy", "", "window.destroy not allowed"},
        {own, "pet", "opener.open_path", "", "opener.open_path not allowed"},
        {own, "pet", "app.hide", "", "app.hide not allowed"},
        {own, "pet", "qr_login_start", "", "qr_login_start not allowed"},
        // 4. the opener's URL patterns
        {own, "settings", "opener.open_url", "file:///etc/passwd",
         "opener.open_url not allowed for this url: file:///etc/passwd"},
        {own, "settings", "opener.open_url", "ftp://example.com/",
         "opener.open_url not allowed for this url: ftp://example.com/"},
        {own, "settings", "opener.open_url", "javascript:alert(1)",
         "opener.open_url not allowed for this url: javascript:alert(1)"},
        {own, "settings", "opener.open_url", "HTTPS://example.com",
         "opener.open_url not allowed for this url: HTTPS://example.com"},
        {own, "settings", "opener.open_url", " https://example.com",
         "opener.open_url not allowed for this url:  https://example.com"},
        {own, "settings", "opener.open_url", "", "opener.open_url not allowed for this url: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " " + c.label + " " + c.operation + " " + c.url);
        const auto result = check_permission(PermissionRequest{c.origin, c.label, c.operation, c.url});
        if (c.expected.empty()) {
            // The message after << is evaluated only when the expectation fails, so error() is not
            // called on a result that holds success.
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            // Has to be an ASSERT: reading error() from a successful result is undefined
            // behaviour.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

TEST(Permissions, GrantCoversEveryOperationThePageInterfaceNames) {
    // opener.open_url is left out because its answer depends on the URL, and the empty URL used
    // here would be refused. The 30 operations are tried from each of the three windows, which
    // makes 90 checks.
    for (std::string_view op : {"window.show",
                                "window.hide",
                                "window.close",
                                "window.set_focus",
                                "window.start_dragging",
                                "window.set_size",
                                "window.set_always_on_top",
                                "window.set_ignore_cursor_events",
                                "window.is_visible",
                                "window.is_focused",
                                "window.get_all_windows",
                                "event.emit",
                                "event.emit_to",
                                "app.version",
                                "store.get",
                                "store.set",
                                "store.has",
                                "store.delete",
                                "store.clear",
                                "store.reset",
                                "store.keys",
                                "store.values",
                                "store.entries",
                                "store.length",
                                "store.reload",
                                "store.save",
                                "opener.reveal_item_in_dir",
                                "autostart.enable",
                                "autostart.disable",
                                "autostart.is_enabled"}) {
        SCOPED_TRACE(op);
        for (std::string_view label : {"pet", "login", "settings"}) {
            EXPECT_TRUE(check_permission(
                PermissionRequest{"velk://localhost", std::string(label), std::string(op), ""}));
        }
    }
}

TEST(EmbeddedPages, LookupTriesThePathThenHtmlThenIndexThenTheEntry) {
    const std::vector<std::string> bodies{"entry", "about", "docs", "script", "docs-html"};
    const std::vector<std::string> stored{brotli(bodies[0]), brotli(bodies[1]), brotli(bodies[2]),
                                          brotli(bodies[3]), brotli(bodies[4])};
    // Both "/docs.html" and "/docs/index.html" are present, so that asking for "/docs" shows which
    // suffix is tried first.
    const EmbeddedAsset table[] = {
        {"/index.html", stored[0], "text/html", ""},
        {"/about.html", stored[1], "text/html", ""},
        {"/docs/index.html", stored[2], "text/html", ""},
        {"/assets/app.js", stored[3], "text/javascript", "x"},
        {"/docs.html", stored[4], "text/html", ""},
    };
    struct Case {
        std::string_view asked, served;
    };
    // For "/docs/index" the path itself is missing, but adding ".html" finds "/docs/index.html".
    // For "/docs/" neither "/docs/.html" nor "/docs//index.html" exists, so the entry page
    // answers: a trailing slash is not removed. A miss is not an error either, which is why
    // "/missing.js" gets the entry page, and so does a path in the wrong case.
    const Case cases[] = {
        {"/assets/app.js", "/assets/app.js"},
        {"/index.html", "/index.html"},
        {"/about", "/about.html"},
        {"/about.html", "/about.html"},
        {"/docs", "/docs.html"},  // ".html" comes before "/index.html"
        {"/docs/", "/index.html"},
        {"/docs/index", "/docs/index.html"},
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/missing.js", "/index.html"},
        {"/ASSETS/app.js", "/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        const EmbeddedAsset* page = find_page(table, c.asked);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->path, c.served);
    }
    // Skipping the first element removes the entry page, so the last fallback has nothing to
    // return. That is the case in which the lookup gives null.
    EXPECT_EQ(find_page(std::span(table).subspan(1), "/nothing"), nullptr);

    // The lookup hands back the compressed bytes, and the caller decompresses them.
    auto served = decompress_page(find_page(table, "/about")->brotli);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(*served, "about");
}

TEST(EmbeddedPages, BrotliStreamsRoundTrip) {
    std::string large;
    // Gives a sequence that repeats after 251 bytes: i = 1 gives 138 and i = 2 gives 25. The
    // largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int; a count much above
    // 271000 would overflow.
    for (int i = 0; i < 200000; ++i) large.push_back(static_cast<char>((i * 7919) % 251));
    // The inputs range from nothing at all to a long run of one byte. The string that starts with
    // NUL needs its explicit length, or it would be built empty.
    for (const std::string& original : {std::string(), std::string("<!doctype html>"),
                                        std::string("\0\xff\x01", 3), std::string(100000, 'a'), large}) {
        SCOPED_TRACE(original.size());
        auto back = decompress_page(brotli(original));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, original);
    }
    const std::string good = brotli("some page text that is long enough to matter");
    // The stream has to end exactly where the input does: half a stream, one extra byte after a
    // good stream and text that is not brotli are all errors.
    EXPECT_FALSE(decompress_page(good.substr(0, good.size() / 2)));
    EXPECT_FALSE(decompress_page(good + "x"));
    EXPECT_FALSE(decompress_page("not brotli at all"));
}

TEST(EmbeddedPages, CompiledTableHoldsTheFrontEndBuild) {
    const auto pages = embedded_pages();
    const EmbeddedAsset* entry = find_page(pages, "/index.html");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, "/index.html");
    EXPECT_EQ(entry->mime, "text/html");
    auto html = decompress_page(entry->brotli);
    ASSERT_TRUE(html) << html.error();
    EXPECT_NE(html->find("<html"), std::string::npos);

    // Counted so that the script checks cannot pass merely because the table holds no script.
    int scripts = 0;
    for (const auto& page : pages) {
        SCOPED_TRACE(page.path);
        EXPECT_TRUE(page.path.starts_with("/"));
        EXPECT_FALSE(page.mime.empty());
        auto bytes = decompress_page(page.brotli);
        ASSERT_TRUE(bytes) << bytes.error();
        if (page.mime == "text/javascript") {
            ++scripts;
            // The digest covers the decompressed script, not the stored brotli bytes, so it has to
            // be computed after decompression. Entries of other types must leave the field empty.
            EXPECT_EQ(page.sha256_base64, sha256_base64(*bytes));
            // the entry page names its module script
            if (page.path.starts_with("/assets/index-")) {
                EXPECT_NE(html->find(page.path), std::string::npos);
            }
        } else {
            EXPECT_TRUE(page.sha256_base64.empty());
        }
    }
    EXPECT_GE(scripts, 1);
}

TEST(DefaultIcon, IsASixteenPixelRgbaRoundedSquare) {
    const auto& icon = default_window_icon();
    EXPECT_EQ(icon.width, 16u);
    EXPECT_EQ(icon.height, 16u);
    // 16 * 16 pixels of four bytes make 1024. The test stops here on another size, because the
    // lambda below indexes without a range check.
    ASSERT_EQ(icon.rgba.size(), 1024u);
    // Pixels lie row by row, and alpha is the last of a pixel's four bytes. For x = 8, y = 0 the
    // index is 8 * 4 + 3 = 35.
    auto alpha = [&](int x, int y) { return icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4 + 3)]; };
    // rounded corners: see-through; the middle and the edges' centres: opaque
    for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}})
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    for (auto [x, y] : {std::pair{8, 8}, {8, 0}, {0, 8}, {15, 8}, {8, 15}})
        EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
}

TEST(BundleIcons, AreListedInOrderAndAreWhatTheirNamesSay) {
    const std::filesystem::path native = VELK_NATIVE_SOURCE_DIR;
    // Opened as binary so that no line ending is translated. A file that cannot be opened reads as
    // an empty string, which the size checks below turn into a failure.
    auto read = [&](std::string_view name) {
        std::ifstream in(native / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Reads four bytes with the highest first: 00 00 01 00 gives 256. The casts matter because
    // plain char may be signed, and a byte from 0x80 up would then spread its sign over the higher
    // bits. The caller has to make sure that at + 3 lies inside the string.
    auto be32 = [](const std::string& b, std::size_t at) {
        return static_cast<std::uint32_t>(
            static_cast<unsigned char>(b[at]) << 24 | static_cast<unsigned char>(b[at + 1]) << 16 |
            static_cast<unsigned char>(b[at + 2]) << 8 | static_cast<unsigned char>(b[at + 3]));
    };
    const auto icons = bundle_icons();
    ASSERT_EQ(icons.size(), 5u);
    EXPECT_EQ(icons[0], "icons/32x32.png");
    EXPECT_EQ(icons[1], "icons/128x128.png");
    EXPECT_EQ(icons[2], "icons/128x128@2x.png");
    EXPECT_EQ(icons[3], "icons/icon.icns");
    EXPECT_EQ(icons[4], "icons/icon.ico");
    struct Png {
        std::string_view name;
        std::uint32_t side;
    };
    // The "@2x" file holds twice the side its name gives: 2 * 128 = 256 pixels.
    for (const Png& png : {Png{icons[0], 32}, Png{icons[1], 128}, Png{icons[2], 256}}) {
        SCOPED_TRACE(png.name);
        const std::string bytes = read(png.name);
        // The last read starts at offset 20 and takes four bytes, so the file needs at least 24.
        ASSERT_GT(bytes.size(), 24u);
        EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(be32(bytes, 16), png.side);  // IHDR width
        EXPECT_EQ(be32(bytes, 20), png.side);  // IHDR height
    }
    const std::string icns = read(icons[3]);
    ASSERT_GT(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    // The length in an icns header counts the whole file, including the eight header bytes, so a
    // truncated file fails here.
    EXPECT_EQ(be32(icns, 4), icns.size());
    const std::string ico = read(icons[4]);
    ASSERT_GT(ico.size(), 6u);
    // The explicit length is needed because the text starts with NUL. The bytes are a zero field
    // and then the type 1, low byte first, which marks an icon.
    EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST(AppContext, CarriesIdentityWindowsIconPagesAndPermissions) {
    const std::string stored = brotli("entry page");
    const EmbeddedAsset table[] = {{"/index.html", stored, "text/html", ""}};
    const platform::AppConfig config = build_app_context(table);
    EXPECT_EQ(config.identifier, "com.quorral.velkorrin");
    EXPECT_EQ(config.product_name, "Quorral");
    EXPECT_EQ(config.version, "1.0.0");
    ASSERT_EQ(config.windows.size(), 3u);
    EXPECT_EQ(config.windows[0].label, "pet");
    EXPECT_EQ(config.windows[1].label, "login");
    EXPECT_EQ(config.windows[2].label, "settings");
    EXPECT_EQ(config.default_icon.rgba, default_window_icon().rgba);
    // Checked before use, because the lookup is called on the next line and needs a function
    // behind it.
    ASSERT_TRUE(config.find_asset);
    // The table given to build_app_context has no "/settings", so getting the entry page shows
    // that the context searches that table and follows the same fallback as find_page.
    const EmbeddedAsset* page = config.find_asset("/settings");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->path, "/index.html");
    ASSERT_TRUE(config.check_permission);
    // The two requests differ only in their URL, so the opposite answers show that the context's
    // check looks at the URL as well.
    EXPECT_TRUE(
        config.check_permission({"velk://localhost", "settings", "opener.open_url", "https://x.example/"}));
    EXPECT_FALSE(
        config.check_permission({"velk://localhost", "settings", "opener.open_url", "file:///tmp/x"}));
}

}  // namespace
}  // namespace velk::config

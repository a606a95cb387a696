// settings.json must never be left half-written: not when the process dies between two writes,
// not when two saves of the same store overlap, not when a save fails; and a save keeps the file's
// permissions.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/settings_store.hpp"
#include "support/file_size_limit.hpp"
#include "support/log.hpp"

// The kill test copies this list into its child's environment and adds one variable. It is
// declared outside the unnamed namespace, where the name would mean another variable than the C
// library's.
extern char** environ;

namespace {

using velk::Json;
using velk::platform::SettingsStore;
namespace fs = std::filesystem;

constexpr const char* writer_variable = "VELK_SETTINGS_WRITER_FILE";

// A record that shows whether it was written whole: its padding's length and its check follow n.
Json record(std::int64_t n) {
    // n sets the length and the letter: n = 30 gives 1030 times 'e' and the check 213.
    // Neighbouring records differ in length, so the tail of a longer one left behind a shorter one
    // would show. n must not be negative.
    return Json{{"n", n},
                {"pad", std::string(static_cast<std::size_t>(1000 + n % 4000), 'a' + n % 26)},
                {"check", n * 7 + 3}};
}

// Returns an empty string for a whole record, else what is wrong with it. It rebuilds the record
// from the n it finds and compares the two, so no expected number has to be passed in.
std::string whole_record_problem(const Json& value) {
    if (!value.is_object() || !value.contains("record")) return "no record";
    const auto& r = value["record"];
    const auto n = r.value("n", std::int64_t{-1});
    if (n < 0) return "no n";
    if (r != record(n)) return "record " + std::to_string(n) + " is not whole";
    return {};
}

// Gives nothing when the file cannot be opened, and a JSON string when its text does not parse, an
// empty file included. That string is no object, so whole_record_problem() answers "no record" for
// it, and dump() shows the start of the text.
std::optional<Json> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = Json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded()) return Json("unparsable: " + text.str().substr(0, 80));
    return parsed;
}

// When this test program is started as the writer, it writes records as the native side does
// (a change, then an explicit save, with the automatic save behind it) until it is killed.
// This runs before main, so the child never enters the test runner.
const bool writer_started = [] {
    const char* file = std::getenv(writer_variable);
    if (!file || !*file) return false;
    auto store = SettingsStore::open(file);
    // The loop ends only with the process, so the initializer either returns false or does not
    // return at all.
    for (std::int64_t n = 0;; ++n) {
        store->set("record", record(n));
        if (!store->save()) std::_Exit(3);
    }
}();

fs::path temp_folder() {
    // The process id and the random number keep runs side by side out of each other's files. The
    // caller removes the folder at its end, so a failed ASSERT, which returns early, leaves it
    // behind.
    auto dir = fs::temp_directory_path() /
               ("velk-settings-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    return dir;
}

TEST(SettingsFile, SurvivesAKillBetweenWrites) {
    ASSERT_FALSE(writer_started);
    const auto dir = temp_folder();
    const auto file = dir / "settings.json";
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string variable = std::string(writer_variable) + "=" + file.string();
        // The vector only borrows its strings, so `variable` must live until posix_spawn returns.
        // The null pointer at the end marks where the list stops.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(const_cast<char*>(variable.c_str()));
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        pid_t child = 0;
        // The path is resolved in the child, which is still this same program until the exec, so
        // the test binary starts again. The call returns its error number, 0 for success.
        ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);

        // Let it write a while (a record count, not a fixed time), then kill it mid-stride.
        const auto least = std::int64_t{20} + static_cast<std::int64_t>(random() % 200);
        // random() % 200 is 0 to 199, so `least` lies between 20 and 219. The deadline keeps a
        // writer that makes no progress from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::int64_t seen = -1;
        while (seen < least && std::chrono::steady_clock::now() < deadline) {
            if (auto value = read_file(file); value && value->is_object() && value->contains("record"))
                seen = (*value)["record"].value("n", std::int64_t{-1});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(child, SIGKILL);
        // A child that has already exited keeps its process id until waitpid collects it, so the
        // kill cannot hit another process. After the writer's own _Exit(3) Linux gives status 768,
        // for which WIFSIGNALED is false.
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with status " << status;
        ASSERT_GE(seen, least) << "the writer did not get far enough";

        // The bytes are checked before a store opens the file, so nothing that opening does can
        // hide damage.
        auto left = read_file(file);
        ASSERT_TRUE(left.has_value()) << "settings.json is gone";
        EXPECT_EQ(whole_record_problem(*left), "") << left->dump().substr(0, 120);
        auto reopened = SettingsStore::open(file);
        ASSERT_TRUE(reopened->get("record").has_value()) << "a reopened store lost the record";
        EXPECT_EQ(whole_record_problem(reopened->snapshot()), "");
    }
    fs::remove_all(dir);
}

TEST(SettingsFile, OverlappingSavesLeaveAWholeFile) {
    const auto dir = temp_folder();
    const auto file = dir / "settings.json";
    auto store = SettingsStore::open(file);
    store->set("record", record(0));
    // Saved once before the reader starts, so from here on a missing file counts as a problem.
    ASSERT_TRUE(store->save());

    std::atomic<bool> stop{false};
    std::atomic<int> failed_saves{0};
    std::vector<std::string> problems;
    std::thread reader([&] {
        while (!stop) {
            if (auto value = read_file(file)) {
                auto problem = whole_record_problem(*value);
                if (!problem.empty() && problems.size() < 3) problems.push_back(problem);
            } else if (problems.size() < 3) {
                problems.push_back("settings.json missing");
            }
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 3; ++t) {
        savers.emplace_back([&, t] {
            for (std::int64_t n = 1; n <= 150; ++n) {
                // The three threads write 3, 4 and 5 for n = 1, up to 450, 451 and 452 for n =
                // 150, so no number comes twice.
                store->set("record", record(n * 3 + t));
                if (!store->save()) ++failed_saves;
            }
        });
    }
    for (auto& s : savers) s.join();
    // Set only after the savers are done, so the reader keeps watching through all their saves.
    stop = true;
    reader.join();
    EXPECT_EQ(failed_saves.load(), 0) << "a save failed only because another one ran at the same time";
    // GoogleTest evaluates the streamed message only on failure, so front() is not called on an
    // empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
    auto final_value = read_file(file);
    ASSERT_TRUE(final_value.has_value());
    EXPECT_EQ(whole_record_problem(*final_value), "");
    // Which thread saves last is not fixed, so the file is compared with the store's memory and
    // not with a number.
    EXPECT_EQ((*final_value)["record"], store->snapshot()["record"]) << "the last save did not win";
    fs::remove_all(dir);
}

TEST(SettingsFile, HostileFileOpensEmptyWithItsReason) {
    const auto dir = temp_folder();
    const auto file = dir / "settings.json";
    const auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string text;
        std::string reason;
    };
    // In the row with the NUL, the first object takes 15 bytes, the NUL is the 16th and the second
    // object takes 7, 23 in all. The length is given because a plain literal would end at the NUL.
    for (const auto& c : std::vector<Case>{
             // a second key makes the store's object copy the deep value
             {R"({"a":)" + deep(70'000) + R"(,"b":1})", "recursion limit exceeded"},
             {deep(70'000), "recursion limit exceeded"},
             {std::string("{\"locale\":\"en\"}\0{\"x\":1}", 23), "trailing characters at line 1 column 16"},
             {"{\"locale\":", "EOF while parsing a value"},
             {"[1]", "not a JSON object"},
         }) {
        SCOPED_TRACE(c.text.substr(0, 40));
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.text;
        }
        velk::testing::capture_log();
        auto store = SettingsStore::open(file);
        const auto printed = velk::testing::captured_log();
        EXPECT_NE(printed.find(file.string()), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.reason), std::string::npos) << printed;
        EXPECT_EQ(store->length(), 0u);
        EXPECT_FALSE(store->get("a"));
        EXPECT_EQ(store->snapshot(), Json::object());
    }
    fs::remove_all(dir);
}

TEST(SettingsFile, DeepestReadableValueAndManyKeysRead) {
    const auto dir = temp_folder();
    const auto file = dir / "settings.json";
    // The object is one level, so its value may hold 126 more.
    const std::string deepest = std::string(126, '[') + std::string(126, ']');
    std::string text = R"({"deep":)" + deepest;
    constexpr int keys = 200'000;
    for (int i = 0; i < keys; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    velk::testing::capture_log();
    auto store = SettingsStore::open(file);
    EXPECT_EQ(velk::testing::captured_log(), "");
    ASSERT_EQ(store->length(), static_cast<std::size_t>(keys + 1));
    ASSERT_TRUE(store->get("deep"));
    EXPECT_EQ(store->get("deep")->dump(), deepest);
    EXPECT_EQ(store->entries().front().second.dump(), deepest);
    EXPECT_EQ(store->snapshot()["k199999"], Json(199'999));
    const auto names = store->keys();
    EXPECT_EQ(names[0], "deep");
    EXPECT_EQ(names[1], "k0");
    // Keys come in file order. Sorted as text, the last one would be k99999, so this line tells
    // the two orders apart.
    EXPECT_EQ(names.back(), "k199999");
    fs::remove_all(dir);
}

TEST(SettingsFile, OneStorePerFileForEveryOpener) {
    const auto dir = temp_folder();
    // Neither side saves in this test, so what one reads of the other's writes can only come
    // through shared memory.
    auto native = velk::platform::open_shared_store(dir / "settings.json");
    auto page = velk::platform::open_shared_store(dir / "settings.json");
    auto other = velk::platform::open_shared_store(dir / "other.json");
    native->set("locale", "en");
    EXPECT_EQ(page->get("locale"), Json("en")) << "the page sees the native write before any save";
    page->set("scale", 1.5);
    EXPECT_EQ(native->get("scale"), Json(1.5));
    EXPECT_FALSE(other->has("locale"));
    fs::remove_all(dir);
}

// A file that an editor saved with a byte-order mark keeps its values, and the next save writes
// them back (without the mark) instead of an empty store.
TEST(SettingsFile, ByteOrderMarkIsReadPast) {
    const auto dir = temp_folder();
    const auto file = dir / "settings.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "\xEF\xBB\xBF{\"locale\":\"en\",\"scale\":2}";
    }
    auto store = SettingsStore::open(file);
    EXPECT_EQ(store->get("locale"), Json("en"));
    EXPECT_EQ(store->get("scale"), Json(2));
    store->set("opacity", Json(0.5));
    ASSERT_TRUE(store->save().has_value());
    std::ifstream in(file, std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(Json::parse(saved), Json::parse(R"({"locale":"en","scale":2,"opacity":0.5})"));
    fs::remove_all(dir);
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

std::string permissions_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "no file";
    return octal(st.st_mode & 07777);
}

TEST(SettingsFile, ASaveKeepsTheFilesPermissions) {
    const auto dir = temp_folder();
    const auto file = dir / "settings.json";
    const mode_t umask_before = ::umask(022);
    struct Case {
        std::optional<mode_t> before;  // none: no file yet
        mode_t after;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, 0644},  // a new file as the umask has it
             {0600, 0600},
             {0640, 0640},
             {0604, 0604},
             {0666, 0666},  // kept as it was, past the umask
         }) {
        SCOPED_TRACE(c.before ? octal(*c.before) : "new");
        fs::remove(file);
        if (c.before) {
            { std::ofstream(file, std::ios::binary) << R"({"locale":"en"})"; }
            ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
        }
        auto store = SettingsStore::open(file);
        ASSERT_TRUE(store->save().has_value());
        EXPECT_EQ(permissions_of(file), octal(c.after));
        const Json kept = c.before ? Json{{"locale", "en"}} : Json::object();
        EXPECT_EQ(read_file(file), kept);
    }
    ::umask(umask_before);
    fs::remove_all(dir);
}

// A save that cannot write its temporary file, or cannot move it into place, leaves the old file
// as it was and no temporary file beside it; once the cause is gone, the next save succeeds.
TEST(SettingsFile, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    const auto dir = temp_folder();
    const auto file = dir / "settings.json";
    auto temp = file;
    temp += ".tmp";
    const Json old_value{{"locale", "en"}};
    const Json new_value{{"locale", "en"}, {"pad", std::string(64 * 1024, 'x')}};

    {  // the disk fills up while the temporary file is written
        { std::ofstream(file, std::ios::binary) << new_value.dump(); }
        // Opened from a file, so no change of the store schedules an automatic save meanwhile.
        auto store = SettingsStore::open(file);
        ASSERT_EQ(store->snapshot(), new_value);
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << old_value.dump(); }
        { std::ofstream(temp, std::ios::binary) << "left by an earlier crash"; }

        velk::testing::FileSizeLimit full(16 * 1024);
        ASSERT_TRUE(full.active());
        auto saved = store->save();
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "write settings failed: File too large");
        EXPECT_EQ(read_file(file), old_value);
        EXPECT_FALSE(fs::exists(temp));
        full.lift();
        ASSERT_TRUE(store->save().has_value());
        EXPECT_EQ(read_file(file), new_value);
        EXPECT_FALSE(fs::exists(temp));
    }
    {  // a folder stands where the file belongs
        fs::remove(file);
        fs::create_directory(file);
        { std::ofstream(file / "inside", std::ios::binary) << "x"; }
        auto store = SettingsStore::open(file);
        auto saved = store->save();
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().rfind("write settings failed: ", 0), 0u) << saved.error();
        EXPECT_TRUE(fs::is_directory(file));
        EXPECT_FALSE(fs::exists(temp));
        fs::remove_all(file);
        ASSERT_TRUE(store->save().has_value());
        EXPECT_EQ(read_file(file), Json::object());
        EXPECT_FALSE(fs::exists(temp));
    }
    fs::remove_all(dir);
}

}  // namespace

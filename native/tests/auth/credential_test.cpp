/*
 * Exercises how a sign-in record is written, read, changed and deleted, going through the auth
 * functions and then looking at the stored text directly. Each test starts the program afresh,
 * puts an entry in the secret store either through the save function or as raw text, and checks
 * the returned value, the stored text and the exact log lines. The fake desktop supplies refusals
 * of reads, writes and set-up. Failure fields must be set before the call they are to affect.
 * Captured log text counts from the latest capture, so tests restart the capture to isolate one
 * call.
 */
#include "auth/credential.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/secrets.hpp"
#include "platform/testing/test_desktop.hpp"
#include "support/log.hpp"
#include "support/program.hpp"

namespace {

using velk::auth::StoredCredential;
namespace auth = velk::auth;
namespace secrets = velk::platform::secrets;
namespace testing_desk = velk::platform::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Credential : public ::testing::Test {
  protected:
    // Tests depend on this fresh start: several expect an empty store at first, and two expect the
    // count of set-up calls to end at exactly 1.
    void SetUp() override { velk::testing::start_program(); }

    // Bypasses save_credential, so a test can plant text that the writer would not produce. The
    // fatal assertion needs a void function and returns only from this helper: the calling test
    // carries on after a failed write.
    static void store_raw(const std::string& text) {
        ASSERT_TRUE(secrets::write(auth::credential_service, auth::credential_user, "test", text));
    }
    // Folds a failed read and an absent entry into the same nullopt. A test that needs to tell
    // them apart, or that has set fail_secret_read, must clear the failure first.
    static std::optional<std::string> raw() {
        auto read = secrets::read(auth::credential_service, auth::credential_user);
        return read ? *read : std::nullopt;
    }
    // The nickname is deliberately relevant to size: two characters take six bytes in UTF-8. The
    // length test below does its arithmetic on this record.
    static StoredCredential sample() {
        return StoredCredential{"tivro-pc", "secret-token-value", 42, "小明", "https://img/a.png", 7};
    }
};

TEST_F(Credential, StoredFormIsCompactWithKeysInOrder) {
    auto record = sample();
    // The quote inside the token has to come out escaped, or the stored text would end the string
    // early and no longer parse.
    record.tokenValue = "to\"k";
    EXPECT_EQ(
        auth::credential_json(record),
        R"({"tokenName":"tivro-pc","tokenValue":"to\"k","userId":42,"nickName":"小明","img":"https://img/a.png","petId":7})");
    // An absent pet is written as an explicit null; the key stays in place, so the stored form has
    // the same six keys either way.
    record.petId.reset();
    EXPECT_THAT(auth::credential_json(record), ::testing::EndsWith(R"(,"petId":null})"));
}

// Accepted are objects in any key order and arrays in field order. Unknown keys are skipped even
// when repeated, while a repeated known key is an error. The nickname may be left out but not
// null; petId may be either. An array may stop after the third value, yet two values are too few
// and seven too many.
TEST_F(Credential, ReaderFollowsTheRecordRules) {
    struct Case {
        std::string text;
        bool ok;
        std::string error_start;  // for failures
        std::optional<std::int64_t> pet;
    };
    const std::string base = R"("tokenName":"n","tokenValue":"v","userId":5)";
    // The user id 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it
    // must fail instead of wrapping round to a negative id. Text after the closing brace fails
    // too, although blanks around the object are fine.
    for (const auto& c : std::vector<Case>{
             {"{" + base + R"(,"nickName":"a","img":"b","petId":9})", true, "", 9},
             {R"({"petId":3,"userId":5,"img":"b","tokenValue":"v","nickName":"a","tokenName":"n"})", true, "",
              3},
             {"{" + base + "}", true, "", std::nullopt},
             {"{" + base + R"(,"petId":null})", true, "", std::nullopt},
             {"{" + base + R"(,"extra":[1,{"x":2}],"extra":0})", true, "", std::nullopt},
             {" \n{" + base + "}\t ", true, "", std::nullopt},
             {"{" + base + R"(,"tokenName":"m"})", false, "duplicate field `tokenName`", std::nullopt},
             {R"({"tokenName":"n","userId":5})", false, "missing field `tokenValue`", std::nullopt},
             {R"({"tokenValue":"v"})", false, "missing field `tokenName`", std::nullopt},
             {R"({"tokenName":"n","tokenValue":"v"})", false, "missing field `userId`", std::nullopt},
             {"{" + base + R"(,"nickName":null})", false, "invalid type", std::nullopt},
             {"{" + base + R"(,"petId":"7"})", false, "invalid type", std::nullopt},
             {R"({"tokenName":"n","tokenValue":"v","userId":1.5})", false, "invalid type", std::nullopt},
             {R"({"tokenName":"n","tokenValue":"v","userId":9223372036854775808})", false, "", std::nullopt},
             {"{" + base + "} {}", false, "", std::nullopt},
             {"{" + base + "}x", false, "", std::nullopt},
             {R"(["n","v",5])", true, "", std::nullopt},
             {R"(["n","v",5,"a","b",11])", true, "", 11},
             {R"(["n","v",5,"a","b",null])", true, "", std::nullopt},
             {R"(["n","v"])", false, "invalid length", std::nullopt},
             {R"(["n","v",5,"a","b",11,0])", false, "invalid length", std::nullopt},
             {"17", false, "invalid type", std::nullopt},
             {"", false, "", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        auto read = auth::read_credential(c.text);
        // Fatal, because the branches below dereference either the value or the error, and only
        // the one that matches c.ok exists.
        ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
        if (c.ok) {
            EXPECT_EQ(read->tokenName, "n");
            EXPECT_EQ(read->tokenValue, "v");
            EXPECT_EQ(read->userId, 5);
            // Compares optionals, so a missing petId and a null one both have to read as nullopt,
            // not as 0.
            EXPECT_EQ(read->petId, c.pet);
        } else {
            EXPECT_THAT(read.error(), StartsWith(c.error_start));
        }
    }
    auto wrong_shape = auth::read_credential("17");
    ASSERT_FALSE(wrong_shape);
    EXPECT_THAT(wrong_shape.error(), HasSubstr("struct StoredCredential"));
}

TEST_F(Credential, WrittenRecordReadsBack) {
    auto record = sample();
    ASSERT_TRUE(auth::save_credential(record));
    // Ties the two halves together: what lands in the store is exactly the text credential_json
    // gives, with nothing added around it.
    EXPECT_EQ(raw(), auth::credential_json(record));
    auto loaded = auth::load_credential();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->tokenValue, "secret-token-value");
    EXPECT_EQ(loaded->nickName, "小明");
    EXPECT_EQ(loaded->petId, 7);
}

TEST_F(Credential, SaveReportsWithoutTheToken) {
    // One capture spans both saves, so the comparison below also fixes their order and shows that
    // neither prints anything further. The lines carry the user and pet ids only.
    velk::testing::capture_log();
    ASSERT_TRUE(auth::save_credential(sample()));
    auto record = sample();
    record.petId.reset();
    ASSERT_TRUE(auth::save_credential(record));
    EXPECT_EQ(velk::testing::captured_log(),
              "[auth] 凭据已写入系统凭据库 userId=42 petId=Some(7)\n"
              "[auth] 凭据已写入系统凭据库 userId=42 petId=None\n");
}

TEST_F(Credential, UnreadableEntryReadsAsSignedOutAndStays) {
    const std::string text = R"({"tokenName":"n","tokenName":"m","tokenValue":"v","userId":5})";
    store_raw(text);
    // The second round shows that loading has no side effect on a bad entry: it neither removes
    // nor repairs it, so the same line appears again and the text is still there afterwards.
    for (int round = 0; round < 2; ++round) {
        velk::testing::capture_log();
        EXPECT_FALSE(auth::load_credential());
        EXPECT_EQ(velk::testing::captured_log(),
                  "[auth] 凭据反序列化失败，按未登录处理: duplicate field `tokenName`\n");
    }
    EXPECT_EQ(raw(), text);
}

// The digits 918273645 stand in the token's place in each case, so finding them in the log means
// the token leaked through an error message. Wrong types, a raw line feed, a bad escape and
// trailing text each take a different path to a message. In the repeated-token case the first
// value already has the wrong type, so that is reported before the duplicate.
TEST_F(Credential, UnreadableEntryNeverPrintsItsToken) {
    struct Case {
        std::string text;
        std::string reason;  // what the line says after its prefix, up to the position
    };
    // In the last case the object takes 53 characters, so the NUL after it is at column 54.
    // Appending it as a char keeps it in the string, and the reader must not treat it as the end
    // of the text.
    for (const auto& c : std::vector<Case>{
             {R"({"tokenName":"n","tokenValue":918273645,"userId":5})",
              "invalid type: integer (…), expected a string"},
             {R"({"tokenName":"n","tokenValue":"918273645","userId":"x"})",
              R"(invalid type: string "x", expected i64)"},
             {R"(["n",918273645,true])", "invalid type: integer (…), expected a string"},
             {R"({"tokenName":"n","tokenValue":918273645,"tokenValue":"v","userId":5})",
              "invalid type: integer (…), expected a string"},
             {"{\"tokenName\":\"n\",\"tokenValue\":\"918273645\n\",\"userId\":5}",
              "syntax error while parsing value - invalid string: control character U+000A (LF) must be "
              "escaped"},
             {"{\"tokenName\":\"n\",\"tokenValue\":\"918273645\\q\",\"userId\":5}",
              "syntax error while parsing value - invalid string: forbidden character after backslash"},
             {std::string(R"({"tokenName":"n","tokenValue":"918273645","userId":5})") + '\0' + "junk",
              "trailing characters at line 1 column 54"},
         }) {
        SCOPED_TRACE(c.text);
        store_raw(c.text);
        velk::testing::capture_log();
        EXPECT_FALSE(auth::load_credential());
        const auto printed = velk::testing::captured_log();
        EXPECT_THAT(printed, StartsWith("[auth] 凭据反序列化失败，按未登录处理: " + c.reason));
        EXPECT_THAT(printed, Not(HasSubstr("918273645")));
        // Exactly one line break, even for the token that contains one: a message quoting the raw
        // input would spread over two lines.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    }
}

TEST_F(Credential, AbsentOrNonTextEntryIsSilent) {
    velk::testing::capture_log();
    EXPECT_FALSE(auth::load_credential());
    // Bytes ff fe are not valid UTF-8. Such an entry also lacks required fields, yet it produces
    // no parse message, unlike the malformed text entries above.
    store_raw(std::string("{\"tokenName\":\"\xff\xfe\"}"));
    EXPECT_FALSE(auth::load_credential());
    testing_desk::desktop().fail_secret_read = "read refused";
    EXPECT_FALSE(auth::load_credential());
    auth::delete_credential();
    // Cleared before raw() is called, since raw() reads through the same store and would report
    // nothing for a refused read as well.
    testing_desk::desktop().fail_secret_read.reset();
    EXPECT_EQ(velk::testing::captured_log(), "");
    EXPECT_FALSE(raw());
    auth::delete_credential();  // nothing stored: still silent and harmless
}

TEST_F(Credential, LongestRecordThatFitsIsStoredAndLongerIsRefused) {
    ASSERT_TRUE(auth::save_credential(sample()));
    const auto previous = raw();

    auto record = sample();
    record.img.clear();
    // Worked through: the record with an empty img is 109 bytes, which is 105 code units once the
    // nickname counts as 2 instead of 6. That leaves 1280 - 105 = 1175 letters for img.
    const auto base_units = auth::credential_json(record).size();  // ASCII apart from the nickname
    // "小明" is 6 bytes of UTF-8 but 2 code units.
    const std::size_t fixed_units = base_units - 4;
    // The stored record's limit, written out: 1,280 UTF-16 code units.
    constexpr std::size_t limit_units = 1280;
    record.img = std::string(limit_units - fixed_units, 'a');
    // This record is 1284 bytes long but 1280 code units, so a limit counted in bytes would
    // wrongly refuse it.
    ASSERT_TRUE(auth::save_credential(record));
    EXPECT_EQ(raw(), auth::credential_json(record));

    // Puts the short record back, because the save above replaced it and each refusal below is
    // checked against that earlier text.
    ASSERT_TRUE(auth::save_credential(sample()));
    struct Case {
        std::string img;
        std::string note;
    };
    // The emoji case has 1174 letters plus a pair, giving 105 + 1174 + 2 = 1281 units. Counted in
    // code points it would be 1280 and slip through.
    for (const auto& c : std::vector<Case>{
             {std::string(limit_units - fixed_units + 1, 'a'), "one unit over"},
             // An emoji is one code point but two code units.
             {std::string(limit_units - fixed_units - 1, 'a') + "😀", "surrogate pair over"},
         }) {
        SCOPED_TRACE(c.note);
        record.img = c.img;
        velk::testing::capture_log();
        auto saved = auth::save_credential(record);
        const auto printed = velk::testing::captured_log();
        ASSERT_FALSE(saved);
        EXPECT_THAT(saved.error(), StartsWith("save credential failed: "));
        EXPECT_EQ(printed, "[auth] 凭据写入失败：" + saved.error() + "\n");
        // A refused save must leave the earlier entry whole, so the user stays signed in with the
        // old record.
        EXPECT_EQ(raw(), previous);
    }
}

// The store's own reason is passed on after a fixed prefix, and the same text goes to both the
// caller and the log.
TEST_F(Credential, StoreRefusalIsReported) {
    testing_desk::desktop().fail_secret_write = "locked";
    velk::testing::capture_log();
    auto saved = auth::save_credential(sample());
    const auto printed = velk::testing::captured_log();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "save credential failed: locked");
    EXPECT_EQ(printed, "[auth] 凭据写入失败：save credential failed: locked\n");
    EXPECT_THAT(printed, Not(HasSubstr("secret-token-value")));
}

TEST_F(Credential, FailedSetUpIsRememberedForTheProcess) {
    store_raw(auth::credential_json(sample()));
    testing_desk::desktop().fail_secret_setup = "no secret service";
    // The first use triggers set-up, and its failure is what the rest of the test finds
    // remembered.
    EXPECT_FALSE(auth::load_credential());
    testing_desk::desktop().fail_secret_setup.reset();  // the service appears later: too late

    // Started after the first load, so the empty log below speaks only for calls made once the
    // failure is known. Saving is silent here, whereas a refused write is logged.
    velk::testing::capture_log();
    EXPECT_FALSE(auth::load_credential());
    auto saved = auth::save_credential(sample());
    auto pet = auth::set_credential_pet(8);
    auth::delete_credential();
    EXPECT_EQ(velk::testing::captured_log(), "");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "open keyring failed: no secret service");
    ASSERT_FALSE(pet);
    // Changing the pet answers that nobody is signed in, not that the keyring failed: callers see
    // the same text as with an empty store.
    EXPECT_EQ(pet.error(), "未登录");
    // raw() does not go through the remembered set-up, which is why it can still see the entry.
    EXPECT_TRUE(raw());  // delete could not reach the store
    EXPECT_EQ(testing_desk::desktop().secret_setup_calls, 1);
}

TEST_F(Credential, RacingFirstCallsSetUpOnce) {
    store_raw(auth::credential_json(sample()));
    std::vector<std::jthread> threads;
    std::atomic<int> signed_in{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            if (auth::load_credential()) ++signed_in;
        });
    // Destroying a jthread joins it, so after this line all 16 calls have finished and the counter
    // is final. All 16 must succeed: a thread arriving during set-up has to wait for it, not fail.
    threads.clear();
    EXPECT_EQ(signed_in.load(), 16);
    EXPECT_EQ(testing_desk::desktop().secret_setup_calls, 1);
}

TEST_F(Credential, SetPetWritesOnlyAChange) {
    velk::testing::capture_log();
    auto none = auth::set_credential_pet(3);
    EXPECT_EQ(velk::testing::captured_log(), "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "未登录");
    EXPECT_FALSE(raw());

    ASSERT_TRUE(auth::save_credential(sample()));
    velk::testing::capture_log();
    // The record already has pet 7, so the call succeeds without a write. The missing save line is
    // the evidence, as a save always logs in the tests above.
    EXPECT_TRUE(auth::set_credential_pet(7));
    EXPECT_EQ(velk::testing::captured_log(), "");
    velk::testing::capture_log();
    // A negative id is stored like any other; there is no range check on pets.
    EXPECT_TRUE(auth::set_credential_pet(-9));
    EXPECT_EQ(velk::testing::captured_log(), "[auth] 凭据已写入系统凭据库 userId=42 petId=Some(-9)\n");
    EXPECT_EQ(auth::load_credential()->petId, -9);
}

// The state given out has no token fields, and signed out it still has all five keys. Missing text
// fields become empty strings, while absent ids become null.
TEST_F(Credential, LoginStateAnswersWhatIsStored) {
    velk::testing::capture_log();
    EXPECT_EQ(auth::get_login_state().dump(),
              R"({"loggedIn":false,"userId":null,"nickName":"","img":"","petId":null})");
    EXPECT_EQ(velk::testing::captured_log(), "");

    store_raw(R"({"tokenName":"n","tokenValue":"v","userId":12,"nickName":"Ann"})");
    EXPECT_EQ(auth::get_login_state().dump(),
              R"({"loggedIn":true,"userId":12,"nickName":"Ann","img":"","petId":null})");
    ASSERT_TRUE(auth::save_credential(sample()));
    // Checks that the state built from a record in memory and the one read back from the store
    // give the same text.
    EXPECT_EQ(auth::login_state_json(auth::login_state_from_credential(sample())),
              R"({"loggedIn":true,"userId":42,"nickName":"小明","img":"https://img/a.png","petId":7})");
    EXPECT_EQ(auth::get_login_state().dump(),
              auth::login_state_json(auth::login_state_from_credential(sample())));
}

}  // namespace

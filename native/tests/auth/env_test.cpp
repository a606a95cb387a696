/*
 * Drives the strict JSON reader, the environment lookup and the request-body writer through tables
 * of inputs and expected text. For the reader, a row names a shape and a body, read_as picks the
 * matching read call, and the show overloads flatten the value or the failure into one string, so
 * successes and errors are compared the same way. The plain JSON tests read into Json and check
 * key order, repeated keys and the nesting limit. The environment tests build their expected
 * addresses from the build settings, and the one that redirects "dev" resets the process state
 * afterwards, because that redirection outlives a single call.
 */
#include "auth/env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/build.hpp"
#include "platform/json_read.hpp"
#include "support/process.hpp"

namespace velk::auth {
namespace {

// Records shaped like the service's own, to drive the reader through every rule: all fields
// required; texts and counters that may be null; a required head with a defaulted tail.
struct QrCreate {
    std::string qrId, qrSecret, qrContent;
    std::int32_t expiresIn = 0;
};
// The order of the entries is part of the format. A record may also arrive as an array, which is
// matched by position, so ["i","s","c",60] fills qrId, qrSecret, qrContent and expiresIn in turn.
// It also decides which missing field is named: {"qrId":"i"} lacks three fields and the error
// reports `qrSecret`, the first of them listed here.
const json::Record<QrCreate> qr_create_record{"QrCreateData",
                                              {
                                                  json::required("qrId", &QrCreate::qrId),
                                                  json::required("qrSecret", &QrCreate::qrSecret),
                                                  json::required("qrContent", &QrCreate::qrContent),
                                                  json::required("expiresIn", &QrCreate::expiresIn),
                                              }};

// Only id has to be present; the other fields keep the initial values given here when the input
// leaves them out, so {"id":2} shows as {2,,,,0}.
struct Pet {
    std::int64_t id = 0;
    std::string name, nickName, img;
    std::int32_t isCurrent = 0;
};
// null_as_default makes an explicit null read like an absent field, so "isCurrent":null gives 0.
// It does not loosen the type otherwise: "name":5 and "isCurrent":1.5 are still errors. Because
// just the head is required, an array may stop early, and [4] is a whole record, but a sixth
// element is refused.
const json::Record<Pet> pet_record{
    "PetItem",
    {
        json::required("id", &Pet::id),
        json::defaulted("name", &Pet::name, json::null_as_default<std::string>),
        json::defaulted("nickName", &Pet::nickName, json::null_as_default<std::string>),
        json::defaulted("img", &Pet::img, json::null_as_default<std::string>),
        json::defaulted("isCurrent", &Pet::isCurrent, json::null_as_default<std::int32_t>),
    }};

// petId is optional so that "no pet" stays distinct from any number, 0 included.
struct Credential {
    std::string tokenName, tokenValue;
    std::int64_t userId = 0;
    std::string nickName, img;
    std::optional<std::int64_t> petId;
};
// The three defaulted fields may be absent, yet they have no null_as_default, so "nickName":null
// is an error here while it is accepted in pet_record. petId still takes null because its type is
// optional. An array needs at least the three required values: ["h","v",5] is read, ["h","v"]
// fails and names the full length of 6.
const json::Record<Credential> credential_record{"StoredCredential",
                                                 {
                                                     json::required("tokenName", &Credential::tokenName),
                                                     json::required("tokenValue", &Credential::tokenValue),
                                                     json::required("userId", &Credential::userId),
                                                     json::defaulted("nickName", &Credential::nickName),
                                                     json::defaulted("img", &Credential::img),
                                                     json::defaulted("petId", &Credential::petId),
                                                 }};

// Spells out an empty value as "none", so that a missing petId cannot be mistaken for a 0 in the
// expected text.
std::string opt(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "none";
}

// The show overloads write the fields in declaration order without quotes, so an empty text
// appears as nothing between two commas.
std::string show(const QrCreate& q) {
    return "{" + q.qrId + "," + q.qrSecret + "," + q.qrContent + "," + std::to_string(q.expiresIn) + "}";
}
// The records follow one another with no separator, since the braces already set them apart: two
// pets print as [{2,,,,0}{3,a,b,c,1}]. An empty list prints as [], which differs from the "none"
// of an envelope without data.
std::string show(const std::vector<Pet>& pets) {
    std::string out = "[";
    for (const auto& p : pets) {
        out += "{" + std::to_string(p.id) + "," + p.name + "," + p.nickName + "," + p.img + "," +
               std::to_string(p.isCurrent) + "}";
    }
    return out + "]";
}
// Compact dump, in the order the value holds its keys. The expected text therefore also checks
// that reading keeps the order of the input, as in {"b":...,"a":{}}.
std::string show(const Json& j) {
    return j.dump();
}
std::string show(const Credential& c) {
    return c.tokenName + "," + c.tokenValue + "," + std::to_string(c.userId) + "," + c.nickName + "," +
           c.img + "," + opt(c.petId);
}

// Works for any envelope whose data type has its own show overload. A failed read becomes "error:
// " plus the message, so a table row can expect either outcome as plain text. Absent data and
// "data":null both print as data=none, which is why rows with either input share one expected
// string.
template <class T>
std::string show(const Result<ApiEnvelope<T>>& read) {
    if (!read) return "error: " + read.error();
    return "code=" + std::to_string(read->code) + " msg='" + read->msg +
           "' data=" + (read->data ? show(*read->data) : "none");
}

enum class Shape { QrEnvelope, PetListEnvelope, StoredRecord, PetList, JsonEnvelope };

// Maps a shape to the read call with the right data type and element reader. The type is a
// template argument and cannot be stored in a table row, so the rows carry the enum value instead.
// A new shape needs an enumerator and a case here.
std::string read_as(Shape shape, std::string_view body) {
    switch (shape) {
        case Shape::QrEnvelope:
            return show(read_api_envelope<QrCreate>(body, json::record_reader(qr_create_record)));
        case Shape::PetListEnvelope:
            return show(
                read_api_envelope<std::vector<Pet>>(body, json::list_of(json::record_reader(pet_record))));
        case Shape::JsonEnvelope:
            return show(read_api_envelope<Json>(body, json::read_json));
        // A bare list has no envelope around it, so the result is a plain list and the error is
        // put into words here instead of in the envelope overload of show.
        case Shape::PetList: {
            auto read = json::read_text(body, json::list_of(json::record_reader(pet_record)));
            return read ? show(*read) : "error: " + read.error();
        }
        // read_record takes the record description itself, where the list and envelope calls take
        // a reader made from it.
        case Shape::StoredRecord: {
            auto read = json::read_record(body, credential_record);
            return read ? show(*read) : "error: " + read.error();
        }
    }
    // Reached only by a value outside the enumerators, since each case returns. No row expects an
    // empty string, so such a value would fail its comparison.
    return {};
}

// Each row checks the complete output text, so the wording, the quoting and the positions in the
// error messages are fixed by this table. Changing a message in the reader means changing the rows
// that quote it.
TEST(RecordReader, ReadsEnvelopesAndRecordsByTheStrictRules) {
    using enum Shape;
    // The views point at string literals, which live as long as the program. A row whose text
    // contains a NUL must give its length, because a view built from a plain literal would stop at
    // the first one.
    struct Case {
        Shape shape;
        std::string_view body;
        std::string_view expected;
    };
    const Case cases[] = {
        // envelope object
        {QrEnvelope, R"({"code":0})", "code=0 msg='' data=none"},
        {QrEnvelope, R"({"code":7,"msg":"busy"})", "code=7 msg='busy' data=none"},
        {QrEnvelope, R"({"code":0,"msg":null})", "error: invalid type: null, expected a string"},
        {QrEnvelope, R"({"code":0,"data":null})", "code=0 msg='' data=none"},
        {QrEnvelope, R"({"msg":"x"})", "error: missing field `code`"},
        {QrEnvelope, R"({"Code":0})", "error: missing field `code`"},
        {QrEnvelope, R"({"code":0,"code":0})", "error: duplicate field `code`"},
        {QrEnvelope, R"({"code":0,"msg":"a","msg":"a"})", "error: duplicate field `msg`"},
        {QrEnvelope, R"({"code":0,"data":null,"data":null})", "error: duplicate field `data`"},
        {QrEnvelope, R"({"code":0,"message":"hi"})", "code=0 msg='' data=none"},
        {QrEnvelope, R"({"x":{"code":1},"code":0,"x":[1,{"y":2}],"x":null})", "code=0 msg='' data=none"},
        // envelope array
        {QrEnvelope, R"([0,"m",null])", "code=0 msg='m' data=none"},
        {QrEnvelope, R"([3,"",["i","s","c",60]])", "code=3 msg='' data={i,s,c,60}"},
        {QrEnvelope, R"([0,"m"])", "error: invalid length 2, expected struct ApiEnvelope with 3 elements"},
        {QrEnvelope, R"([0])", "error: invalid length 1, expected struct ApiEnvelope with 3 elements"},
        {QrEnvelope, R"([0,"m",null,1])",
         "error: invalid length 4, expected struct ApiEnvelope with 3 elements"},
        // neither object nor array
        {QrEnvelope, R"("ok")", "error: invalid type: string \"ok\", expected struct ApiEnvelope"},
        {QrEnvelope, "0", "error: invalid type: integer `0`, expected struct ApiEnvelope"},
        {QrEnvelope, "null", "error: invalid type: null, expected struct ApiEnvelope"},
        {QrEnvelope, "true", "error: invalid type: boolean `true`, expected struct ApiEnvelope"},
        // 32-bit range
        {QrEnvelope, R"({"code":2147483647})", "code=2147483647 msg='' data=none"},
        {QrEnvelope, R"({"code":-2147483648})", "code=-2147483648 msg='' data=none"},
        {QrEnvelope, R"({"code":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
        {QrEnvelope, R"({"code":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32"},
        {QrEnvelope, R"({"code":18446744073709551616})",
         "error: invalid value: integer `18446744073709551616`, expected i32"},
        {QrEnvelope, R"({"code":1.0})", "error: invalid type: floating point `1.0`, expected i32"},
        {QrEnvelope, R"({"code":1e2})", "error: invalid type: floating point `1e2`, expected i32"},
        {QrEnvelope, R"({"code":"0"})", "error: invalid type: string \"0\", expected i32"},
        {QrEnvelope, R"({"code":null})", "error: invalid type: null, expected i32"},
        // what may surround the value
        {QrEnvelope, " \t\r\n{\"code\":0} \t\r\n", "code=0 msg='' data=none"},
        {QrEnvelope, R"({"code":0}x)", "error: trailing characters at line 1 column 11"},
        {QrEnvelope, "{\"code\":0}\n {}", "error: trailing characters at line 2 column 2"},
        {QrEnvelope, "", "error: EOF while parsing a value at line 1 column 1"},
        {QrEnvelope, "   ", "error: EOF while parsing a value at line 1 column 4"},
        {QrEnvelope, R"({"code":0)", "error: EOF while parsing a value at line 1 column 10"},
        {QrEnvelope, "\xEF\xBB\xBF{\"code\":0}", "error: expected value at line 1 column 1"},
        // a NUL does not end the text early
        {QrEnvelope, std::string_view("{\"code\":0,\"msg\":\"ok\"}\0anything", 30),
         "error: trailing characters at line 1 column 22"},
        {QrEnvelope, std::string_view("{\"code\":0}\n \0", 13),
         "error: trailing characters at line 2 column 2"},
        {QrEnvelope, std::string_view("{\"code\":0,\"msg\":\"o\0k\"}", 22),
         "error: syntax error while parsing value - invalid string: control character U+0000 (NUL) must be "
         "escaped to \\u0000; last read: '\"o<U+0000>' at line 1 column 19"},
        // the record inside: its own reader
        {QrEnvelope, R"({"code":0,"data":{"qrId":"i","qrSecret":"s","qrContent":"c","expiresIn":120}})",
         "code=0 msg='' data={i,s,c,120}"},
        {QrEnvelope,
         R"({"data":{"expiresIn":1,"qrContent":"c","junk":[],"qrSecret":"s","qrId":"i"},"code":0})",
         "code=0 msg='' data={i,s,c,1}"},
        {QrEnvelope, R"({"code":0,"data":{"qrId":"i"}})", "error: missing field `qrSecret`"},
        {QrEnvelope, R"({"code":0,"data":{"qrId":"i","qrId":"i"}})", "error: duplicate field `qrId`"},
        {QrEnvelope, R"({"code":0,"data":"x"})",
         "error: invalid type: string \"x\", expected struct QrCreateData"},
        {QrEnvelope, R"({"code":0,"data":["i","s","c"]})",
         "error: invalid length 3, expected struct QrCreateData with 4 elements"},
        // a list of records, with null read as the default
        {PetListEnvelope,
         R"({"code":0,"data":[{"id":1,"name":null,"nickName":"n","img":null,"isCurrent":null}]})",
         "code=0 msg='' data=[{1,,n,,0}]"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":2},[3,"a","b","c",1],[4]]})",
         "code=0 msg='' data=[{2,,,,0}{3,a,b,c,1}{4,,,,0}]"},
        {PetListEnvelope, R"({"code":0,"data":[]})", "code=0 msg='' data=[]"},
        {PetListEnvelope, R"({"code":0,"data":[{"name":"a"}]})", "error: missing field `id`"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":null}]})", "error: invalid type: null, expected i64"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":1,"isCurrent":1.5}]})",
         "error: invalid type: floating point `1.5`, expected i32"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":1,"name":5}]})",
         "error: invalid type: integer `5`, expected a string"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":1,"id":1}]})", "error: duplicate field `id`"},
        {PetListEnvelope, R"({"code":0,"data":{}})", "error: invalid type: map, expected a sequence"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":9223372036854775807}]})",
         "code=0 msg='' data=[{9223372036854775807,,,,0}]"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":-9223372036854775808}]})",
         "code=0 msg='' data=[{-9223372036854775808,,,,0}]"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":9223372036854775808}]})",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {PetListEnvelope, R"({"code":0,"data":[{"id":-9223372036854775809}]})",
         "error: invalid value: integer `-9223372036854775809`, expected i64"},
        {PetListEnvelope, R"({"code":0,"data":[[1,"a","b","c",0,9]]})",
         "error: invalid length 6, expected struct PetItem with 5 elements"},
        // data kept as plain JSON
        {JsonEnvelope, R"({"code":0,"data":{"b":[1,-2,2.5,"x",null,true],"a":{}}})",
         R"(code=0 msg='' data={"b":[1,-2,2.5,"x",null,true],"a":{}})"},
        {JsonEnvelope, R"({"code":0,"data":18446744073709551615})",
         "code=0 msg='' data=18446744073709551615"},
        // a bare list read from a body
        {PetList, R"([{"id":1,"name":"a"}] )", "[{1,a,,,0}]"},
        {PetList, R"([{"id":1}]])", "error: trailing characters at line 1 column 11"},
        // a stored record: required head, defaulted tail
        {StoredRecord, R"({"tokenName":"h","tokenValue":"v","userId":5,"nickName":"猫","img":"i","petId":9})",
         "h,v,5,猫,i,9"},
        {StoredRecord, R"({"userId":5,"tokenValue":"v","tokenName":"h","extra":{"a":1},"extra":2})",
         "h,v,5,,,none"},
        {StoredRecord, R"({"tokenName":"h","tokenValue":"v","userId":5,"petId":null})", "h,v,5,,,none"},
        {StoredRecord, R"({"userId":5})", "error: missing field `tokenName`"},
        {StoredRecord, R"({"tokenName":"h","userId":5})", "error: missing field `tokenValue`"},
        {StoredRecord, R"({"tokenName":"a","tokenName":"b","tokenValue":"v","userId":5})",
         "error: duplicate field `tokenName`"},
        {StoredRecord, R"({"tokenName":"h","tokenValue":"v","userId":5,"nickName":null})",
         "error: invalid type: null, expected a string"},
        {StoredRecord, R"({"tokenName":"h","tokenValue":"v","userId":"5"})",
         "error: invalid type: string \"5\", expected i64"},
        {StoredRecord, R"(["h","v",5])", "h,v,5,,,none"},
        {StoredRecord, R"(["h","v",5,"n","i",null])", "h,v,5,n,i,none"},
        {StoredRecord, R"(["h","v",5,"n","i",7])", "h,v,5,n,i,7"},
        {StoredRecord, R"(["h","v"])",
         "error: invalid length 2, expected struct StoredCredential with 6 elements"},
        {StoredRecord, R"(["h","v",5,"n","i",7,0])",
         "error: invalid length 7, expected struct StoredCredential with 6 elements"},
        {StoredRecord, R"({"tokenName":"h","tokenValue":"v","userId":5} {})",
         "error: trailing characters at line 1 column 47"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports each row that differs, and the trace
    // names the body it came from.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(read_as(c.shape, c.body), c.expected);
    }
}

// The limit is 127 levels and the envelope object uses one of them. With 126 arrays inside it the
// depth is 127 and the value is read; with 127 arrays it is 128 and refused. The row with a
// million arrays shows that the reader gives up at the limit and returns an error, since following
// such input by recursion could exhaust the stack.
TEST(RecordReader, RefusesNestingDeeperThanAnyReplyInsteadOfCrashing) {
    // Gives the given number of opening brackets and then as many closing ones, so a depth of 2
    // makes [[]]. The same text serves as input and as expected dump.
    auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::size_t depth;  // arrays inside the envelope object
        std::string expected;
    };
    for (const auto& c : {
             Case{126, "code=0 msg='' data=" + arrays(126)},
             Case{127, "error: recursion limit exceeded"},
             Case{1'000'000, "error: recursion limit exceeded"},
         }) {
        // Traces the depth and not the body, which is two million characters long in the last row.
        SCOPED_TRACE(c.depth);
        EXPECT_EQ(read_as(Shape::JsonEnvelope, R"({"code":0,"data":)" + arrays(c.depth) + "}"), c.expected);
    }
}

// A repeated key takes the last value but stays where it first appeared. Plain JSON differs here
// from the records, where a repeated field is an error. The size also matters: looking up each new
// key by walking the keys before it would take about 20 billion comparisons for 200,000 keys.
TEST(PlainJson, BuildsLargeObjectsInOrderWithRepeatsInTheirFirstPlace) {
    // 200,000 distinct keys, with "k1" written again at the end.
    constexpr int keys = 200'000;
    std::string text = "{";
    // Each member ends with a comma, which is valid only because the repeated "k1" is appended
    // after the loop as the last member.
    for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":\"again\"}";
    auto parsed = json::read_text(text, json::read_json);
    // Has to be a fatal check, because the lines below use the parsed value.
    ASSERT_TRUE(parsed) << parsed.error();
    // The text holds 200,001 members, and the repeat must not add an entry of its own.
    ASSERT_EQ(parsed->size(), static_cast<std::size_t>(keys));
    int i = 0;
    // The counter moves along with the iterator, so the position of each key is checked as well as
    // its value. At position 1 the key is still "k1" while the value is the later "again" in place
    // of 1. The fatal checks stop at the first mismatch, where one early shift would otherwise
    // report nearly every key.
    for (auto it = parsed->begin(); it != parsed->end(); ++it, ++i) {
        ASSERT_EQ(it.key(), "k" + std::to_string(i));
        ASSERT_EQ(it.value(), i == 1 ? Json("again") : Json(i));
    }
    // The same rule at a readable size: "b" is written first with 1 and last with "z", and comes
    // out first with "z". The keys of the nested object keep their order too, y before x.
    EXPECT_EQ(json::read_text(R"({"b":1,"a":{"y":[true,null],"x":2.5},"b":"z"})", json::read_json)->dump(),
              R"({"b":"z","a":{"y":[true,null],"x":2.5}})");
}

// Reads text without an envelope, so the whole nesting allowance is free for the arrays: 127 pass
// and 128 fail, one more than fits inside the envelope object of the RecordReader test.
TEST(PlainJson, RefusesWhatTheStrictReaderRefuses) {
    struct Case {
        // Owns its text, unlike the views in the tables above, because the nested rows are built
        // at run time.
        std::string text;
        std::string expected;  // the dump, or the failure
    };
    const auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The third row puts the deep value in the middle of an object, with a valid member behind it,
    // and the whole text must still be refused. In the fourth, the length 12 counts 7 characters
    // of JSON, the NUL and the 4 of "junk", so the NUL is the trailing character at column 8.
    for (const auto& c : std::vector<Case>{
             {deep(127), deep(127)},
             {deep(128), "error: recursion limit exceeded"},
             {R"({"a":)" + deep(70'000) + R"(,"b":1})", "error: recursion limit exceeded"},
             {std::string("{\"a\":1}\0junk", 12), "error: trailing characters at line 1 column 8"},
             {"{\"a\":1} x", "error: trailing characters at line 1 column 9"},
         }) {
        // Cuts the trace to 40 characters, as one of the texts is longer than 140,000.
        SCOPED_TRACE(c.text.substr(0, 40));
        auto parsed = json::read_text(c.text, json::read_json);
        EXPECT_EQ(parsed ? parsed->dump() : "error: " + parsed.error(), c.expected);
    }
}

// The value must match the build settings, stay the same on a second call, and be one of two
// names. "test" is a name the address lookups know, but a build set to it would fail the last
// check.
TEST(Environment, BuildEnvironmentIsTheBuildsSetting) {
    EXPECT_EQ(app_env(), std::string(config::build_settings().env));
    EXPECT_EQ(app_env(), app_env());
    EXPECT_TRUE(app_env() == "prod" || app_env() == "dev") << app_env();
}

// Only the exact names "dev" and "test" select their own addresses. Another spelling falls back to
// production: "Dev" and "TEST" because case counts, " dev" and "dev " because spaces are not
// trimmed, and the empty name as well.
TEST(Environment, NamesSelectTheirBasesByteForByte) {
    const auto& b = config::build_settings();
    const std::string prod = "https://" + std::string(b.prod_api_host);
    // Development is plain http with an explicit port, and its web socket address uses the same
    // host with a different port. The test and production addresses are encrypted and carry no
    // port.
    const std::string dev = "http://" + std::string(b.dev_host) + ":48080";
    struct Case {
        std::string_view env;
        std::string api;
        std::string ws;
    };
    const Case cases[] = {
        {"dev", dev, "ws://" + std::string(b.dev_host) + ":48182"},
        {"test", "https://" + std::string(b.test_api_host), "wss://" + std::string(b.test_ws_host)},
        {"prod", prod, "wss://" + std::string(b.prod_ws_host)},
        {"Dev", prod, "wss://" + std::string(b.prod_ws_host)},
        {"TEST", prod, "wss://" + std::string(b.prod_ws_host)},
        {" dev", prod, "wss://" + std::string(b.prod_ws_host)},
        {"dev ", prod, "wss://" + std::string(b.prod_ws_host)},
        {"", prod, "wss://" + std::string(b.prod_ws_host)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("env '") + std::string(c.env) + "'");
        EXPECT_EQ(api_base_for_env(c.env), c.api);
        EXPECT_EQ(ws_base_for_env(c.env), c.ws);
    }
    // The action is appended to a fixed path behind the base address, and the environment name
    // goes through the same fallback, so "x" leads to production.
    EXPECT_EQ(qr_login_url("prod", "create"), prod + "/pet-api/api/qrlogin/create");
    EXPECT_EQ(qr_login_url("dev", "poll"), dev + "/pet-api/api/qrlogin/poll");
    EXPECT_EQ(qr_login_url("x", "cancel"), prod + "/pet-api/api/qrlogin/cancel");
}

// The redirection replaces both "dev" addresses, reaches the URLs built from them, and leaves
// "prod" alone.
TEST(Environment, TestsCanPointDevAtAStandIn) {
    velk::testing::use_dev_service("http://127.0.0.1:40001", "ws://127.0.0.1:40002");
    EXPECT_EQ(api_base_for_env("dev"), "http://127.0.0.1:40001");
    EXPECT_EQ(ws_base_for_env("dev"), "ws://127.0.0.1:40002");
    EXPECT_EQ(qr_login_url("dev", "create"), "http://127.0.0.1:40001/pet-api/api/qrlogin/create");
    EXPECT_EQ(api_base_for_env("prod"), "https://" + std::string(config::build_settings().prod_api_host));
    velk::process::reset_for_testing();
    EXPECT_EQ(api_base_for_env("dev"), "http://" + std::string(config::build_settings().dev_host) + ":48080");
}

// json_body sorts the keys, while a Json value keeps them in the order they were added, so the
// rows list their keys out of order on purpose of the comparison. Text outside ASCII is written as
// it is, but a newline and a quote inside a text are still escaped, as JSON requires.
TEST(RequestBody, WritesCompactSortedUnescapedJson) {
    struct Case {
        Json value;
        std::string_view expected;
    };
    // Sorting reaches nested objects as well: inside "a", the key "Z" comes before "z". "é" sorts
    // last because its first UTF-8 byte is above every ASCII byte. A brace list whose entries are
    // pairs starting with a text becomes an object, not an array.
    const Case cases[] = {
        {Json{{"clientOs", "Windows"}, {"clientName", "小橘的电脑"}},
         R"({"clientName":"小橘的电脑","clientOs":"Windows"})"},
        {Json{{"qrSecret", "s e"}, {"qrId", "a&b"}}, R"({"qrId":"a&b","qrSecret":"s e"})"},
        {Json{{"platform", "windows"}, {"currentVersion", "1.0.0"}},
         R"({"currentVersion":"1.0.0","platform":"windows"})"},
        // byte order: upper case before lower case, and non-ASCII after both
        {Json{{"b", 1}, {"a", Json{{"z", true}, {"Z", nullptr}}}, {"é", 2}, {"B", 3}},
         R"({"B":3,"a":{"Z":null,"z":true},"b":1,"é":2})"},
        {Json{{"q", "line\n\"quote\""}}, R"({"q":"line\n\"quote\""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected));
        EXPECT_EQ(json_body(c.value), c.expected);
    }
}

}  // namespace
}  // namespace velk::auth

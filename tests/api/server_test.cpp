/*
 * Checks how request fields become typed values: a Body built from form pairs or JSON goes through
 * a chain of Binder calls, and Finish hands back one error whose exact text the tests pin. A small
 * struct with a helper that binds it serves the larger tables, while other tests build their own
 * chains for lists, plain int fields and rules between fields. The rest covers number parsing and
 * route parameters, the latter through a local HTTP server, because the decoding under test
 * happens in the library before the handler runs. Requests share no state between tests.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/local_server.h"

namespace {

using api::http::Binder;
using api::http::Body;
using api::http::Json;

// The target of Bind. Mapping is optional so that a request without one can be told apart from one
// that sent an empty map; the other fields start at zero or empty.
struct Import {
    int64_t UserId = 0;
    int64_t Skip = 0;
    std::optional<std::map<std::string, int64_t>> Mapping;
    std::string SourceType;
    std::string FileId;
};

// Each call gives the struct's field name first and the request key second, and both reach the
// error texts: a broken rule names 'SRouteImport.UserId', while a JSON number that does not fit
// names SRouteImport.user_id.
base::Error Bind(const Body& b, Import& r) {
    return Binder(b, "SRouteImport")
        .Int("UserId", "user_id", r.UserId, {.required = true})
        .Int("Skip", "skip", r.Skip)
        .IntMap("Mapping", "mapping", r.Mapping)
        .Text("SourceType", "source_type", r.SourceType, {.oneof = {"source-text", "source-file"}})
        .Text("FileId", "file_id", r.FileId, {.file_id = true})
        .Finish();
}

// An explicit zero counts as missing for a required number, in a form and in JSON alike. A form's
// "5" is read as a number, but the JSON string "7" is refused. The file id ".." is refused
// although it holds no slash.
TEST(Binder, RulesAndMessages) {
    struct Case {
        Body body;
        // A "*" stands for an error with any text.
        std::string error;  // empty: accepted
    };
    const std::string required =
        "Key: 'SRouteImport.UserId' Error:Field validation for 'UserId' failed on the 'required' "
        "tag";
    std::vector<Case> cases = {
        {Body::FromForm({{"user_id", "5"}, {"mapping", "{\"phone_number\":0}"}}), ""},
        {Body::FromForm({}), required},
        {Body::FromForm({{"user_id", "0"}}), required},
        {Body::FromJson({{"user_id", 0}}), required},
        {Body::FromJson({{"user_id", 3}, {"mapping", {{"phone_number", 1}}}}), ""},
        {Body::FromForm({{"user_id", "abc"}}), "strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {Body::FromForm({{"user_id", "1"}, {"source_type", "source-x"}}),
         "Key: 'SRouteImport.SourceType' Error:Field validation for 'SourceType' failed on the "
         "'oneof' tag"},
        {Body::FromForm({{"user_id", "1"}, {"file_id", "../etc/passwd"}}),
         "Key: 'SRouteImport.FileId' Error:Field validation for 'FileId' failed on the 'isFileId' "
         "tag"},
        {Body::FromForm({{"user_id", "1"}, {"file_id", ".."}}),
         "Key: 'SRouteImport.FileId' Error:Field validation for 'FileId' failed on the 'isFileId' "
         "tag"},
        {Body::FromForm(
             {{"user_id", "1"}, {"file_id", "upload_0b7c4f9e-1d2a-4c3b-9e8f-5a6b7c8d9e0f.csv"}}),
         ""},
        {Body::FromForm({{"user_id", "1"}, {"mapping", "{not json"}}), "*"},
        {Body::FromJson({{"user_id", "7"}}), "*"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh target for each case, so that no value bound earlier carries over.
        Import r;
        auto err = Bind(cases[i].body, r);
        if (cases[i].error.empty()) {
            EXPECT_TRUE(err.ok()) << i << ": " << err.text();
        } else if (cases[i].error == "*") {
            // Only the refusal is checked here, so the wording may change without breaking the
            // test.
            EXPECT_FALSE(err.ok()) << i;
        } else {
            EXPECT_EQ(err.text(), cases[i].error) << i;
        }
    }
}

TEST(Binder, ValuesFromFormAndJsonAgree) {
    Import f, j;
    ASSERT_TRUE((Bind(Body::FromForm(
                          {{"user_id", "5"}, {"skip", "2"}, {"mapping", "{\"phone_number\":3}"}}),
                      f))
                    .ok());
    ASSERT_TRUE(
        Bind(Body::FromJson({{"user_id", 5}, {"skip", 2}, {"mapping", {{"phone_number", 3}}}}), j)
            .ok());
    EXPECT_EQ(f.UserId, j.UserId);
    EXPECT_EQ(f.Skip, 2);
    // Both optionals are dereferenced below, which is undefined on an empty one, so the test stops
    // here if either is missing.
    ASSERT_TRUE(f.Mapping && j.Mapping);
    EXPECT_EQ(*f.Mapping, *j.Mapping);
    EXPECT_EQ(f.Mapping->at("phone_number"), 3);
}

// required_without ties one field to another: "a" may be absent only when "b" is present.
TEST(Binder, RequiredWithoutAndLists) {
    std::string a, b;
    std::vector<int64_t> ids;
    // Neither "a" nor "b" is sent, so the first rule fails. The repeated key "x" supplies the
    // list.
    auto err = Binder(Body::FromForm({{"x", "1"}, {"x", "2"}}), "R")
                   .Text("A", "a", a, {.required_without = "b"})
                   .IntList("Ids", "x", ids)
                   .Finish();
    EXPECT_EQ(err.text(),
              "Key: 'R.A' Error:Field validation for 'A' failed on the 'required_without' tag");
    // The list is filled although the rule on "a" failed before it in the chain: a failed rule
    // does not stop later fields from being bound.
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE((Binder(Body::FromForm({{"b", "z"}}), "R")
                     .Text("A", "a", a, {.required_without = "b"})
                     .Finish())
                    .ok());
    std::vector<std::string> words;
    ASSERT_TRUE(
        Binder(Body::FromJson({{"w", {"x", "y"}}}), "R").TextList("W", "w", words).Finish().ok());
    EXPECT_EQ(words, (std::vector<std::string>{"x", "y"}));
}

TEST(Binder, WholeNumbersOutsideTheFieldAreBindingErrors) {
    // Floats far outside int64 (whose conversion is undefined), unsigned values above INT64_MAX
    // (which turned negative and passed `required`) and values an int field cannot hold.
    const std::string int64Error =
        "json: cannot unmarshal number into field SRouteImport.user_id of type int64";
    struct Case {
        std::string name;
        // Bodies are parsed from raw text so that the parser picks the number's kind:
        // 9223372036854775808 becomes unsigned, and with ".0" added it becomes a float. These take
        // different paths to the same refusal.
        Body body;
        std::string error;  // empty: accepted with `value`
        int64_t value = 0;
    } cases[] = {
        {"1e300", Body::FromJson(Json::parse(R"({"user_id":1e300})")), int64Error},
        {"-1e300", Body::FromJson(Json::parse(R"({"user_id":-1e300})")), int64Error},
        {"2^63 as a float", Body::FromJson(Json::parse(R"({"user_id":9223372036854775808.0})")),
         int64Error},
        {"2^63 as an integer", Body::FromJson(Json::parse(R"({"user_id":9223372036854775808})")),
         int64Error},
        {"2^64-1", Body::FromJson(Json::parse(R"({"user_id":18446744073709551615})")), int64Error},
        {"a fraction", Body::FromJson(Json::parse(R"({"user_id":1.5})")), int64Error},
        {"-2^63 as a float", Body::FromJson(Json::parse(R"({"user_id":-9223372036854775808.0})")),
         "", std::numeric_limits<int64_t>::min()},
        {"INT64_MAX", Body::FromJson(Json::parse(R"({"user_id":9223372036854775807})")), "",
         std::numeric_limits<int64_t>::max()},
        {"a whole float", Body::FromJson(Json::parse(R"({"user_id":4e3})")), "", 4000},
        {"mapping above INT64_MAX",
         Body::FromJson(Json::parse(R"({"user_id":1,"mapping":{"phone":9223372036854775808}})")),
         "json: cannot unmarshal number into field SRouteImport.mapping of type int"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Import r;
        auto err = Bind(c.body, r);
        // Accepted cases are compared too: a successful bind has an empty text.
        EXPECT_EQ(err.text(), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(r.UserId, c.value);
        }
    }

    // An int field holds what fits in an int, from JSON and from a form alike.
    struct IntCase {
        // 4294967297 is 2^32 + 1, so cutting it to 32 bits would leave a plausible 1; -2147483649
        // would likewise turn into 2147483647. The form case fails with the parser's range text,
        // the JSON cases with the unmarshal text.
        Body body;
        std::string error;
        int value = 0;
    } intCases[] = {
        {Body::FromJson({{"n", 4294967297LL}}),
         "json: cannot unmarshal number into field R.n of type int"},
        {Body::FromJson({{"n", -2147483649LL}}),
         "json: cannot unmarshal number into field R.n of type int"},
        {Body::FromForm({{"n", "4294967297"}}),
         "strconv.ParseInt: parsing \"4294967297\": value out of range"},
        {Body::FromJson({{"n", 2147483647}}), "", 2147483647},
        {Body::FromForm({{"n", "-2147483648"}}), "", -2147483647 - 1},
    };
    for (const auto& c : intCases) {
        // 7 is none of the expected values, so a bind that reports success without writing the
        // field is caught.
        int n = 7;
        auto err = Binder(c.body, "R").Int("N", "n", n).Finish();
        EXPECT_EQ(err.text(), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(n, c.value);
        }
    }
}

// Empty text is a syntax error, not zero. Twenty nines are well-formed but exceed INT64_MAX, so
// they get the range text instead.
TEST(ParseInt, Errors) {
    EXPECT_EQ(*api::http::ParseInt("42"), 42);
    EXPECT_EQ(*api::http::ParseInt("-7"), -7);
    EXPECT_EQ(api::http::ParseInt("abc").error().text(),
              "strconv.ParseInt: parsing \"abc\": invalid syntax");
    EXPECT_EQ(api::http::ParseInt("").error().text(),
              "strconv.ParseInt: parsing \"\": invalid syntax");
    EXPECT_EQ(api::http::ParseInt("99999999999999999999").error().text(),
              "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

// The group [^/]+ takes at least one character and stops at a slash, so a parameter covers exactly
// one path segment. Its name is dropped, which leaves position as the way to find it.
TEST(PathPattern, ParametersBecomeGroups) {
    EXPECT_EQ(api::http::PathPattern("/phone_book/:id/import"), "/phone_book/([^/]+)/import");
    EXPECT_EQ(api::http::PathPattern("/detect_country/:number"), "/detect_country/([^/]+)");
}

TEST(PathParam, TheSegmentIsUsedAsTheRouterMatchedIt) {
    // The library decodes %xx in the path before matching and keeps '+'; the parameter must not
    // be decoded a second time, nor as a form.
    testsupport::LocalServer<> served([](httplib::Server& server) {
        api::http::Get(server, "/echo/:value",
                       [](const httplib::Request& req, httplib::Response& res) {
                           // Index 0 is the first parameter of the pattern, here :value.
                           res.set_content(api::http::PathParam(req, 0), "text/plain");
                       });
    });
    ASSERT_GT(served.port(), 0);
    httplib::Client client("127.0.0.1", served.port());
    // "%252B5" tells one decoding from two: once gives "%2B5", twice would give "+5". "/echo/+5"
    // catches form decoding, which would turn the plus into a space.
    struct Case {
        std::string path, value;
    } cases[] = {
        {"/echo/+5", "+5"},     {"/echo/%2B5", "+5"},       {"/echo/%252B5", "%2B5"},
        {"/echo/a%20b", "a b"}, {"/echo/+1%2520", "+1%20"},
    };
    for (const auto& c : cases) {
        auto res = client.Get(c.path);
        // A failed connection gives an empty result, and reading its status would be invalid, so
        // this check ends the test.
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 200) << c.path;
        EXPECT_EQ(res->body, c.value) << c.path;
    }
}

}  // namespace

#include "api/server.h"

#include <gtest/gtest.h>

namespace {

using api::http::Binder;
using api::http::Body;
using api::http::Json;

struct Import {
    int64_t UserId = 0;
    int64_t Skip = 0;
    std::optional<std::map<std::string, int64_t>> Mapping;
    std::string SourceType;
    std::string FileId;
};

base::Error Bind(const Body& b, Import& r) {
    return Binder(b, "SRouteImport")
        .Int("UserId", "user_id", r.UserId, {.required = true})
        .Int("Skip", "skip", r.Skip)
        .IntMap("Mapping", "mapping", r.Mapping)
        .Text("SourceType", "source_type", r.SourceType, {.oneof = {"source-text", "source-file"}})
        .Text("FileId", "file_id", r.FileId, {.file_id = true})
        .Finish();
}

TEST(Binder, RulesAndMessages) {
    struct Case {
        Body body;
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
        Import r;
        auto err = Bind(cases[i].body, r);
        if (cases[i].error.empty()) {
            EXPECT_FALSE(err) << i << ": " << err.text();
        } else if (cases[i].error == "*") {
            EXPECT_TRUE(err) << i;
        } else {
            EXPECT_EQ(err.text(), cases[i].error) << i;
        }
    }
}

TEST(Binder, ValuesFromFormAndJsonAgree) {
    Import f, j;
    ASSERT_FALSE(Bind(
        Body::FromForm({{"user_id", "5"}, {"skip", "2"}, {"mapping", "{\"phone_number\":3}"}}), f));
    ASSERT_FALSE(
        Bind(Body::FromJson({{"user_id", 5}, {"skip", 2}, {"mapping", {{"phone_number", 3}}}}), j));
    EXPECT_EQ(f.UserId, j.UserId);
    EXPECT_EQ(f.Skip, 2);
    ASSERT_TRUE(f.Mapping && j.Mapping);
    EXPECT_EQ(*f.Mapping, *j.Mapping);
    EXPECT_EQ(f.Mapping->at("phone_number"), 3);
}

TEST(Binder, RequiredWithoutAndLists) {
    std::string a, b;
    std::vector<int64_t> ids;
    auto err = Binder(Body::FromForm({{"x", "1"}, {"x", "2"}}), "R")
                   .Text("A", "a", a, {.required_without = "b"})
                   .IntList("Ids", "x", ids)
                   .Finish();
    EXPECT_EQ(err.text(),
              "Key: 'R.A' Error:Field validation for 'A' failed on the 'required_without' tag");
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
    EXPECT_FALSE(Binder(Body::FromForm({{"b", "z"}}), "R")
                     .Text("A", "a", a, {.required_without = "b"})
                     .Finish());
    std::vector<std::string> words;
    ASSERT_FALSE(
        Binder(Body::FromJson({{"w", {"x", "y"}}}), "R").TextList("W", "w", words).Finish());
    EXPECT_EQ(words, (std::vector<std::string>{"x", "y"}));
}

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

TEST(PathPattern, ParametersBecomeGroups) {
    EXPECT_EQ(api::http::PathPattern("/phone_book/:id/import"), "/phone_book/([^/]+)/import");
    EXPECT_EQ(api::http::PathPattern("/detect_country/:number"), "/detect_country/([^/]+)");
}

}  // namespace

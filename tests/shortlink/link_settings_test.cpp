// The link settings read from a campaign's params: defaults, values of the wrong type, whole
// numbers, and the params a campaign job writes read back as the settings it was sent.

#include "shortlink/link_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "api/campaign_routes.h"
#include "imports/campaign.h"

namespace {

using nlohmann::json;

// Every field, so that a mismatch shows which one.
json Fields(const shortlink::LinkSettings& s) {
    // The keys are the plain field names, without the "shortlink_" prefix the params use. A field
    // added to LinkSettings must be added here and in Defaults, or these tests will not compare
    // it.
    return {{"type", s.type},
            {"domains", s.domains},
            {"protocol", s.protocol},
            {"desktop", s.desktop},
            {"mobile", s.mobile},
            {"preview", s.preview},
            {"redirect_limit", s.redirect_limit},
            {"expire", s.expire},
            {"use_subdomain", s.use_subdomain},
            {"book_id", s.book_id}};
}

// The settings of a campaign that names none of them.
json Defaults() {
    // The limit 3 and the book id -1 differ from zero, so a missing key can be told from an
    // explicit 0. json::array() is spelled out because empty braces would not make an empty list.
    return {{"type", ""},
            {"domains", json::array()},
            {"protocol", false},
            {"desktop", ""},
            {"mobile", ""},
            {"preview", ""},
            {"redirect_limit", 3},
            {"expire", ""},
            {"use_subdomain", false},
            {"book_id", -1}};
}

// Takes fields by value, so the caller's object stays as it was. A key that Fields does not have
// is added rather than refused, and the comparison then fails.
json With(json fields, const json& changes) {
    for (const auto& [k, v] : changes.items()) fields[k] = v;
    return fields;
}

TEST(LinkSettingsFromParams, DefaultsWrongTypesAndWholeNumbers) {
    // The upper bound is also wanted for the largest uint64_t: a plain conversion to int64_t would
    // wrap it to -1, which is the default book id, and the bad number would pass for a missing
    // one.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The lower bound is wanted for -1e30. Converting a double outside the integer's range is
    // undefined in C++, so the reader has to compare with the bounds before it converts.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* what;
        // Params use the "shortlink_" keys. A value of the wrong type counts as missing and is not
        // converted: the text "5" gives the default limit 3, true is no book id and 1 is no
        // protocol or subdomain flag. Fractions are cut towards zero, so -2.5 gives -2, not -3.
        json params;
        // The complete settings expected, not just the changed ones, so a key that leaks into
        // another field is caught too.
        json want;
    } cases[] = {
        {"no keys", json::object(), Defaults()},
        {"params that are not an object", json::array({"shortlink_type", "create"}), Defaults()},
        {"null params", json(), Defaults()},
        {"every key",
         {{"shortlink_type", "create"},
          {"shortlink_domains", {"a.example", "b.example"}},
          {"shortlink_protocol", true},
          {"shortlink_desktop", "https://d.example/"},
          {"shortlink_mobile", "https://m.example/"},
          {"shortlink_preview", "https://p.example/"},
          {"shortlink_redirect_limit", 0},
          {"shortlink_expire_ts", "12/31/2030 18:30"},
          {"shortlink_use_subdomain", true},
          {"shortlink_book_id", 0}},
         {{"type", "create"},
          {"domains", {"a.example", "b.example"}},
          {"protocol", true},
          {"desktop", "https://d.example/"},
          {"mobile", "https://m.example/"},
          {"preview", "https://p.example/"},
          {"redirect_limit", 0},
          {"expire", "12/31/2030 18:30"},
          {"use_subdomain", true},
          {"book_id", 0}}},
        {"null values",
         {{"shortlink_type", nullptr},
          {"shortlink_domains", nullptr},
          {"shortlink_redirect_limit", nullptr},
          {"shortlink_book_id", nullptr},
          {"shortlink_protocol", nullptr}},
         Defaults()},
        {"values of another type",
         {{"shortlink_type", 5},
          {"shortlink_domains", "a.example"},
          {"shortlink_protocol", "true"},
          {"shortlink_desktop", json::object()},
          {"shortlink_redirect_limit", "5"},
          {"shortlink_book_id", true},
          {"shortlink_use_subdomain", 1}},
         Defaults()},
        {"list entries that are not texts are skipped",
         {{"shortlink_domains", {"a.example", 5, nullptr, json::array({"x"}), "b.example"}}},
         With(Defaults(), {{"domains", {"a.example", "b.example"}}})},
        {"fractions are cut off",
         {{"shortlink_redirect_limit", 5.9}, {"shortlink_book_id", -2.5}},
         With(Defaults(), {{"redirect_limit", 5}, {"book_id", -2}})},
        {"numbers past the 64-bit range give its bounds",
         {{"shortlink_redirect_limit", 1e30},
          {"shortlink_book_id", std::numeric_limits<uint64_t>::max()}},
         With(Defaults(), {{"redirect_limit", kMax}, {"book_id", kMax}})},
        {"a large negative number gives the lowest",
         {{"shortlink_redirect_limit", -1e30}},
         With(Defaults(), {{"redirect_limit", kMin}})},
    };
    // EXPECT, not ASSERT: the cases do not depend on each other, so one mismatch does not hide the
    // rest.
    for (const auto& c : cases)
        EXPECT_EQ(Fields(shortlink::LinkSettingsFromParams(c.params)), c.want) << c.what;
}

// A campaign job keeps its link settings in its params and reads them back from there; what it
// reads must be what it was sent (also where the request sent nothing and the params hold the
// request's zero values, not the reader's defaults).
TEST(LinkSettingsFromParams, ACampaignsParamsGiveTheSettingsItWasSent) {
    // The fields both cases send besides their link settings. A multimap, since a form may repeat
    // a name: two shortlink_hosts fields become the two domains, in the order sent.
    const std::multimap<std::string, std::string> minimal = {
        {"country_id", "1"},
        {"campaign_name", "Spring"},
        {"connection_id", "7"},
        {"msg_templates", R"({"id": 5, "text": "Hi [link]", "enabled": true})"}};
    struct Case {
        const char* what;
        std::multimap<std::string, std::string> form;
        // With nothing sent, the limit and the book id are 0 and not 3 and -1: the params do hold
        // both keys, so the reader's defaults do not apply.
        json want;
    } cases[] = {
        {"nothing sent", {}, With(Defaults(), {{"redirect_limit", 0}, {"book_id", 0}})},
        {"every link setting sent",
         {{"shortlink_type", "create"},
          {"shortlink_hosts", "a.example"},
          {"shortlink_hosts", "b.example"},
          {"shortlink_hashtags", "promo"},
          {"shortlink_protocol", "true"},
          {"shortlink_desktop", "https://d.example/"},
          {"shortlink_mobile", "https://m.example/"},
          {"shortlink_preview", "https://p.example/"},
          {"shortlink_redirect_limit", "7"},
          {"shortlink_expire_ts", "12/31/2030 18:30"},
          {"shortlink_use_subdomain", "true"},
          {"shortlink_book_id", "12"}},
         {{"type", "create"},
          {"domains", {"a.example", "b.example"}},
          {"protocol", true},
          {"desktop", "https://d.example/"},
          {"mobile", "https://m.example/"},
          {"preview", "https://p.example/"},
          {"redirect_limit", 7},
          {"expire", "12/31/2030 18:30"},
          {"use_subdomain", true},
          {"book_id", 12}}},
    };
    for (const auto& c : cases) {
        // A fresh copy per case, so fields of one case do not reach the next.
        auto form = minimal;
        // Inserting into a multimap adds and does not replace, so a case that names a field of the
        // minimal form would send it twice.
        form.insert(c.form.begin(), c.form.end());
        imports::CampaignImport job;
        // A form that does not bind ends the test, as the settings compared below would mean
        // nothing.
        ASSERT_TRUE(api::BindRouteCampaign(api::http::Body::FromForm(form), job.settings).ok())
            << c.what;
        // The whole way round: form to job settings, settings to params, params to LinkSettings.
        // The hashtags are sent as well but have no field in LinkSettings, so this comparison does
        // not cover them.
        EXPECT_EQ(Fields(shortlink::LinkSettingsFromParams(imports::CampaignParams(job))), c.want)
            << c.what;
    }
}

}  // namespace

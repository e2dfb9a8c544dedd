// Campaign import building blocks: request binding and params, the placeholder skeleton and the
// boost grouping, keyword splitting, and the completion statements run against the real
// database (message numbering, contact history, short link counters, reply actions).
#include "imports/campaign.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "api/campaign_routes.h"
#include "base/fnv.h"
#include "import_test_util.h"
#include "imports/campaign_builder.h"
#include "imports/campaign_complete.h"
#include "imports/campaign_fields.h"
#include "service/import_record.h"
#include "support/test_db.h"

namespace {

using api::http::Body;
using nlohmann::json;
using testsupport::MustExec;

// ---------------------------------------------------------------------------------------------
// Binding and params

std::multimap<std::string, std::string> MinimalForm() {
    // A multimap lets a test add a second value under a key that is already present, which is how
    // a form sends a list. These four keys are the required ones: leaving any of them out makes
    // BindRouteCampaign fail with a 'required' error, as the rules test further down shows.
    return {{"country_id", "1"},
            {"campaign_name", "Spring"},
            {"connection_id", "7"},
            {"msg_templates", R"({"id": 5, "text": "Hi [first_name]", "enabled": true})"}};
}

TEST(BindRouteCampaign, FormListsAreRepeatedValuesAndStructuresAreJsonTexts) {
    auto form = MinimalForm();
    // Equal keys in a multimap keep their insertion order, so template 5 stays at index 0 and this
    // one lands at index 1.
    form.emplace("msg_templates", R"({"id": 6, "text": "Bye", "enabled": false})");
    form.emplace("shortlink_hosts", "a.example");
    form.emplace("shortlink_hosts", "b.example");
    form.emplace("sms_heartbeat_operators", "3");
    form.emplace("sms_heartbeat_operators", "4");
    form.emplace("reply_actions", R"({"keywords": " YES  y ", "action_type": 2,
                                       "message_template": "Thanks"})");
    form.emplace("defaults", R"({"first_name": "friend"})");
    form.emplace("conversation_template", R"({"steps": [1, 2]})");
    form.emplace("click_rate_monitoring_click_rate_limit", "0.25");
    form.emplace("boost_mode", "true");
    form.emplace("boost_group_size", "3");

    imports::SRouteCampaign c;
    ASSERT_TRUE(api::BindRouteCampaign(Body::FromForm(form), c).ok());
    ASSERT_EQ(c.MessageTemplates.size(), 2u);
    EXPECT_EQ(c.MessageTemplates[0].Id, 5);
    EXPECT_EQ(c.MessageTemplates[0].Text, "Hi [first_name]");
    EXPECT_TRUE(c.MessageTemplates[0].Enabled);
    EXPECT_EQ(c.MessageTemplates[1].Text, "Bye");
    EXPECT_EQ(c.ShortLinkHosts, (std::vector<std::string>{"a.example", "b.example"}));
    // A list that was not sent stays an empty optional, distinct from an empty vector.
    // CampaignParams later turns that state into a JSON null.
    EXPECT_FALSE(c.ShortLinkHashtags.has_value());
    EXPECT_EQ(c.SmsHeartbeatOperators, (std::vector<int64_t>{3, 4}));
    // This has to be an ASSERT, because the next line dereferences the optional and doing so on an
    // empty one is undefined behaviour.
    ASSERT_TRUE(c.ReplyActions.has_value());
    EXPECT_EQ((*c.ReplyActions)[0].ActionType, 2);
    EXPECT_EQ((*c.Defaults)["first_name"], "friend");
    EXPECT_EQ(c.ConversationTemplate, json::parse(R"({"steps": [1, 2]})"));
    EXPECT_DOUBLE_EQ(c.ClickRateMonitoringClickRateLimit, 0.25);
    EXPECT_TRUE(c.BoostMode);
    EXPECT_EQ(c.BoostGroupSize, 3);
}

TEST(BindRouteCampaign, JsonBodyTakesMessageTemplatesAndArrays) {
    // The JSON body names the templates "message_templates", while the form uses "msg_templates".
    // In these initializer lists a list of string-led pairs becomes an object and other lists
    // become arrays, so the templates value is an array holding one object and "defaults" is an
    // object with one key.
    json j = {{"country_id", 1},
              {"campaign_name", "Spring"},
              {"connection_id", 7},
              {"message_templates", {{{"id", 1}, {"text", "A"}, {"enabled", true}}}},
              {"shortlink_hashtags", {"promo"}},
              {"defaults", {{"city", "Paris"}}},
              {"shortlink_geo_clicker_detection", true}};
    imports::SRouteCampaign c;
    ASSERT_TRUE(api::BindRouteCampaign(Body::FromJson(j), c).ok());
    ASSERT_EQ(c.MessageTemplates.size(), 1u);
    EXPECT_EQ(c.MessageTemplates[0].Text, "A");
    EXPECT_EQ(c.ShortLinkHashtags, (std::vector<std::string>{"promo"}));
    EXPECT_FALSE(c.ShortLinkHosts.has_value());
    EXPECT_TRUE(c.ShortLinkGeoClickerDetection);
    // ConversationTemplate is a plain JSON value and not an optional, so "not sent" shows up as a
    // JSON null.
    EXPECT_TRUE(c.ConversationTemplate.is_null());
}

TEST(BindRouteCampaign, ANullDefaultIsTheEmptyTextAsInThePreview) {
    auto form = MinimalForm();
    form.emplace("defaults", R"({"nick": null, "city": "Paris"})");
    json j = {{"country_id", 1},
              {"campaign_name", "Spring"},
              {"connection_id", 7},
              {"message_templates", {{{"id", 1}, {"text", "A"}, {"enabled", true}}}},
              {"defaults", {{"nick", nullptr}, {"city", "Paris"}}}};
    // The null key must survive with an empty text and not be dropped: {"nick": null} gives nick
    // -> "". Comparing the optional directly with this map also fails if Defaults was left unset,
    // since an empty optional equals no value.
    const std::map<std::string, std::string> want = {{"nick", ""}, {"city", "Paris"}};
    const Body bodies[] = {Body::FromForm(form), Body::FromJson(j)};
    for (const auto& body : bodies) {
        // A fresh struct for each body keeps the form's result from hiding something the JSON path
        // failed to set.
        imports::SRouteCampaign c;
        auto err = api::BindRouteCampaign(body, c);
        ASSERT_TRUE(err.ok()) << err.text();
        EXPECT_EQ(c.Defaults, want);
    }
}

TEST(BindRouteCampaign, RulesAndUnreadableValues) {
    // Each case makes one change to the valid form: it either drops a required key, or replaces or
    // adds one pair. An empty drop or an empty add key means that step is skipped.
    struct Case {
        std::string drop;  // a key left out of the minimal form
        std::pair<std::string, std::string> add;
        std::string want;  // a part of the error text
    } cases[] = {
        {"campaign_name",
         {},
         "'SRouteCampaign.CampaignName' Error:Field validation for "
         "'CampaignName' failed on the 'required' tag"},
        {"country_id", {}, "'CountryId' failed on the 'required' tag"},
        {"connection_id", {}, "'ConnectionId' failed on the 'required' tag"},
        {"msg_templates", {}, "'MessageTemplates' failed on the 'required' tag"},
        {"", {"country_id", "abc"}, "invalid syntax"},
        {"", {"defaults", "[1]"}, "cannot unmarshal array"},
        {"", {"defaults", R"({"a": 1})"}, "cannot unmarshal number"},
        {"", {"reply_actions", "{not json"}, "parse error"},
    };
    for (const auto& c : cases) {
        // The form is rebuilt for each case so that an earlier change cannot cause the error
        // expected of a later one.
        auto form = MinimalForm();
        if (!c.drop.empty()) form.erase(c.drop);
        if (!c.add.first.empty()) {
            // The old value goes first, because emplace on a multimap would only append. With
            // country_id the form would otherwise hold both "1" and "abc", and the bad value would
            // not be the only one sent.
            form.erase(c.add.first);
            form.emplace(c.add);
        }
        imports::SRouteCampaign r;
        auto err = api::BindRouteCampaign(Body::FromForm(form), r);
        ASSERT_FALSE(err.ok()) << c.want;
        // Only a fragment is matched, so a case fixes the rule and field named in the error but
        // not the whole wording around it.
        EXPECT_NE(err.text().find(c.want), std::string::npos) << err.text();
    }
}

// Every setting sent reaches the params JSON under its params key with the value sent: the
// binder and the params writer walk the same field table.
TEST(CampaignParams, EverySentSettingIsKeptUnderItsParamsKey) {
    auto form = MinimalForm();
    std::map<std::string, json> want;
    // n numbers the fields of the table so that each setting gets a value of its own. A setting
    // written under another setting's key then shows up as a wrong value, except for bools, which
    // are all sent as true.
    int n = 0;
    for (const auto& f : imports::CampaignFields()) {
        // Counting comes before the skip, so n is the field's position in the table, starting at
        // 1, and required fields use up numbers too.
        ++n;
        if (f.required) continue;  // already in the minimal form
        // Each table entry holds a pointer to a member of SRouteCampaign in a variant. The generic
        // lambda is instantiated once per member type, and the type T picks both the form text to
        // send and the JSON expected back. For the third field, an integer would be sent as "103",
        // a double as "3.5" and a string as "text 3".
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(imports::SRouteCampaign{}.*member)>;
                json value;
                if constexpr (std::is_same_v<T, int64_t>) {
                    value = 100 + n;
                    form.emplace(f.key, std::to_string(100 + n));
                } else if constexpr (std::is_same_v<T, double>) {
                    // A half is exact in binary, so the parsed text "7.5" equals 7 + 0.5 bit for
                    // bit and the plain equality check below is valid.
                    value = n + 0.5;
                    form.emplace(f.key, std::to_string(n) + ".5");
                } else if constexpr (std::is_same_v<T, bool>) {
                    value = true;
                    form.emplace(f.key, "true");
                } else if constexpr (std::is_same_v<T, std::string>) {
                    value = "text " + std::to_string(n);
                    form.emplace(f.key, value.get<std::string>());
                } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
                    value = json::array({"a" + std::to_string(n), "b"});
                    // A list goes out as two form entries under one key. Their insertion order
                    // must survive the binder, since the expected array is compared element by
                    // element.
                    form.emplace(f.key, "a" + std::to_string(n));
                    form.emplace(f.key, "b");
                } else if constexpr (std::is_same_v<T, std::optional<std::vector<int64_t>>>) {
                    value = json::array({n, 2});
                    form.emplace(f.key, std::to_string(n));
                    form.emplace(f.key, "2");
                } else if constexpr (std::is_same_v<T, json>) {
                    // value is left null in this branch. The field is checked on the bound
                    // settings at the end of the test instead of through the params.
                    form.emplace(f.key, R"({"step": 1})");
                } else {
                    // Types not matched above are sent as the JSON text of a one-key object, the
                    // same shape the "defaults" setting takes.
                    value = json{{"city", "x" + std::to_string(n)}};
                    form.emplace(f.key, value.dump());
                }
                // The expectation is stored under the params key, which is separate from the form
                // key. A null param marks a field that the params JSON does not carry under a key
                // of its own; it is still sent and bound, but nothing is expected for it here.
                if (f.param != nullptr) want[f.param] = value;
            },
            f.member);
    }
    imports::CampaignImport job;
    ASSERT_TRUE(api::BindRouteCampaign(Body::FromForm(form), job.settings).ok());
    const json p = imports::CampaignParams(job);
    // If the table yielded no params keys, the loop below would check nothing and pass, so an
    // empty expectation counts as a failure.
    ASSERT_FALSE(want.empty());
    // at() throws on a missing key, which fails the test. operator[] on a const JSON object must
    // not be used with a key that may be absent.
    for (const auto& [key, value] : want) EXPECT_EQ(p.at(key), value) << key;
    EXPECT_EQ(p["shortlink_domains"], want["shortlink_domains"]);
    EXPECT_EQ(job.settings.ConversationTemplate, json({{"step", 1}}));
}

TEST(CampaignParams, ListsNotSentAreNullAndTrackIsAlwaysTrue) {
    imports::CampaignImport job;
    ASSERT_TRUE(api::BindRouteCampaign(Body::FromForm(MinimalForm()), job.settings).ok());
    // The source type and name live on the job and not in the settings, so binding does not fill
    // them. ApplyCampaignSource sets them elsewhere; here they are set by hand.
    job.source_type = "source-text";
    job.source_name = "upload_x.csv";
    json p = imports::CampaignParams(job);
    EXPECT_TRUE(p["shortlink_domains"].is_null());
    EXPECT_TRUE(p["shortlink_hashtags"].is_null());
    EXPECT_TRUE(p["sms_heartbeat_operators"].is_null());
    EXPECT_TRUE(p["reply_actions"].is_null());
    EXPECT_TRUE(p["subst_defaults"].is_null());
    // Nothing in the minimal form sets this key; the params writer supplies the value itself.
    EXPECT_EQ(p["shortlink_track"], true);
    EXPECT_EQ(p["campaign_source_type"], "source-text");
    EXPECT_EQ(p["campaign_source_name"], "upload_x.csv");
    // No source was applied to this job, so the folder keeps its default of 0.
    EXPECT_EQ(p["folder_id"], 0);
    // Null entries count towards the size as well. Adding a key to the params, or removing one,
    // means this number has to change with it.
    EXPECT_EQ(p.size(), 39u);
}

// For a number lookup, column 0 holds the address id, so each mapped column moves one to the
// right: phone_number 2 becomes 3. A column of -1 means unmapped and must stay -1, since shifting
// it would turn it into 0, the address column.
TEST(ApplyCampaignSource, NumberLookupShiftsColumnsAndPhoneBookTakesTheRequestIds) {
    struct Case {
        api::CampaignSourceFields source;
        sources::Mapping mapping;
        sources::Mapping want;
        // The request ids reach the job only for the phone book source. The last case sends 42 and
        // 12 with source-text and expects both to end as 0.
        int64_t book, folder;
    } cases[] = {
        {{"source-number-lookup", 0, 0},
         {{"phone_number", 0}},
         {{"phone_number", 1}, {"address_id", 0}},
         0,
         0},
        {{"source-number-lookup", 0, 0},
         {{"phone_number", 2}, {"first_name", -1}},
         {{"phone_number", 3}, {"first_name", -1}, {"address_id", 0}},
         0,
         0},
        {{"source-phone-book", 42, 12}, {{"phone_number", 1}}, {{"phone_number", 1}}, 42, 12},
        {{"source-text", 42, 12}, {{"phone_number", 1}}, {{"phone_number", 1}}, 0, 0},
    };
    for (const auto& c : cases) {
        imports::CampaignImport job;
        // The mapping is edited in place, so each run works on a copy and the case table stays
        // constant.
        std::optional<sources::Mapping> mapping = c.mapping;
        sources::SourceInfo info;
        info.name = "generated";
        info.source_name = "generated";
        api::ApplyCampaignSource(job, mapping, c.source, info);
        EXPECT_EQ(*mapping, c.want) << c.source.SourceType;
        EXPECT_EQ(job.phone_book_id, c.book) << c.source.SourceType;
        EXPECT_EQ(job.folder_id, c.folder) << c.source.SourceType;
        EXPECT_EQ(job.source_type, c.source.SourceType);
        EXPECT_EQ(job.source_name, "generated");
    }
}

TEST(SplitKeywords, RunsOfWhiteSpaceAndNoEmptyPieces) {
    // Pieces keep their letter case, and the double space between them does not produce an empty
    // piece.
    EXPECT_EQ(imports::SplitKeywords(" YES  y "), (std::vector<std::string>{"YES", "y"}));
    // A blank text gives an empty list. SaveReplyActions stores no action for such keywords, as
    // the reply action test below checks.
    EXPECT_TRUE(imports::SplitKeywords("   ").empty());
    EXPECT_EQ(imports::SplitKeywords("STOP\tEND\nQUIT"),
              (std::vector<std::string>{"STOP", "END", "QUIT"}));
}

// The suffix is the campaign id divided by 1000 with the remainder dropped, padded with zeros to
// at least six digits. So 999 gives 0, 123456 gives 123, and 1234567890 gives 1234567, whose seven
// digits are kept in full because the padding is only a minimum width.
TEST(GetPartitionName, ThousandCampaignsPerPartition) {
    EXPECT_EQ(imports::GetPartitionName("message", 999), "message_000000");
    EXPECT_EQ(imports::GetPartitionName("message", 123456), "message_000123");
    EXPECT_EQ(imports::GetPartitionName("message", 1234567890), "message_1234567");
}

// ---------------------------------------------------------------------------------------------
// Boost grouping

TEST(PlaceholderSkeleton, BracketedPartsWithALineFeedPerTemplate) {
    EXPECT_EQ(imports::PlaceholderSkeleton({"Hi [first_name], see [link]", "[city] deals"}),
              "[first_name][link]\n[city]\n");
    // An open bracket runs on into the next template.
    EXPECT_EQ(imports::PlaceholderSkeleton({"a [x", "y] b [z]"}), "[x\ny][z]\n");
    // A template without fields still contributes its line feed, so the skeleton reflects the
    // number of templates even when none has a bracket.
    EXPECT_EQ(imports::PlaceholderSkeleton({"no fields"}), "\n");
}

TEST(BoostContentHash, EqualBracketedFieldsGiveEqualHashes) {
    // The skeleton here is "[name][city]\n". The phone number is not in it, so a and b hash alike
    // although they belong to different recipients, while c differs by name.
    const std::string sk = imports::PlaceholderSkeleton({"Hi [name] from [city]"});
    text::FieldMap a{{"name", "Ann"}, {"city", "Rome"}, {"phone_number", "1"}};
    text::FieldMap b{{"name", "Ann"}, {"city", "Rome"}, {"phone_number", "2"}};
    text::FieldMap c{{"name", "Bob"}, {"city", "Rome"}, {"phone_number", "1"}};
    EXPECT_EQ(imports::BoostContentHash(sk, a, nullptr), imports::BoostContentHash(sk, b, nullptr));
    EXPECT_NE(imports::BoostContentHash(sk, a, nullptr), imports::BoostContentHash(sk, c, nullptr));
    // The hashed text is the skeleton with each bracketed field replaced by its value, joined
    // without a separator: "Ann" and "Rome" plus the line feed give "AnnRome\n". The literal text
    // of the template plays no part.
    EXPECT_EQ(imports::BoostContentHash(sk, a, nullptr), base::Fnv1Hash64("AnnRome\n"));
}

// The seed is the content hash plus the group number, and the group number is the count of earlier
// rows with that hash divided by the group size. With size 2, rows 0 to 4 get groups 0, 0, 1, 1,
// 2.
TEST(BoostState, PlainPathFillsGroupsInArrivalOrder) {
    struct Case {
        int64_t size;
        std::vector<uint64_t> offsets;  // seed - hash for rows 1..5
    } cases[] = {
        {2, {0, 0, 1, 1, 2}},
        {0, {0, 1, 2, 3, 4}},  // below 1 counts as 1
        {1, {0, 1, 2, 3, 4}},
        {5, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // The state remembers rows per hash between calls, so each group size needs a new one.
        imports::BoostState st;
        // With every bit set, h + 1 is 0. Unsigned arithmetic wraps by definition, so the expected
        // values on the right wrap in the same way as the seeds.
        const uint64_t h = ~uint64_t{0};  // the seed wraps around
        for (size_t i = 0; i < c.offsets.size(); ++i)
            EXPECT_EQ(st.Seed(h, c.size, false, 0), h + c.offsets[i]) << c.size << " row " << i;
        // The counter belongs to the hash and not to the seed handed out. With size 2, h + 1 was
        // already returned as the seed of the second group of h, yet as a hash of its own it
        // starts from group 0.
        EXPECT_EQ(st.Seed(h + 1, c.size, false, 0), h + 1) << "another content starts at 0";
    }
}

TEST(BoostState, GeoPathKeepsOneLataOutOfAGroup) {
    imports::BoostState st;
    // On the geo path a row joins the first group that still has room and does not yet hold its
    // LATA, so one LATA appears at most once in a group.
    const uint64_t h = 1000;
    // LATAs A, A, B, B with group size 2: rows 1 and 3 form group 0, rows 2 and 4 group 1.
    EXPECT_EQ(st.Seed(h, 2, true, 10), h + 0);
    // Group 0 has a free place, but LATA 10 is already in it, so this row opens group 1.
    EXPECT_EQ(st.Seed(h, 2, true, 10), h + 1);
    EXPECT_EQ(st.Seed(h, 2, true, 20), h + 0);
    EXPECT_EQ(st.Seed(h, 2, true, 20), h + 1);
    // Both groups are full: every LATA goes on from group 2.
    EXPECT_EQ(st.Seed(h, 2, true, 30), h + 2);
    // LATA 10 joins the row of LATA 30 in group 2 and fills it, which is why the next row of LATA
    // 10 has to open group 3.
    EXPECT_EQ(st.Seed(h, 2, true, 10), h + 2);
    EXPECT_EQ(st.Seed(h, 2, true, 10), h + 3);
}

TEST(AppendFieldsJson, SortedKeysAndEscapedValues) {
    text::FieldMap f{{"b", "x\"y"}, {"a", "line\nbreak\x01"}};
    std::string out;
    // The caller passes the key list already sorted, and the output follows it; the map above
    // names "b" first.
    imports::AppendFieldsJson(out, {"a", "b"}, f);
    EXPECT_EQ(out, R"({"a":"line\nbreak\u0001","b":"x\"y"})");
    EXPECT_EQ(json::parse(out)["b"], "x\"y");
}

// ---------------------------------------------------------------------------------------------
// Completion statements on the real database

class CampaignSqlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs. importId_ is
        // then still 0, so TearDown does not touch the missing pool.
        if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
        auto id = service::CreateImport(*testsupport::TestPool(), 1, service::kImportCampaign, 0,
                                        std::nullopt);
        ASSERT_TRUE(id.ok());
        // The id is stored before the staging table is created, so TearDown also attempts the drop
        // when Create fails. The id is part of the table name, which gives each test its own
        // tmp_campaign table.
        importId_ = *id;
        ASSERT_TRUE(imports::kCampaignStaging.Create(db(), importId_).ok());
    }
    void TearDown() override {
        if (importId_ != 0) imports::kCampaignStaging.Drop(db(), importId_);
    }
    // The pool pointer is dereferenced unchecked; this relies on SetUp having skipped the test
    // when there is no pool.
    db::Pool& db() { return *testsupport::TestPool(); }
    // Stages one message row for the current import. An absent address or short link is stored as
    // SQL NULL, and the columns the tests do not vary get fixed values.
    void Stage(int64_t campaign, std::optional<int64_t> address, const std::string& text,
               int64_t urlExtra, std::optional<int64_t> shortlink = std::nullopt) {
        // A table name cannot be a bound parameter, so only the import id is formatted into the
        // statement and the row values are bound. The doubled braces come out of fmt as a single
        // pair, giving the empty JSON object '{}'.
        MustExec(fmt::format("insert into tmp_campaign_{} (campaign_id, address_id, dst_address, "
                             "message_text, encoding, total_segments, placeholders, shortlink_id, "
                             "customer_id, src_address, url_extra, template_id) values ($1, $2, "
                             "'12015550100', $3, 'gsm7', 1, '{{}}', $4, 1, NULL, $5, 1)",
                             importId_),
                 {db::P(campaign), address ? db::P(*address) : db::Null(), db::P(text),
                  shortlink ? db::P(*shortlink) : db::Null(), db::P(urlExtra)});
    }
    // Message id -> text of a campaign, in id order.
    std::vector<std::pair<std::string, std::string>> Messages(int64_t campaign) {
        // The number inside a message id is padded with zeros, so sorting the ids as text also
        // sorts them by number.
        auto r = MustExec(
            "select message_id, message_text from message where campaign_id = $1 order by 1",
            {db::P(campaign)});
        std::vector<std::pair<std::string, std::string>> out;
        for (int i = 0; i < r.size(); ++i) out.emplace_back(r.Text(i, 0), r.Text(i, 1));
        return out;
    }
    int64_t importId_ = 0;
    base::Logger log_;
};

TEST_F(CampaignSqlTest, MessageIdsOfCampaign123) {
    MustExec("delete from message where campaign_id = 123");
    for (int i = 0; i < 3; ++i) Stage(123, std::nullopt, "m", i + 1);
    auto moved = imports::TempCampaignMove(db(), importId_, {.campaign_id = 123}, log_);
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    EXPECT_EQ(*moved, 3);
    auto m = Messages(123);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].first, "M000000123-000000000001");
    EXPECT_EQ(m[2].first, "M000000123-000000000003");
    MustExec("delete from message where campaign_id = 123");
}

TEST_F(CampaignSqlTest, TenDigitCampaignKeepsTheFirstNineCharacters) {
    const int64_t campaign = 1234567890;
    MustExec("select ensure_message_partition($1)", {db::P(campaign)});
    MustExec("delete from message where campaign_id = $1", {db::P(campaign)});
    Stage(campaign, std::nullopt, "m", 1);
    auto moved = imports::TempCampaignMove(db(), importId_, {.campaign_id = campaign}, log_);
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    auto m = Messages(campaign);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].first, "M123456789-000000000001");
    MustExec("delete from message where campaign_id = $1", {db::P(campaign)});
}

TEST_F(CampaignSqlTest, BoostModeNumbersByUrlExtraThenText) {
    MustExec("delete from message where campaign_id = 124");
    Stage(124, std::nullopt, "B", 7);
    Stage(124, std::nullopt, "A", 3);
    Stage(124, std::nullopt, "A", 3);
    auto moved =
        imports::TempCampaignMove(db(), importId_, {.campaign_id = 124, .boost = true}, log_);
    ASSERT_TRUE(moved.ok()) << moved.error().text();
    auto m = Messages(124);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], std::make_pair(std::string("M000000124-000000000001"), std::string("A")));
    EXPECT_EQ(m[1], std::make_pair(std::string("M000000124-000000000002"), std::string("A")));
    EXPECT_EQ(m[2], std::make_pair(std::string("M000000124-000000000003"), std::string("B")));
    MustExec("delete from message where campaign_id = 124");
}

TEST_F(CampaignSqlTest, MoveIntoAnUnknownPartitionFails) {
    Stage(987654321, std::nullopt, "m", 1);
    auto moved = imports::TempCampaignMove(db(), importId_, {.campaign_id = 987654321}, log_);
    EXPECT_FALSE(moved.ok());
}

TEST_F(CampaignSqlTest, ContactHistoryPerPartitionSkipsMissingOnes) {
    // A book of its own: part 0 exists with two contacts; contact_id_seq says three millions
    // were given out, so parts 1 and 2 are visited and found missing.
    auto book = MustExec(
        "insert into phone_book (customer_id, country_id, phone_book_name) values (1, 1, "
        "'history test') returning phone_book_id");
    const int64_t bookId = book.Int(0, 0);
    auto range =
        MustExec("select o_min_contact_id from create_contact_partitions($1, 2)", {db::P(bookId)});
    const int64_t first = range.Int(0, 0);
    // Each book owns the contact ids from its id times 1000000000 upwards. The inserts and the id
    // range queried below are built on this, so a mismatch stops the test here.
    ASSERT_EQ(first, bookId * 1000000000);
    MustExec(
        "insert into contact (contact_id, phone_book_id, phone_number) values ($1, $2, "
        "'12015550100'), ($3, $2, '12015550101')",
        {db::P(first), db::P(bookId), db::P(first + 1)});
    // A part spans one million ids, so a sequence of 2500000 reaches into part 2 (2500000 /
    // 1000000, rounded down) and the update walks parts 0, 1 and 2.
    MustExec("update phone_book set contact_id_seq = 2500000 where phone_book_id = $1",
             {db::P(bookId)});
    // For campaigns from a phone book, the staged address id is the contact id. Only the first of
    // the two contacts gets a message.
    Stage(5000, first, "m", 1);
    Stage(5000, std::nullopt, "m", 2);  // no contact id: left out

    ASSERT_TRUE(imports::UpdateContactHistory(db(), importId_, bookId, 5000, log_).ok());
    auto c = MustExec(
        "select contact_id, last_campaign_id from contact where phone_book_id = $1 "
        "order by 1",
        {db::P(bookId)});
    ASSERT_EQ(c.size(), 2);
    EXPECT_EQ(c.Int(0, 1), 5000);
    // The second contact is in the same part but was not messaged, so its last campaign must stay
    // NULL.
    EXPECT_TRUE(c.IsNull(1, 1));
    // The range covers exactly the one million ids of part 0. One history row is expected, for the
    // contact that was messaged.
    auto h = MustExec(
        "select contact_id, action_name, campaign_id from contact_history where contact_id "
        "between $1 and $2",
        {db::P(first), db::P(first + 999999)});
    ASSERT_EQ(h.size(), 1);
    EXPECT_EQ(h.Int(0, 0), first);
    EXPECT_EQ(h.Text(0, 1), "campaign");
    EXPECT_EQ(h.Int(0, 2), 5000);
}

TEST_F(CampaignSqlTest, BookWithoutContactsTouchesNoPartition) {
    auto book = MustExec(
        "insert into phone_book (customer_id, country_id, phone_book_name) values (1, 1, "
        "'empty') returning phone_book_id");
    // A row with a contact id is staged, so the success expected below does not come from an empty
    // staging table. The new book has had no contact partitions created for it.
    Stage(5001, 1, "m", 1);
    EXPECT_TRUE(imports::UpdateContactHistory(db(), importId_, book.Int(0, 0), 5001, log_).ok());
}

TEST_F(CampaignSqlTest, ShortLinkCountersGrowByTheMessagesCarryingEachLink) {
    auto part = imports::CreateCampaignPartition(db(), 1, 0);
    ASSERT_TRUE(part.ok()) << part.error().text();
    const int64_t campaign = part->campaign_id;
    auto before = MustExec(
        "select shortlink_id, campaign_count from shortlink where shortlink_book_id = 1 order by "
        "1");
    Stage(campaign, std::nullopt, "a", 1, 1000000001);
    Stage(campaign, std::nullopt, "b", 2, 1000000001);
    Stage(campaign, std::nullopt, "c", 3, 1000000002);
    ASSERT_TRUE(imports::TempCampaignMove(db(), importId_, {.campaign_id = campaign}, log_).ok());
    ASSERT_TRUE(imports::UpdateShortLinkCount(db(), 1, campaign, log_).ok());
    auto after = MustExec(
        "select shortlink_id, campaign_count from shortlink where shortlink_book_id = 1 order by "
        "1");
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(after.Int(0, 1), before.Int(0, 1));
    EXPECT_EQ(after.Int(1, 1), before.Int(1, 1) + 2);
    EXPECT_EQ(after.Int(2, 1), before.Int(2, 1) + 1);
    // Put the book back as it was for other tests.
    for (int i = 0; i < before.size(); ++i)
        MustExec("update shortlink set campaign_count = $1 where shortlink_id = $2",
                 {db::P(before.Int(i, 1)), db::P(before.Int(i, 0))});
}

TEST_F(CampaignSqlTest, ReplyActionsWithKeywordsOnly) {
    auto part = imports::CreateCampaignPartition(db(), 1, 0);
    ASSERT_TRUE(part.ok());
    const int64_t campaign = part->campaign_id;
    std::vector<imports::SRouteReplyAction> actions = {
        {" YES  y ", 2, "Thanks"},
        {"   ", 3, "never stored"},
    };
    ASSERT_TRUE(imports::SaveReplyActions(db(), campaign, actions).ok());
    auto a = MustExec(
        "select id, action_type, message_template from reply_action where campaign_id = $1",
        {db::P(campaign)});
    ASSERT_EQ(a.size(), 1);
    EXPECT_EQ(a.Int(0, 1), 2);
    EXPECT_EQ(a.Text(0, 2), "Thanks");
    auto k =
        MustExec("select keyword_text from reply_keyword where reply_action_id = $1 order by id",
                 {db::P(a.Int(0, 0))});
    ASSERT_EQ(k.size(), 2);
    EXPECT_EQ(k.Text(0, 0), "YES");
    EXPECT_EQ(k.Text(1, 0), "y");
}

TEST_F(CampaignSqlTest, PartitionCountAddsTheRowsRead) {
    auto part = imports::CreateCampaignPartition(db(), 1, 0);
    ASSERT_TRUE(part.ok());
    auto before = imports::UpdateCampaignPartition(db(), part->partition_id, 0);
    ASSERT_TRUE(before.ok()) << before.error().text();
    auto after = imports::UpdateCampaignPartition(db(), part->partition_id, 10);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *before + 10);
    auto name = imports::GetPartitionByCampaignId(db(), part->campaign_id, log_);
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(*name, imports::GetPartitionName("message", part->campaign_id));
}

}  // namespace

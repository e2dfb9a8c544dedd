// POST /campaign/updatePreview over HTTP against the real test database.

#include "render/preview.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/preview_routes.h"
#include "base/rng.h"
#include "support/local_server.h"
#include "support/service_process.h"
#include "support/test_db.h"
#include "text/template.h"

namespace {

using nlohmann::json;
using testsupport::MustExec;
using testsupport::TestPool;

class PreviewHttp : public ::testing::Test {
protected:
    void SetUp() override {
        if (TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
        served_.emplace([this](httplib::Server& s) {
            api::RegisterPreviewRoutes(s, *TestPool(), thesaurus_, cache_);
        });
        port_ = served_->port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override { served_.reset(); }

    // Status 0 means that no response arrived. A body that is not JSON gives a discarded value
    // instead of an exception, so the caller's checks report it.
    std::pair<int, json> PostJson(const json& body) {
        httplib::Client cli("127.0.0.1", port_);
        auto res = cli.Post("/campaign/updatePreview", body.dump(), "application/json");
        if (!res) return {0, json()};
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    // The "data" list of a successful preview.
    std::vector<std::string> Data(const json& body) {
        auto [status, answer] = PostJson(body);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        // After a failure, or when "data" is null, the list comes back empty.
        EXPECT_EQ(status, 200) << answer.dump();
        std::vector<std::string> out;
        if (answer.contains("data") && answer["data"].is_array())
            for (const auto& s : answer["data"]) out.push_back(s.get<std::string>());
        return out;
    }

    // A request for customer 1 with one template, the phone in column 0 and the name in 1.
    static json Request(std::vector<std::string> templates, std::vector<json> rows) {
        json t = json::array();
        // Only the first template is marked enabled, yet the tests below expect all of them to be
        // used, so the flag has no say in a preview.
        for (size_t i = 0; i < templates.size(); ++i)
            t.push_back({{"id", i + 1}, {"text", templates[i]}, {"enabled", i == 0}});
        json r = json::array();
        // The rowset is a list of strings, each holding a row as JSON text. Arrays are dumped into
        // that form, while a string row goes out as it stands, which lets a test send text that
        // does not decode.
        for (const auto& row : rows) r.push_back(row.is_string() ? row : json(row.dump()));
        return {{"customer_id", 1},
                {"message_templates", t},
                {"rowset", r},
                {"mapping", {{"phone_number", 0}, {"name", 1}}}};
    }

    // With equal rows, a difference between entries can only come from the row's position: its
    // seed, template, domain or link.
    static std::vector<json> SameRows(int n) {
        return std::vector<json>(n, json::array({"12015550100", "Ann"}));
    }

    text::Thesaurus thesaurus_;
    text::ThesaurusCache cache_;
    std::optional<testsupport::LocalServer<>> served_;
    int port_ = 0;
};

TEST_F(PreviewHttp, RotationsAreFixedForTheSameRequest) {
    auto req = Request({"Hi [name], {A|B}"},
                       {json::array({"12015550100", "Ann"}), json::array({"12015550101", "Bob"})});
    auto first = Data(req);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(Data(req), first);
    // One generator seeded with 0 serves the rows in turn.
    base::Rng rng(0);
    // Keep these two calls in row order: the second starts from the state in which the first
    // leaves the generator.
    EXPECT_EQ(first[0], text::ReplaceRotate("Hi Ann, {A|B}", rng));
    EXPECT_EQ(first[1], text::ReplaceRotate("Hi Bob, {A|B}", rng));
}

// With a group size of 2, rows 0 and 1 share a seed and so the same random characters, and rows 2
// and 3 share the next one.
TEST_F(PreviewHttp, BoostGroupsShareTheirTexts) {
    auto req = Request({"Code {w12} for [name]"}, SameRows(4));
    req["boost_mode"] = true;
    req["boost_group_size"] = 2;
    auto got = Data(req);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[2], got[3]);
    EXPECT_NE(got[1], got[2]);

    // A group size of 0 or below behaves as 1: every row has its own seed.
    req["boost_group_size"] = 1;
    auto ones = Data(req);
    EXPECT_EQ(std::set<std::string>(ones.begin(), ones.end()).size(), 4u);
    // The first group's seed does not depend on the group size, so row 0 reads the same with size
    // 1 as with size 2.
    EXPECT_EQ(ones[0], got[0]);
    for (int size : {0, -3}) {
        req["boost_group_size"] = size;
        EXPECT_EQ(Data(req), ones) << size;
    }
}

// Row i takes template i modulo their number: five rows over three templates use 0, 1, 2, 0, 1.
TEST_F(PreviewHttp, TemplatesAreUsedInTurn) {
    auto got = Data(Request({"T1 [name]", "T2 [name]", "T3 [name]"}, SameRows(5)));
    EXPECT_EQ(got, (std::vector<std::string>{"T1 Ann", "T2 Ann", "T3 Ann", "T1 Ann", "T2 Ann"}));

    // An empty template gives an empty entry; the next row draws the next template.
    got = Data(Request({"", "B"}, SameRows(3)));
    EXPECT_EQ(got, (std::vector<std::string>{"", "B", ""}));
}

// A row renders only if its phone text holds something usable. The other rows keep their place as
// empty entries, so entry i still belongs to row i.
TEST_F(PreviewHttp, PhoneTextDecidesWhetherARowRenders) {
    auto req =
        Request({"ok [name]"}, {json::array({"+1 (555) 123", "A"}), json::array({"no digits", "B"}),
                                json::array({"", "C"}), json::array(), json("not json at all")});
    EXPECT_EQ(Data(req), (std::vector<std::string>{"ok A", "", "", "", ""}));

    // With a prefix every row has a phone text, the undecodable one included (no cells).
    req["phone_add"] = "7";
    EXPECT_EQ(Data(req),
              (std::vector<std::string>{"ok A", "ok B", "ok C", "ok [name]", "ok [name]"}));

    // A phone cut drops leading bytes; a cut beyond the cell leaves nothing of it.
    req = Request({"ok"}, {json::array({"99123"}), json::array({"99"}), json::array({"9"})});
    // The cut leaves 123 of 99123 and nothing of 99 or 9.
    req["phone_cut"] = 2;
    EXPECT_EQ(Data(req), (std::vector<std::string>{"ok", "", ""}));
    // A negative cut does not mean "no cut": it leaves every row without a phone, so all entries
    // are empty.
    req["phone_cut"] = -1;
    EXPECT_EQ(Data(req), (std::vector<std::string>{"", "", ""}));
}

TEST_F(PreviewHttp, CreateLinksUseTheDomainsInTurn) {
    // Counted before and after, to show that a preview stores no short codes; its links carry
    // fixed X and Y letters instead.
    const int64_t before = MustExec("select count(*) from tessal.shortlink_code").Int(0, 0);
    auto req = Request({"Visit [link] now"}, SameRows(3));
    req["short_link_type"] = "create";
    req["short_link_domains"] = {"D1", "D2"};
    // The double spaces are right: the template has a space on each side of the marker and the
    // link adds its own.
    EXPECT_EQ(Data(req),
              (std::vector<std::string>{"Visit  D1/XXXXXXYYYY  now", "Visit  D2/XXXXXXYYYY  now",
                                        "Visit  D1/XXXXXXYYYY  now"}));
    EXPECT_EQ(MustExec("select count(*) from tessal.shortlink_code").Int(0, 0), before);

    req["short_link_protocol"] = true;
    req["short_link_www"] = true;
    // The turn starts again with each request, so entry 0 is on D1 and entry 1 on D2 every time.
    EXPECT_EQ(Data(req)[0], "Visit  https://www.D1/XXXXXXYYYY  now");
    req["short_link_protocol"] = false;
    req["short_link_www"] = false;
    req["short_link_use_subdomain"] = true;
    EXPECT_EQ(Data(req)[1], "Visit  XXXXXX.D2/YYYY  now");

    // Without any domain the marker stays.
    req["short_link_domains"] = json::array();
    EXPECT_EQ(Data(req)[0], "Visit [link] now");
}

// Parse mode leaves the [link] marker alone, and both URLs of a row get the same domain, since the
// turn moves on by row and not by link.
TEST_F(PreviewHttp, ParseReplacesLiteralUrlsOnly) {
    auto req = Request({"Go https://acme.com/spring or www.shop.io/x [link]"}, SameRows(1));
    req["short_link_type"] = "parse";
    req["short_link_domains"] = {"D1"};
    EXPECT_EQ(Data(req),
              (std::vector<std::string>{"Go  D1/XXXXXXYYYY  or  D1/XXXXXXYYYY  [link]"}));
}

TEST_F(PreviewHttp, HashtagDomainsFollowTheGivenOnes) {
    auto req = Request({"[link]"}, SameRows(4));
    req["short_link_type"] = "create";
    // The hashtag adds one domain, derived from acme.click; x.example yields none. It comes after
    // the given two, so row 2 uses it and row 3 starts over.
    req["short_link_domains"] = {"acme.click", "x.example"};
    req["short_link_hashtags"] = {"promo"};  // acme.click and promo.acme.link
    auto got = Data(req);
    EXPECT_EQ(
        got, (std::vector<std::string>{" acme.click/XXXXXXYYYY ", " x.example/XXXXXXYYYY ",
                                       " promo.acme.link/XXXXXXYYYY ", " acme.click/XXXXXXYYYY "}));
}

// The book is created first because its generated id is needed for the partitions and for the link
// ids. The three links end in L1 to L3.
TEST_F(PreviewHttp, BookLinksGoByRowIndex) {
    auto book = MustExec(
        "insert into tessal.shortlink_book (customer_id, shortlink_book_name) values (1, "
        "'preview book') returning shortlink_book_id");
    const int64_t id = book.Int(0, 0);
    MustExec("select * from tessal.create_shortlink_partitions($1, 3)", {db::P(id)});
    // Multiplying the book id by a billion keeps the link ids of different books apart.
    MustExec(
        "insert into tessal.shortlink (shortlink_id, shortlink_book_id, shortlink_url, "
        "campaign_count) select $1::bigint * 1000000000 + n, $1, 'https://b.example/L' || (n + "
        "1), n from generate_series(0, 2) n",
        {db::P(id)});

    auto req = Request({"Take [link] and [link]", "No link here"}, SameRows(4));
    req["short_link_type"] = "shortlinks_book";
    req["short_link_book_id"] = id;
    // Row i uses link i, also when its template has no marker: row 1 shows no link, yet row 2 gets
    // L3 and not L2. Both markers in a row get the same link.
    EXPECT_EQ(Data(req),
              (std::vector<std::string>{
                  "Take https://b.example/L1 and https://b.example/L1", "No link here",
                  "Take https://b.example/L3 and https://b.example/L3", "No link here"}));

    // Boost mode: the link index is drawn from the group's seed, so a group shares its link.
    req = Request({"[link]"}, SameRows(4));
    req["short_link_type"] = "shortlinks_book";
    req["short_link_book_id"] = id;
    req["boost_mode"] = true;
    req["boost_group_size"] = 2;
    auto boosted = Data(req);
    ASSERT_EQ(boosted.size(), 4u);
    // L1 and L2 are what the two seeds happen to draw, not a turn through the book, so a change to
    // the seeding or the generator can change them.
    EXPECT_EQ(boosted[0], "https://b.example/L1");
    EXPECT_EQ(boosted[1], boosted[0]);
    EXPECT_EQ(boosted[2], "https://b.example/L2");
    EXPECT_EQ(boosted[3], boosted[2]);

    // An unreadable book leaves the markers, rows still render.
    req = Request({"Take [link] and [link]", "No link here"}, SameRows(4));
    req["short_link_type"] = "shortlinks_book";
    req["short_link_book_id"] = 987654;
    EXPECT_EQ(Data(req)[0], "Take [link] and [link]");
}

// The empty name cell falls back to its default, while city has neither a column nor a default and
// keeps its marker. The chosen synonym is not fixed here, so each of the three is accepted.
TEST_F(PreviewHttp, ThesaurusAndDefaults) {
    auto req = Request({"{{greeting}} [name] [city]"}, {json::array({"12015550100", ""})});
    req["defaults"] = {{"name", "friend"}};
    auto got = Data(req);
    ASSERT_EQ(got.size(), 1u);
    std::set<std::string> allowed{"hi friend [city]", "hey friend [city]",
                                  "greeting friend [city]"};
    EXPECT_TRUE(allowed.count(got[0])) << got[0];
}

// Without a usable phone column the request still succeeds, but "data" is null and not an empty
// list. A column of -1 counts as missing.
TEST_F(PreviewHttp, MissingPhoneMappingAnswersNull) {
    auto req = Request({"x"}, SameRows(2));
    req["mapping"] = {{"name", 1}};
    auto [status, answer] = PostJson(req);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, (json{{"data", nullptr}}));

    req["mapping"] = {{"phone_number", -1}};
    std::tie(status, answer) = PostJson(req);
    EXPECT_EQ(answer, (json{{"data", nullptr}}));
}

TEST_F(PreviewHttp, BindingErrorsAnswer400) {
    auto req = Request({"x"}, SameRows(1));
    req.erase("customer_id");
    auto [status, answer] = PostJson(req);
    EXPECT_EQ(status, 400);
    // The full text is compared, so the struct and field names in it are part of what the endpoint
    // answers.
    EXPECT_EQ(answer["error"],
              "Key: 'SRoutePreview.CustomerId' Error:Field validation for 'CustomerId' failed "
              "on the 'required' tag");

    req = Request({"x"}, SameRows(1));
    req.erase("message_templates");
    std::tie(status, answer) = PostJson(req);
    EXPECT_EQ(status, 400);
    EXPECT_NE(answer["error"].get<std::string>().find("MessageTemplates"), std::string::npos);

    req = Request({"x"}, SameRows(1));
    // The field is present but has the wrong type, a number for the text, which is refused like a
    // missing one.
    req["message_templates"] = json::array({{{"text", 5}}});
    std::tie(status, answer) = PostJson(req);
    EXPECT_EQ(status, 400);

    // An empty rowset is a rowset: no rows, no entries.
    req = Request({"x"}, {});
    std::tie(status, answer) = PostJson(req);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, (json{{"data", json::array()}}));
}

// In a form, a repeated key makes up a list, and each template, row and mapping is JSON text.
// Params is a multimap that keeps equal keys in insertion order, so Ann gets template A and Bob
// template B.
TEST_F(PreviewHttp, FormBody) {
    httplib::Params form{
        {"customer_id", "1"},
        {"message_templates", R"({"id": 1, "text": "A [name]"})"},
        {"message_templates", R"({"id": 2, "text": "B [name] [link]"})"},
        {"rowset", R"(["12015550100", "Ann"])"},
        {"rowset", R"(["12015550101", "Bob"])"},
        {"mapping", R"({"phone_number": 0, "name": 1})"},
        {"short_link_type", "create"},
        {"short_link_domains", "D1"},
    };
    httplib::Client cli("127.0.0.1", port_);
    auto res = cli.Post("/campaign/updatePreview", form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body), (json{{"data", {"A Ann", "B Bob  D1/XXXXXXYYYY "}}}));
}

// A cell that is not a string becomes empty instead of being dropped, so "d" stays in column 3
// where the mapping expects it. Text that is not a JSON array gives a row without cells, and an
// invalid UTF-8 byte becomes U+FFFD.
TEST(PreviewRows, DecodeRowSetEntries) {
    struct Case {
        std::string entry;
        sources::Row want;
    } cases[] = {
        {R"(["a", "b"])", {"a", "b"}},
        {R"([])", {}},
        {"null", {}},
        {"not json", {}},
        {R"({"a": 1})", {}},
        {R"(["a", 5, null, "d"])", {"a", "", "", "d"}},
        {"[\"caf\xff\"]", {"caf\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(render::DecodePreviewRow(c.entry), c.want) << c.entry;
}

}  // namespace

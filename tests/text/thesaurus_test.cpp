// The thesaurus store, substitution, word search and check on in-memory thesauri.
#include "text/thesaurus.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/thesaurus_routes.h"
#include "base/utf8.h"
#include "text/check_thesaurus.h"
#include "text/thesaurus_text.h"

namespace {

using nlohmann::json;

// Compact input for the in-memory thesauri: one entry becomes one group of a single customer.
// Words keep their given order and spelling, duplicates included, so a test can feed "Hi" and "hi"
// as separate stored words.
struct GroupSpec {
    int64_t id;
    std::string name;
    std::vector<std::string> words;
};

// Word ids start at customer * 1000 + 1 and run on across the groups without restarting. For
// customer 1, a first group of two words gets 1001 and 1002, and the next group starts at 1003.
// Tests rely on these ids, so reordering the specs or words changes them.
text::LoadedThesauri Make(int64_t customer, const std::vector<GroupSpec>& specs) {
    text::LoadedThesauri out;
    int64_t word_id = customer * 1000;
    for (const auto& s : specs) {
        auto g = std::make_shared<text::ThesaurusGroup>();
        g->Id = s.id;
        g->GroupName = s.name;
        for (const auto& w : s.words) {
            text::ThesaurusWord tw{++word_id, w};
            // The size is tested before the word is added to Words, so the preview receives
            // exactly the first kThesaurusPreviewWords words and Words still receives them all.
            if (g->Words.size() < text::kThesaurusPreviewWords) g->WordsPreview.push_back(tw);
            g->Words.push_back(tw);
        }
        // The customer's entry comes into being here, with its first group. An empty spec list
        // therefore returns an empty map rather than a customer with no groups.
        out[customer][s.id] = g;
    }
    return out;
}

// Update stores the groups and FillCaches then derives the lookup tables from them, so the order
// matters: filling first would build the tables from the groups held before.
void Install(text::Thesaurus& th, int64_t customer, const std::vector<GroupSpec>& specs) {
    th.Update(Make(customer, specs));
    th.FillCaches(customer);
}

const std::string kPrivet = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // привет (6)

TEST(ThesaurusStore, DerivedTables) {
    text::Thesaurus th;
    Install(th, 1,
            {{1, "Greeting", {"Hi", "hi", "HI", "hey"}},
             {2, "other", {"hi", "ok"}},
             {3, "ru", {kPrivet}}});
    auto v = th.Snapshot(1);
    ASSERT_TRUE(v.groups && v.group_to_id && v.word_groups && v.word_lengths);
    // The group was stored as "Greeting", but the name table is keyed by the lower-cased name.
    EXPECT_EQ(v.group_to_id->at("greeting"), 1);
    const auto& hi = v.word_groups->at("hi");
    ASSERT_EQ(hi.size(), 2u);  // group 1 once, despite three spellings, and group 2
    EXPECT_EQ(hi[0]->Id, 1);
    EXPECT_EQ(hi[1]->Id, 2);
    // Lengths are distinct: "hi" and "ok" share the single 2, "hey" gives 3, and the Cyrillic word
    // gives 6 although it takes 12 bytes in UTF-8.
    EXPECT_EQ(*v.word_lengths, (std::vector<int>{6, 3, 2}));  // in characters, longest first
    EXPECT_EQ(v.word_groups->count(kPrivet), 1u);

    text::Thesaurus two;
    Install(two, 5, {{9, "g", {"ok", kPrivet}}});
    EXPECT_EQ(*two.Snapshot(5).word_lengths, (std::vector<int>{6, 2}));
}

TEST(ThesaurusStore, UpdateKeepsAbsentCustomersAndDeleteDropsAll) {
    text::Thesaurus th;
    Install(th, 1, {{1, "a", {"x"}}});
    Install(th, 2, {{2, "b", {"y"}}});
    // Keeping the loaded pointer lets the later comparison show that customer 1 still has the very
    // same group map, not merely an equal one, after customer 2 is updated.
    auto old_groups = th.Load(1);
    th.Update(Make(2, {{3, "c", {"z"}}}));
    th.FillCaches(2);
    EXPECT_EQ(th.Load(1), old_groups);  // untouched
    EXPECT_EQ(th.Load(2)->count(3), 1u);
    auto ids = th.GetCustomers();
    // Both sides are compared as sets, so the order in which GetCustomers lists the ids does not
    // matter.
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), (std::set<int64_t>{1, 2}));
    th.Delete(1);
    EXPECT_EQ(th.Load(1), nullptr);
    auto v = th.Snapshot(1);
    // A deleted customer has null tables. This differs from filling the caches of a customer
    // without groups, further down, where the tables exist but are empty; callers of Snapshot must
    // be ready for both.
    EXPECT_FALSE(v.groups || v.group_to_id || v.word_groups || v.word_lengths);
    // A snapshot taken before a reload stays whole.
    auto before = th.Snapshot(2);
    // The reload puts group 4 in place for customer 2 while the earlier snapshot still holds group
    // 3 and its name "c". The snapshot shares ownership of its tables, so a reader can go on using
    // them during a reload.
    Install(th, 2, {{4, "d", {"w"}}});
    EXPECT_EQ(before.groups->count(3), 1u);
    EXPECT_EQ(before.group_to_id->count("c"), 1u);
    // FillCaches of a customer without groups gives empty tables.
    th.FillCaches(77);
    auto empty = th.Snapshot(77);
    ASSERT_TRUE(empty.word_lengths);
    EXPECT_TRUE(empty.word_lengths->empty());
    EXPECT_TRUE(empty.group_to_id->empty());
}

TEST(ThesaurusStore, GroupJsonShowsSevenWords) {
    auto loaded = Make(1, {{4, "nine", {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"}}});
    const auto& g = *loaded[1][4];
    // The conversion writes the preview, not the full word list: nine words go in and seven come
    // out. The seventh has id 1007, since customer 1 starts at 1001. The object has three keys, so
    // nothing in it tells the reader that words were left out.
    json j = g;
    EXPECT_EQ(j["group_id"], 4);
    EXPECT_EQ(j["group_name"], "nine");
    ASSERT_EQ(j["words"].size(), 7u);
    EXPECT_EQ(j["words"][6], (json{{"word_id", 1007}, {"word", "w7"}}));
    EXPECT_EQ(j.size(), 3u);
    EXPECT_EQ(g.GetRegExId(), "g4");
    EXPECT_EQ(g.Words[0].GetRegExId(), "w1001");
}

TEST(ThesaurusCache, LoadUpdateDelete) {
    text::ThesaurusCache c;
    EXPECT_FALSE(c.Load(1).has_value());
    c.Update(1, 100);
    // A second update for the same customer overwrites the stored value, so Load gives 150,
    // neither the first value nor a sum.
    c.Update(1, 150);
    EXPECT_EQ(c.Load(1), 150);
    c.Delete(1);
    EXPECT_FALSE(c.Load(1).has_value());
    EXPECT_TRUE(c.GetCustomers().empty());
}

// The letter case of the placeholder sets the case of the chosen word. All capitals give "HI", a
// leading capital gives "Hi", and a capital on each word of the name gives "Good Morning", while
// "Good morning" raises just the first letter. The Cyrillic cases show that this works beyond
// ASCII. An unknown group loses its double braces and keeps its content as written.
TEST(ReplaceThesaurus, StylesAndUnknownGroups) {
    text::Thesaurus th;
    Install(
        th, 1,
        {{1, "greeting", {"hi", "hey"}},
         {2, "good morning", {"good morning"}},
         {3,
          "ru",
          {"\xD0\xB4\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C"}},
         {4, "mixed", {"McDonald"}}});
    auto v = th.Snapshot(1);
    struct Case {
        std::string tmpl;
        std::set<std::string> outcomes;
    };
    const std::vector<Case> cases = {
        {"{{greeting}}", {"hi", "hey"}},
        {"{{Greeting}}", {"Hi", "Hey"}},
        {"{{GREETING}}", {"HI", "HEY"}},
        {"{{Good Morning}}", {"Good Morning"}},
        {"{{good morning}}", {"good morning"}},
        {"{{Good morning}}", {"Good morning"}},
        {"{{RU}}",
         {"\xD0\x94\xD0\x9E\xD0\x91\xD0\xA0\xD0\xAB\xD0\x99 \xD0\x94\xD0\x95\xD0\x9D\xD0\xAC"}},
        {"{{Ru}}",
         {"\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C"}},
        {"{{mixed}}", {"McDonald"}},  // "lower" keeps the word as stored
        {"{{nogroup}}", {"nogroup"}},
        {"{{NoGroup}}", {"NoGroup"}},
        {"{{}}", {""}},
        {"{{a5}}", {"a5"}},
        {"{{x|y}}", {"x|y"}},
        {"{greeting}", {"{greeting}"}},  // single braces are left for ReplaceRotate
        {"{{greeting}", {"{{greeting}"}},
        {"a {{greeting}}, b", {"a hi, b", "a hey, b"}},
    };
    // One generator with a fixed seed runs through all the cases, so the draws are repeatable, but
    // adding or moving a case shifts the draws of those after it.
    base::Rng rng(0);
    for (const auto& c : cases) {
        std::set<std::string> got;
        for (int i = 0; i < 100; ++i) {
            got.insert(text::ReplaceThesaurus(c.tmpl, v.groups.get(), v.group_to_id.get(), rng));
        }
        // The sets must be equal, so a hundred draws have to produce every listed outcome and
        // nothing else. A choice stuck on the first word would fail here just as a wrong spelling
        // would.
        EXPECT_EQ(got, c.outcomes) << c.tmpl;
    }
    // {{Hello}} and {{hello}} select the same group; no thesaurus leaves the content.
    EXPECT_EQ(text::ReplaceThesaurus("{{Greeting}} {{x}}", nullptr, nullptr, rng), "Greeting x");
    // Equal seeds give equal choices.
    base::Rng a(8), b(8);
    for (int i = 0; i < 10; ++i) {
        // Each side has its own generator, so the order in which the two arguments are evaluated
        // cannot affect the result. Ten rounds also show that the generators stay in step as they
        // advance.
        EXPECT_EQ(text::ReplaceThesaurus("{{greeting}} {{greeting}}", v.groups.get(),
                                         v.group_to_id.get(), a),
                  text::ReplaceThesaurus("{{greeting}} {{greeting}}", v.groups.get(),
                                         v.group_to_id.get(), b));
    }
}

// Flattens each match to a five-element row that can be compared with a literal. The fields go
// through the JSON conversion of ThesaurusMatch, so that conversion is exercised too. A null group
// pointer becomes JSON null, distinct from an empty array.
json Matches(const std::vector<text::ThesaurusMatch>& ms) {
    json j = json::array();
    for (const auto& m : ms) {
        json one = m;
        json names = nullptr;
        if (m.groups) {
            names = json::array();
            for (const auto& g : *m.groups) names.push_back(g->GroupName);
        }
        j.push_back({one["type"], one["match"], one["start_index"], one["end_index"], names});
    }
    return j;
}

TEST(MatchAllThesaurus, WordsPhrasesAndBoundaries) {
    text::Thesaurus th;
    // Group ids and names run in opposite orders here: "zeta" is 1 and "alpha" is 2. The expected
    // {"alpha", "zeta"} for "hi" therefore shows that a word's groups are ordered by name, not by
    // id.
    Install(th, 1,
            {{1, "zeta", {"good morning", "morning", "hi"}},
             {2, "alpha", {"hi"}},
             {3, "ru", {kPrivet}}});
    struct Case {
        std::string text;
        json want;  // [type, match, start, end, group names]
    };
    // Longer words are searched first, which decides both coverage and order. "good morning" takes
    // 0 to 12, so the "morning" inside it is not reported, and in "hi5 hi, morning" the match at 8
    // precedes the one at 4. The "hi" at 0 is dropped because the digit 5 follows it. End
    // positions are exclusive.
    const std::vector<Case> cases = {
        {"good morning friends", json::array({{"has_thesaurus", "good morning", 0, 12, {"zeta"}}})},
        {"hi5 hi, morning", json::array({{"has_thesaurus", "morning", 8, 15, {"zeta"}},
                                         {"has_thesaurus", "hi", 4, 6, {"alpha", "zeta"}}})},
        {"ahi hi_ x-hi hi\xC3\xA9",  // only letters and digits are word characters
         json::array({{"has_thesaurus", "hi", 4, 6, {"alpha", "zeta"}},
                      {"has_thesaurus", "hi", 10, 12, {"alpha", "zeta"}}})},
        {kPrivet + ", hi",  // positions in characters, not bytes
         json::array({{"has_thesaurus", kPrivet, 0, 6, {"ru"}},
                      {"has_thesaurus", "hi", 8, 10, {"alpha", "zeta"}}})},
        {"\xD0\xB6" + kPrivet, json::array()},  // preceded by a Cyrillic letter
        {"hi hi", json::array({{"has_thesaurus", "hi", 0, 2, {"alpha", "zeta"}},
                               {"has_thesaurus", "hi", 3, 5, {"alpha", "zeta"}}})},
        {"", json::array()},
    };
    for (const auto& c : cases) {
        // Each case needs its own vector: matches are appended to it, and entries already there
        // count as occupied text.
        std::vector<text::ThesaurusMatch> ms;
        size_t n = text::MatchAllThesaurus(c.text, th, 1, ms);
        EXPECT_EQ(Matches(ms), c.want) << c.text;
        EXPECT_EQ(n, base::RuneCount(c.text));
    }
    // Words inside an earlier match are not reported again.
    std::vector<text::ThesaurusMatch> ms(1);
    // The preset span from 0 to 4 covers "{{hi", which is enough to hide the "hi" at 2 to 4. The
    // second "hi" starts at 7, outside the span, and is the one match added.
    ms[0].start_index = 0;
    ms[0].end_index = 4;
    ms[0].type = "thesaurus";
    text::MatchAllThesaurus("{{hi}} hi", th, 1, ms);
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[1].start_index, 7);
    // A customer without tables yields nothing.
    std::vector<text::ThesaurusMatch> none;
    // The return value is the text's length in characters, so it is still 2 when there is nothing
    // to search with.
    EXPECT_EQ(text::MatchAllThesaurus("hi", th, 99, none), 2u);
    EXPECT_TRUE(none.empty());
}

// The check with the thesaurus already loaded: the use protocol only records the time of use,
// so the pool is never asked for a connection.
struct CheckFixture : ::testing::Test {
    db::Pool pool{"host=127.0.0.1 port=1 connect_timeout=1"};
    text::Thesaurus th;
    text::ThesaurusCache cache;
    // A constant clock makes the recorded time of use predictable.
    text::UnixClock clock = [] { return int64_t{1000}; };
    void SetUp() override {
        Install(th, 1,
                {{1, "greeting", {"hi", "hey"}}, {2, "good morning", {"good morning", "morning"}}});
        // The starting time 1 differs from the clock's 1000, so a test can tell that a check
        // recorded its use.
        cache.Update(1, 1);
    }
    // Calls the route function directly with a JSON body, so parsing, validation and matching run
    // without an HTTP server.
    api::http::Answer Check(json body) {
        return api::CheckThesaurus(api::http::Body::FromJson(std::move(body)), pool, th, cache,
                                   clock);
    }
};

TEST_F(CheckFixture, ExampleTemplate) {
    auto a = Check({{"customer_id", 1},
                    {"template_text", "Hello [name], {{greeting}} see [link]"},
                    {"fields", {"name"}}});
    // Positions count from 0 with exclusive ends: "Hello " takes six characters, so "[name]" spans
    // 6 to 12, and the comma and space put "{{greeting}}" at 14 to 26.
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["template_text"], "Hello [name], {{greeting}} see [link]");
    const json& d = a.body["data"];
    ASSERT_EQ(d.size(), 3u) << d.dump();
    EXPECT_EQ(d[0], (json{{"match", "[name]"},
                          {"word", ""},
                          {"groups", nullptr},
                          {"start_index", 6},
                          {"end_index", 12},
                          {"type", "field"}}));
    EXPECT_EQ(d[1]["type"], "thesaurus");
    EXPECT_EQ(d[1]["match"], "{{greeting}}");
    EXPECT_EQ(d[1]["start_index"], 14);
    EXPECT_EQ(d[1]["end_index"], 26);
    EXPECT_EQ(d[1]["word"], "");
    ASSERT_EQ(d[1]["groups"].size(), 1u);
    EXPECT_EQ(d[1]["groups"][0]["group_id"], 1);
    EXPECT_EQ(d[1]["groups"][0]["group_name"], "greeting");
    EXPECT_EQ(d[1]["groups"][0]["words"].size(), 2u);
    EXPECT_EQ(d[2], (json{{"match", "[link]"},
                          {"word", ""},
                          {"groups", nullptr},
                          {"start_index", 31},
                          {"end_index", 37},
                          {"type", "link"}}));
    EXPECT_EQ(cache.Load(1), 1000);  // time of use recorded
}

// Unlike the bare word search, the route returns matches by position: in "hey hi5 morning." the
// shorter "hey" comes first. Matches are reported lower-cased while template_text comes back
// unchanged. Field names ignore case, and a dot in one is literal, so "a.b" does not match
// "[axb]". A placeholder for an unknown group is still reported, with null groups.
TEST_F(CheckFixture, KindsOrderAndPositions) {
    struct Case {
        json body;
        json want;  // [type, match, start, end, group names]
    };
    const std::string cyr = "\xD0\x96\xD0\x96";  // ЖЖ, lower-cased to жж
    const std::vector<Case> cases = {
        // no fields: [name] is not reported, [link] and URLs are
        {{{"customer_id", 1}, {"template_text", "[name] [Link] https://Example.com/x?a=1 hi"}},
         json::array({{"link", "[link]", 7, 13, nullptr},
                      {"url", "https://example.com/x?a=1", 14, 39, nullptr},
                      {"has_thesaurus", "hi", 40, 42, {"greeting"}}})},
        {{{"customer_id", 1},
          {"template_text", cyr + " {{Good Morning}} {a5} {x|y} Good Morning!"},
          {"fields", json::array()}},
         json::array({{"thesaurus", "{{good morning}}", 3, 19, {"good morning"}},
                      {"generator", "{a5}", 20, 24, nullptr},
                      {"generator", "{x|y}", 25, 30, nullptr},
                      {"has_thesaurus", "good morning", 31, 43, {"good morning"}}})},
        {{{"customer_id", 1},
          {"template_text", "{{nogroup}} [First Name]"},
          {"fields", {"first name", "a.b"}}},
         json::array({{"thesaurus", "{{nogroup}}", 0, 11, nullptr},
                      {"field", "[first name]", 12, 24, nullptr}})},
        {{{"customer_id", 1}, {"template_text", "[a.b] [axb]"}, {"fields", {"a.b"}}},
         json::array({{"field", "[a.b]", 0, 5, nullptr}})},
        {{{"customer_id", 1}, {"template_text", "hey hi5 morning."}},
         json::array({{"has_thesaurus", "hey", 0, 3, {"greeting"}},
                      {"has_thesaurus", "morning", 8, 15, {"good morning"}}})},
    };
    for (const auto& c : cases) {
        auto a = Check(c.body);
        ASSERT_EQ(a.status, 200);
        json got = json::array();
        for (const auto& m : a.body["data"]) {
            json names = nullptr;
            if (!m["groups"].is_null()) {
                names = json::array();
                for (const auto& g : m["groups"]) names.push_back(g["group_name"]);
            }
            got.push_back({m["type"], m["match"], m["start_index"], m["end_index"], names});
        }
        EXPECT_EQ(got, c.want) << c.body.dump();
        EXPECT_EQ(a.body["template_text"], c.body["template_text"]);
    }
}

TEST_F(CheckFixture, EmptyTemplateAndBindingErrors) {
    text::ThesaurusCache fresh;
    // The body has no template_text at all; it is handled as an empty template and answered with
    // status 200 and an empty data list.
    auto a = api::CheckThesaurus(api::http::Body::FromJson({{"customer_id", 5}}), pool, th, fresh,
                                 clock);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (json{{"data", json::array()}, {"template_text", ""}}));
    EXPECT_FALSE(fresh.Load(5).has_value());  // nothing loaded for an empty template

    // A missing customer_id and an explicit 0 give the same error, because the required rule
    // treats the zero value as absent.
    for (const json& body : {json{{"template_text", "hi"}}, json{{"customer_id", 0}}}) {
        auto bad = Check(body);
        EXPECT_EQ(bad.status, 400);
        ASSERT_TRUE(bad.body.contains("error"));
        EXPECT_EQ(bad.body.size(), 1u);
        EXPECT_EQ(bad.body["error"],
                  "Key: 'SRouteThesaurus.CustomerId' Error:Field validation for 'CustomerId' "
                  "failed on the 'required' tag");
    }
    // In a form, the customer id arrives as text and the repeated "fields" key builds a list. Both
    // "[a]" and "[b]" are then reported as fields, and "hi" makes the third match.
    auto form = api::CheckThesaurus(api::http::Body::FromForm({{"customer_id", "1"},
                                                               {"template_text", "[a] [b] hi"},
                                                               {"fields", "a"},
                                                               {"fields", "b"}}),
                                    pool, th, cache, clock);
    ASSERT_EQ(form.status, 200);
    EXPECT_EQ(form.body["data"].size(), 3u);
}

}  // namespace

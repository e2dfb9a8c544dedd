// The thesaurus store against the real test database (db/schema.sql, db/seed.sql).
#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/thesaurus_routes.h"
#include "support/test_db.h"
#include "text/check_thesaurus.h"
#include "text/thesaurus.h"

namespace {

using testsupport::MustExec;
using testsupport::TestPool;

// A customer of its own for each test, emptied first.
void ResetCustomer(int64_t customer) {
    // Words are found through their groups, so they have to go first; after the groups are deleted
    // the subquery would find none. Removing the change number row as well gives each run the same
    // start.
    MustExec(
        "delete from thesaurus_word where group_id in (select group_id from thesaurus_group "
        "where customer_id = $1)",
        {db::P(customer)});
    MustExec("delete from thesaurus_group where customer_id = $1", {db::P(customer)});
    MustExec("delete from thesaurus_scn where customer_id = $1", {db::P(customer)});
}

// Inserts the words one statement at a time in the given order, which the tests expect back after
// loading. An empty list leaves a group row without words. The column name is quoted because group
// is an SQL keyword.
int64_t AddGroup(int64_t customer, const std::string& name, const std::vector<std::string>& words) {
    auto rows = MustExec(
        "insert into thesaurus_group (\"group\", customer_id) values ($1, $2) returning group_id",
        {db::P(name), db::P(customer)});
    const int64_t id = rows.Int(0, 0);
    for (const auto& w : words) {
        MustExec("insert into thesaurus_word (word, group_id) values ($1, $2)",
                 {db::P(w), db::P(id)});
    }
    return id;
}

// A missing map or group gives an empty list, so a test fails on the comparison instead of
// crashing on a null pointer or an absent key.
std::vector<std::string> Words(const text::GroupMapPtr& groups, int64_t group) {
    std::vector<std::string> out;
    if (!groups || !groups->count(group)) return out;
    for (const auto& w : groups->at(group)->Words) out.push_back(w.Word);
    return out;
}

// Time that moves only when a test sets it. The function from fn() holds a pointer to this object,
// so a refresher built once sees later changes of now, and the clock must stay in place for as
// long as that function is used.
struct Clock {
    int64_t now = 1'700'000'000;
    text::UnixClock fn() {
        return [this] { return now; };
    }
};

TEST(ThesaurusDb, GetThesaurusFullOfTheSeededCustomer) {
    REQUIRE_TEST_DB();
    auto loaded = text::GetThesaurusFull(*TestPool(), 1);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    ASSERT_EQ(loaded->size(), 1u);
    const text::GroupMap& groups = loaded->at(1);
    // A lower bound, so further seeded groups do not break the test.
    EXPECT_GE(groups.size(), 6u);
    ASSERT_TRUE(groups.count(1));
    EXPECT_EQ(groups.at(1)->GroupName, "greeting");
    EXPECT_EQ(groups.at(1)->Words.size(), 3u);
    ASSERT_TRUE(groups.count(5));
    EXPECT_EQ(groups.at(5)->GroupName, "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");

    // An unknown customer is no error: the call succeeds and the outer map simply has no entry.
    auto none = text::GetThesaurusFull(*TestPool(), 987654321);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(ThesaurusDb, NineWordsKeepSevenInThePreview) {
    REQUIRE_TEST_DB();
    const int64_t c = 910001;
    ResetCustomer(c);
    const int64_t g = AddGroup(c, "Nine", {"w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"});
    AddGroup(c, "empty", {});  // a group without words never appears
    auto loaded = text::GetThesaurusFull(*TestPool(), c);
    ASSERT_TRUE(loaded.ok());
    const text::GroupMap& groups = loaded->at(c);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.at(g)->Words.size(), 9u);
    // The limit of seven belongs to the JSON form; the group in memory keeps all nine words.
    nlohmann::json j = *groups.at(g);
    EXPECT_EQ(j["words"].size(), 7u);
    EXPECT_EQ(j["group_name"], "Nine");
}

TEST(ThesaurusDb, ChangeNumbers) {
    REQUIRE_TEST_DB();
    const int64_t c = 910002;
    ResetCustomer(c);
    AddGroup(c, "g", {"a"});
    // The second argument holds the change numbers the caller already knows. An empty map returns
    // every customer's number, an equal number leaves the customer out, and an outdated one
    // returns the new number.
    auto all = text::GetThesaurusScn(*TestPool(), {});
    ASSERT_TRUE(all.ok());
    ASSERT_TRUE(all->count(c));
    ASSERT_TRUE(all->count(1));
    const int64_t scn = all->at(c);
    auto same = text::GetThesaurusScn(*TestPool(), {{c, scn}, {1, all->at(1)}});
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(same->count(c));
    EXPECT_FALSE(same->count(1));
    // The test does not write the change number itself; adding a group and a word has to raise it.
    AddGroup(c, "h", {"b"});
    auto grown = text::GetThesaurusScn(*TestPool(), {{c, scn}});
    ASSERT_TRUE(grown.ok());
    ASSERT_TRUE(grown->count(c));
    EXPECT_GT(grown->at(c), scn);
}

TEST(ThesaurusDb, FirstUseLoadsLaterUsesDoNot) {
    REQUIRE_TEST_DB();
    const int64_t c = 910003;
    ResetCustomer(c);
    const int64_t g = AddGroup(c, "Greeting", {"hi", "hey"});
    text::Thesaurus th;
    text::ThesaurusCache cache;
    Clock clock;
    auto v = text::UseThesaurus(*TestPool(), th, cache, c, clock.fn());
    EXPECT_EQ(Words(v.groups, g), (std::vector<std::string>{"hi", "hey"}));
    ASSERT_TRUE(v.group_to_id);
    // Lookup by name uses lower case, although the group was stored as Greeting.
    EXPECT_EQ(v.group_to_id->at("greeting"), g);
    EXPECT_EQ(cache.Load(c), clock.now);

    MustExec("insert into thesaurus_word (word, group_id) values ('hello', $1)", {db::P(g)});
    clock.now += 10;
    auto again = text::UseThesaurus(*TestPool(), th, cache, c, clock.fn());
    // Compares pointers: the second use returns the same loaded map, without the added word, while
    // the use time still moves on.
    EXPECT_EQ(again.groups, v.groups);  // not reloaded by a use
    EXPECT_EQ(cache.Load(c), clock.now);
}

TEST(ThesaurusDb, RefreshReloadsLoadedCustomersWhoseChangeNumberGrows) {
    REQUIRE_TEST_DB();
    const int64_t loaded_c = 910004, other_c = 910005;
    ResetCustomer(loaded_c);
    ResetCustomer(other_c);
    const int64_t g = AddGroup(loaded_c, "offer", {"sale"});
    AddGroup(other_c, "offer", {"deal"});
    text::Thesaurus th;
    text::ThesaurusCache cache;
    Clock clock;
    text::ThesaurusRefresher refresher(*TestPool(), th, cache, clock.fn());
    // Loading comes before the first pass, since a pass reloads just the customers already in
    // memory. That pass records the current numbers, so the next one reacts to the inserts below.
    text::UseThesaurus(*TestPool(), th, cache, loaded_c, clock.fn());
    refresher.Pass();  // first pass: learns every change number

    MustExec("insert into thesaurus_word (word, group_id) values ('discount', $1)", {db::P(g)});
    AddGroup(other_c, "more", {"x"});
    EXPECT_EQ(Words(th.Load(loaded_c), g), (std::vector<std::string>{"sale"}));
    clock.now += 5;
    refresher.Pass();
    EXPECT_EQ(Words(th.Load(loaded_c), g), (std::vector<std::string>{"sale", "discount"}));
    // The word index is rebuilt together with the groups, so both show the same version.
    EXPECT_EQ(th.Snapshot(loaded_c).word_groups->count("discount"), 1u);
    EXPECT_EQ(th.Load(other_c), nullptr);  // changed but never used: ignored
    EXPECT_FALSE(cache.Load(other_c).has_value());

    // All words deleted: the old groups stay until the customer is dropped for idleness.
    MustExec("delete from thesaurus_word where group_id = $1", {db::P(g)});
    refresher.Pass();
    EXPECT_EQ(Words(th.Load(loaded_c), g), (std::vector<std::string>{"sale", "discount"}));
}

TEST(ThesaurusDb, IdleCustomersAreDroppedAndLoadedAgainOnUse) {
    REQUIRE_TEST_DB();
    const int64_t c = 910006;
    ResetCustomer(c);
    const int64_t g = AddGroup(c, "ok", {"ok", "okay"});
    text::Thesaurus th;
    text::ThesaurusCache cache;
    Clock clock;
    text::ThesaurusRefresher refresher(*TestPool(), th, cache, clock.fn());
    text::UseThesaurus(*TestPool(), th, cache, c, clock.fn());
    const int64_t used = clock.now;

    clock.now = used + text::kThesaurusIdleSeconds;  // exactly an hour: kept
    refresher.Pass();
    EXPECT_NE(th.Load(c), nullptr);
    EXPECT_TRUE(cache.Load(c).has_value());

    clock.now = used + 3601;
    // The log goes to standard output, so the capture has to enclose the pass that drops the
    // customer.
    testing::internal::CaptureStdout();
    refresher.Pass();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Clear thesaurus: customer_id=910006"), std::string::npos) << log;
    EXPECT_EQ(th.Load(c), nullptr);
    EXPECT_FALSE(th.Snapshot(c).word_groups);
    EXPECT_FALSE(cache.Load(c).has_value());

    auto v = text::UseThesaurus(*TestPool(), th, cache, c, clock.fn());
    EXPECT_EQ(Words(v.groups, g), (std::vector<std::string>{"ok", "okay"}));
    EXPECT_EQ(cache.Load(c), clock.now);
}

TEST(ThesaurusDb, AHeldCustomerOutlivesTheIdleHour) {
    REQUIRE_TEST_DB();
    const int64_t c = 910007;
    ResetCustomer(c);
    const int64_t g = AddGroup(c, "held", {"kept"});
    text::Thesaurus th;
    text::ThesaurusCache cache;
    Clock clock;
    text::ThesaurusRefresher refresher(*TestPool(), th, cache, clock.fn());
    text::UseThesaurus(*TestPool(), th, cache, c, clock.fn());
    const int64_t used = clock.now;
    {
        auto first = cache.Hold(c);
        text::ThesaurusHold second = cache.Hold(c);
        // Two hours without use would normally mean removal; a hold keeps the data loaded without
        // renewing the time of last use.
        clock.now = used + 2 * text::kThesaurusIdleSeconds;
        refresher.Pass();
        EXPECT_EQ(Words(th.Load(c), g), (std::vector<std::string>{"kept"}));
        EXPECT_TRUE(th.Snapshot(c).group_to_id);

        // Holds add up: the customer stays until the last one ends, also one moved away.
        text::ThesaurusHold moved = std::move(first);
        { auto gone = std::move(second); }
        // One hold is left here: second went into gone, which ended at once, and first went into
        // moved. The moved-from objects must not release anything themselves, or the count would
        // be off.
        refresher.Pass();
        EXPECT_NE(th.Load(c), nullptr);
        EXPECT_TRUE(cache.Held(c));
    }
    // The end of the block destroyed moved, the last hold. The clock has not changed since the
    // previous pass, so the hold alone decides whether the customer stays.
    EXPECT_FALSE(cache.Held(c));
    refresher.Pass();  // idle and no longer held
    EXPECT_EQ(th.Load(c), nullptr);
    EXPECT_FALSE(cache.Load(c).has_value());
}

TEST(ThesaurusDb, RefreshLoopStopsOnRequest) {
    REQUIRE_TEST_DB();
    text::Thesaurus th;
    text::ThesaurusCache cache;
    // The thread passes its own stop token to the lambda. th and cache are captured by reference
    // and declared earlier, so they outlive the thread.
    std::jthread task(
        [&](std::stop_token st) { text::thesaurusUpdate(*TestPool(), th, cache, st); });
    task.request_stop();
    task.join();  // returns without waiting out the pause
    SUCCEED();
}

TEST(ThesaurusDb, CheckExampleOnTheSeededThesaurus) {
    REQUIRE_TEST_DB();
    text::Thesaurus th;
    text::ThesaurusCache cache;
    auto a = api::CheckThesaurus(
        api::http::Body::FromJson({{"customer_id", 1},
                                   {"template_text", "Hello [name], {{greeting}} see [link]"},
                                   {"fields", {"name"}}}),
        *TestPool(), th, cache);
    ASSERT_EQ(a.status, 200);
    const auto& d = a.body["data"];
    ASSERT_EQ(d.size(), 3u) << d.dump();
    EXPECT_EQ(d[0]["type"], "field");
    // Offsets count from 0 and the end is exclusive: [name] fills 6 to 11 and ends at 12, and
    // {{greeting}}, 12 characters long, runs from 14 to 26.
    EXPECT_EQ(d[0]["start_index"], 6);
    EXPECT_EQ(d[0]["end_index"], 12);
    EXPECT_EQ(d[1]["type"], "thesaurus");
    EXPECT_EQ(d[1]["start_index"], 14);
    EXPECT_EQ(d[1]["end_index"], 26);
    ASSERT_EQ(d[1]["groups"].size(), 1u);
    EXPECT_EQ(d[1]["groups"][0]["group_id"], 1);
    EXPECT_EQ(d[2]["type"], "link");
    EXPECT_EQ(d[2]["start_index"], 31);
    EXPECT_EQ(d[2]["end_index"], 37);
    EXPECT_EQ(a.body["template_text"], "Hello [name], {{greeting}} see [link]");
    // A check counts as a use, so the customer now has a use time.
    EXPECT_TRUE(cache.Load(1).has_value());

    // Plain words of the seeded thesaurus, Cyrillic included.
    auto b = api::CheckThesaurus(
        api::http::Body::FromJson(
            {{"customer_id", 1},
             {"template_text",
              "Good morning friends, \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82!"}}),
        *TestPool(), th, cache);
    ASSERT_EQ(b.status, 200);
    const auto& e = b.body["data"];
    ASSERT_EQ(e.size(), 2u) << e.dump();
    EXPECT_EQ(e[0]["match"], "good morning");
    EXPECT_EQ(e[0]["start_index"], 0);
    EXPECT_EQ(e[0]["end_index"], 12);
    EXPECT_EQ(e[1]["match"], "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    // Offsets count characters, not bytes: the six Cyrillic letters take 12 bytes, yet the end is
    // 28 and not 34.
    EXPECT_EQ(e[1]["start_index"], 22);
    EXPECT_EQ(e[1]["end_index"], 28);
    EXPECT_EQ(e[1]["type"], "has_thesaurus");
}

}  // namespace

// Round robins, short link books and the reply endpoint's holder maps with their expiry.

#include "shortlink/book.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shortlink/holders.h"
#include "shortlink/round_robin.h"
#include "support/test_db.h"

namespace {

using namespace std::chrono_literals;
using testsupport::MustExec;
using testsupport::TestPool;

// Next gives a pointer into the list, so it must be checked or known to be non-null before it is
// dereferenced. Seven draws from three elements are two full turns plus one, so the last letter is
// "a" again.
TEST(RoundRobin, HandsOutInTurnAndWraps) {
    auto rr = shortlink::NewRoundRobin(std::vector<std::string>{"a", "b", "c"});
    std::string got;
    for (int i = 0; i < 7; ++i) got += *rr.Next();
    EXPECT_EQ(got, "abcabca");

    // With no elements there is nothing to point at, so Next answers null; the second call checks
    // that the first did not move it into another state.
    auto empty = shortlink::NewRoundRobin(std::vector<int>{});
    EXPECT_EQ(empty.Next(), nullptr);
    EXPECT_EQ(empty.Next(), nullptr);
}

// Four threads draw 1000 times each, 4000 draws over four elements, so a turn that is neither lost
// nor handed out twice gives exactly 1000 per element. The order within a thread is left open,
// just the totals are fixed.
TEST(RoundRobin, ConcurrentDrawsHandOutEachElementEquallyOften) {
    std::vector<int> list{0, 1, 2, 3};
    auto rr = shortlink::NewRoundRobin(list);
    // One row per thread: each thread writes its own row alone, so the counters need no lock. The
    // drawn value serves as the column, which is why the list holds 0 to 3.
    std::vector<std::vector<int>> counts(4, std::vector<int>(4));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) ++counts[t][*rr.Next()];
        });
    for (auto& th : threads) th.join();
    for (int e = 0; e < 4; ++e) {
        int total = 0;
        for (int t = 0; t < 4; ++t) total += counts[t][e];
        EXPECT_EQ(total, 1000) << e;
    }
}

// A short link book made by the test: entries with the given campaign counts, in id order.
int64_t MakeBook(const std::vector<int>& counts) {
    auto book = MustExec(
        "insert into tessal.shortlink_book (customer_id, shortlink_book_name) values (1, "
        "'test book') returning shortlink_book_id");
    const int64_t id = book.Int(0, 0);
    // An empty book is the row in shortlink_book alone, without partitions or entries.
    if (counts.empty()) return id;
    MustExec("select * from tessal.create_shortlink_partitions($1, $2)",
             {db::P(id), db::P(static_cast<int64_t>(counts.size()))});
    // Ids start at book id * 1000000000, so entry i of book 7 gets 7000000000 + i. URLs count from
    // one: offset 0 is L1, offset 1 is L2. The first entry has a null name, to cover the optional
    // column.
    for (size_t i = 0; i < counts.size(); ++i)
        MustExec(
            "insert into tessal.shortlink (shortlink_id, shortlink_book_id, shortlink_url, "
            "shortlink_name, campaign_count) values ($1::bigint * 1000000000 + $2, $1, $3, $4, $5)",
            {db::P(id), db::P(static_cast<int64_t>(i)),
             db::P("https://l.example/L" + std::to_string(i + 1)),
             i == 0 ? db::Null() : db::P("L" + std::to_string(i + 1)), db::P(counts[i])});
    return id;
}

std::string UrlTail(const shortlink::SShortLink* l) {
    if (l == nullptr) return "null";
    // A URL without a slash comes back whole, since npos + 1 wraps to 0.
    return l->ShortLinkUrl.substr(l->ShortLinkUrl.rfind('/') + 1);
}

TEST(ShortLinkBook, ReadsLeastUsedFirstWithinTheBookRange) {
    REQUIRE_TEST_DB();
    // L1 has count 5, L2 has 0 and L3 has 2, so the expected order L2, L3, L1 differs from the id
    // order.
    const int64_t book = MakeBook({5, 0, 2});
    MakeBook({0});  // the next book's entry is outside the range
    auto links = shortlink::GetShortLinks(*TestPool(), book);
    ASSERT_TRUE(links.ok()) << links.error().text();
    ASSERT_EQ(links->size(), 3u);
    EXPECT_EQ((*links)[0].ShortLinkId, book * 1000000000 + 1);
    EXPECT_EQ((*links)[0].ShortLinkName, "L2");
    EXPECT_EQ((*links)[1].ShortLinkId, book * 1000000000 + 2);
    EXPECT_EQ((*links)[2].ShortLinkId, book * 1000000000);
    EXPECT_EQ((*links)[2].ShortLinkName, std::nullopt);

    auto rr = shortlink::CreateShortLinkRoundRobin(*TestPool(), book);
    ASSERT_TRUE(rr.ok()) << rr.error().text();
    std::string order;
    // A new key for each draw, because a repeated key would get its earlier entry back and the
    // turn would not show.
    for (int key = 0; key < 4; ++key) order += UrlTail((*rr)->Next(key)) + " ";
    EXPECT_EQ(order, "L2 L3 L1 L2 ");  // counts 0, 2, 5, then count 0 again
}

TEST(ShortLinkBook, EqualCountsGoByIdAndTheSeededBookReads) {
    REQUIRE_TEST_DB();
    // L3 leads with count 0; L1 and L2 tie at 1 and fall back to the lower id.
    const int64_t book = MakeBook({1, 1, 0});
    auto rr = shortlink::CreateShortLinkRoundRobin(*TestPool(), book);
    ASSERT_TRUE(rr.ok());
    std::string order;
    for (int key = 0; key < 3; ++key) order += UrlTail((*rr)->Next(key)) + " ";
    EXPECT_EQ(order, "L3 L1 L2 ");

    // Book 1 is not made here: the test database must already hold it with exactly three entries.
    auto seeded = shortlink::GetShortLinks(*TestPool(), 1);
    ASSERT_TRUE(seeded.ok());
    EXPECT_EQ(seeded->size(), 3u);
}

TEST(ShortLinkBook, KeysKeepTheirFirstEntry) {
    REQUIRE_TEST_DB();
    const int64_t book = MakeBook({0, 1, 2});
    auto rr = shortlink::CreateShortLinkRoundRobin(*TestPool(), book);
    ASSERT_TRUE(rr.ok());
    auto& r = **rr;
    // Just the new keys 10, 11, 12 and 13 take a turn: L1, L2, L3, then L1 again. The repeats in
    // between return the kept entry; if they advanced the turn, key 12 would not get L3.
    EXPECT_EQ(UrlTail(r.Next(10)), "L1");
    EXPECT_EQ(UrlTail(r.Next(11)), "L2");
    EXPECT_EQ(UrlTail(r.Next(10)), "L1");
    EXPECT_EQ(UrlTail(r.Next(12)), "L3");
    EXPECT_EQ(UrlTail(r.Next(13)), "L1");
    EXPECT_EQ(UrlTail(r.Next(11)), "L2");
}

TEST(ShortLinkBook, ConcurrentRequestsForOneKeyShareAnEntry) {
    // Built directly from a list, so this test needs no database.
    shortlink::SShortLinkRoundRobin rr({{1, "u1", {}}, {2, "u2", {}}, {3, "u3", {}}});
    std::vector<const shortlink::SShortLink*> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { got[t] = rr.Next(42); });
    for (auto& th : threads) th.join();
    // Compares pointers, so all threads must have got the same element, not just equal ones.
    for (auto* l : got) EXPECT_EQ(l, got[0]);
    // The next key must get the direct successor (1 to 2, 2 to 3, 3 to 1), which shows that the
    // eight requests together used up one turn.
    EXPECT_EQ(rr.Next(43)->ShortLinkId, got[0]->ShortLinkId % 3 + 1);
}

TEST(ShortLinkBook, EmptyBookAndReadFailure) {
    REQUIRE_TEST_DB();
    const int64_t book = MakeBook({});
    auto rr = shortlink::CreateShortLinkRoundRobin(*TestPool(), book);
    ASSERT_FALSE(rr.ok());
    EXPECT_EQ(rr.error().text(), "empty shortlink book");

    // Nothing is expected to listen on port 1, so the read fails; connect_timeout bounds the wait
    // where the connection hangs instead.
    db::Pool down("host=127.0.0.1 port=1 user=postgres dbname=none connect_timeout=2", 1);
    auto failed = shortlink::CreateShortLinkRoundRobin(down, 1);
    ASSERT_FALSE(failed.ok());
    // A failed read must stay distinguishable from a book that was read and had no entries.
    EXPECT_NE(failed.error().text(), "empty shortlink book");
    EXPECT_FALSE(failed.error().text().empty());
}

// A clock the test moves by hand.
struct FakeClock {
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
    shortlink::HolderClock Fn() {
        // Captures this, so a later change of now is seen at the next call, and the clock must
        // outlive the holders. The tests declare it first for that reason.
        return [this] { return now; };
    }
};

TEST(ShortLinkHolders, GeneratorsExpireAfterAnHourUnused) {
    REQUIRE_TEST_DB();
    FakeClock clock;
    shortlink::ShortLinkHolders holders(*TestPool(), clock.Fn());
    auto a = holders.GetShortLinkGenerator(1);
    auto b = holders.GetShortLinkGenerator(2);
    EXPECT_EQ(holders.GetShortLinkGenerator(1), a);
    EXPECT_NE(a, b);

    clock.now += 2min;
    // Called for its side effect: it restarts the hour for campaign 2.
    holders.GetShortLinkGenerator(2);  // campaign 2 used 2 minutes after campaign 1

    clock.now += 59min;  // campaign 1: 61 minutes, campaign 2: 59 minutes
    holders.Expire();
    EXPECT_EQ(holders.GeneratorCount(), 1u);
    EXPECT_EQ(holders.GetShortLinkGenerator(2), b);
    // Both lookups here count as uses at minute 61, so the next step measures both campaigns from
    // the same moment.
    EXPECT_NE(holders.GetShortLinkGenerator(1), a);  // a new generator with an empty cache

    clock.now += 60min;  // exactly an hour is not more than an hour
    holders.Expire();
    EXPECT_EQ(holders.GeneratorCount(), 2u);
}

TEST(ShortLinkHolders, BookRoundRobinsAreKeptAndExpired) {
    REQUIRE_TEST_DB();
    const int64_t book = MakeBook({0, 0});
    FakeClock clock;
    shortlink::ShortLinkHolders holders(*TestPool(), clock.Fn());
    auto rr = holders.GetShortLinkRoundRobin(book);
    ASSERT_TRUE(rr.ok()) << rr.error().text();
    EXPECT_EQ(UrlTail((*rr)->Next(7)), "L1");

    clock.now += 59min;
    holders.Expire();
    auto same = holders.GetShortLinkRoundRobin(book);
    ASSERT_TRUE(same.ok());
    // The entry was 59 minutes old at the sweep. The lookup restarts its hour, so the 61 minutes
    // that follow are counted from here.
    EXPECT_EQ(*same, *rr);  // using it moves LastUsed to now

    clock.now += 61min;
    holders.Expire();
    EXPECT_EQ(holders.BookCount(), 0u);
    auto fresh = holders.GetShortLinkRoundRobin(book);
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(*fresh, *rr);
    // Key 8 is new to either round robin; the old one had already given L1 to key 7 and would
    // answer L2, so L1 shows a turn started afresh.
    EXPECT_EQ(UrlTail((*fresh)->Next(8)), "L1");

    auto empty = holders.GetShortLinkRoundRobin(MakeBook({}));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().text(), "empty shortlink book");
    // The one book is the fresh round robin; a failed lookup leaves no holder behind.
    EXPECT_EQ(holders.BookCount(), 1u);
}

TEST(ShortLinkHolders, AuditTaskStopsOnRequest) {
    REQUIRE_TEST_DB();
    FakeClock clock;
    shortlink::ShortLinkHolders holders(*TestPool(), clock.Fn());
    holders.GetShortLinkGenerator(5);
    // Moved before the thread starts, because FakeClock has no lock and the audit task reads it
    // from its own thread.
    clock.now += 61min;
    std::jthread audit([&](std::stop_token st) { shortlink::AuditShortlinkMaps(holders, st); });
    // The first pass runs at once; wait for it, then stop the task.
    for (int i = 0; i < 500 && holders.GeneratorCount() != 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(holders.GeneratorCount(), 0u);
    // The jthread joins when it goes out of scope, before holders and clock are destroyed, so a
    // task that ignored the stop would hang the test here.
    audit.request_stop();
}

}  // namespace

// Short link number codes, link text, the generator's ring and cache, link creation, domains.

#include "shortlink/shortlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using shortlink::kAlphabet36;
using shortlink::kAlphabet62;
using shortlink::SShortLinkGenerator;
using testsupport::MustExec;
using testsupport::TestPool;

// Digits come before small letters and those before capitals: 35 is z in base 36 and 61 is Z in
// base 62. 125 = 2 * 62 + 1 gives 21, and 40796 = 31 * 1296 + 17 * 36 + 8 gives vh8. Zero and
// negative numbers give an empty text, not an error.
TEST(ShortLinkCodes, EncodeCommon) {
    struct Case {
        int64_t number;
        int base;
        std::string_view alphabet;
        std::string want;
    } cases[] = {
        {125, 62, kAlphabet62, "21"}, {0, 62, kAlphabet62, ""},
        {-5, 62, kAlphabet62, ""},    {61, 62, kAlphabet62, "Z"},
        {62, 62, kAlphabet62, "10"},  {40796, 36, kAlphabet36, "vh8"},
        {35, 36, kAlphabet36, "z"},   {INT64_MAX, 62, kAlphabet62, "aZl8N0y58M7"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortlink::ShortLinkEncodeCommon(c.number, c.base, c.alphabet), c.want)
            << c.number << " base " << c.base;
}

TEST(ShortLinkCodes, DecodeCommon) {
    auto v = shortlink::ShortLinkDecodeCommon("aB3", 62);
    ASSERT_TRUE(v.ok());
    // a is 10, B is 37 and 3 is 3, so 10 * 3844 + 37 * 62 + 3 = 40737.
    EXPECT_EQ(*v, 40737);
    EXPECT_EQ(*shortlink::ShortLinkDecodeCommon("", 62), 0);
    EXPECT_EQ(*shortlink::ShortLinkDecodeCommon("21", 62), 125);
    EXPECT_EQ(*shortlink::ShortLinkDecodeCommon("vh8", 36), 40796);

    auto bad = shortlink::ShortLinkDecodeCommon("ab-c", 62);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "unknown char: -");
    // The é takes two bytes in UTF-8; the message must name the whole character, not its first
    // byte.
    auto multi = shortlink::ShortLinkDecodeCommon("aé", 62);
    ASSERT_FALSE(multi.ok());
    EXPECT_EQ(multi.error().text(), "unknown char: é");
}

TEST(ShortLinkCodes, EncodeDecodeRoundTrip) {
    // Several values sit where the length changes: 61 and 62, 3843 = 62^2 - 1, and 56800235583 =
    // 62^6 - 1, the largest number of six digits.
    for (int64_t n : {1LL, 7LL, 61LL, 62LL, 3843LL, 56800235583LL, 1LL << 40}) {
        auto s = shortlink::ShortLinkEncodeCommon(n, 62, kAlphabet62);
        EXPECT_EQ(*shortlink::ShortLinkDecodeCommon(s, 62), n) << s;
    }
}

// A generator whose database always answers one code, counting the calls.
struct FixedCode {
    std::string code;
    std::atomic<int> calls{0};
    // The returned function keeps a pointer to this object, so a FixedCode must outlive the
    // generator built from it; the tests declare it first.
    SShortLinkGenerator::LinkCreator Creator() {
        return [this](auto...) -> base::Result<std::string> {
            ++calls;
            return code;
        };
    }
};

// Without a subdomain the path is the code followed by the url extra in base 62, so aB3 and 125
// give aB321. With one, the code moves into the host: aB3 decodes to 40737, 40737 XOR 125 = 40796,
// which is vh8 in base 36, and the path keeps just 21. An extra of 0 encodes to an empty text and
// adds nothing to the path.
TEST(ShortLinkGenerate, LinkTextForms) {
    struct Case {
        std::string code;
        bool protocol;
        bool subdomain;
        int64_t extra;
        std::string want;
    } cases[] = {
        {"aB3", true, false, 125, "https://{domain}/aB321"},
        {"aB3", true, true, 125, "https://vh8.{domain}/21"},
        {"aB3", false, false, 0, "{domain}/aB3"},
        {"aB3", false, true, 0, "vfl.{domain}/"},  // 0 XOR 40737 in base 36
        {"aB3", false, false, 125, "{domain}/aB321"},
        // A code outside the 62 letters counts as 0 in the subdomain: base36(125) = 3h.
        {"a-b", true, true, 125, "https://3h.{domain}/21"},
    };
    for (const auto& c : cases) {
        FixedCode db{c.code};
        // A new generator per case, since the cases share one URL and domain and a common cache
        // would answer with the first case's code.
        SShortLinkGenerator gen(db.Creator());
        auto link = gen.Generate("https://acme.example/x", c.protocol, "acme.click", "d", "m", "p",
                                 1, c.extra, 3, "", c.subdomain);
        ASSERT_TRUE(link.ok()) << link.error().text();
        EXPECT_EQ(*link, c.want) << c.code << " protocol=" << c.protocol
                                 << " subdomain=" << c.subdomain << " extra=" << c.extra;
        EXPECT_EQ(link->find("www."), std::string::npos);
    }
}

TEST(ShortLinkGenerate, CacheKeyIsUrlAndDomain) {
    FixedCode db{"aB3"};
    SShortLinkGenerator gen(db.Creator());
    auto gen1 = [&](std::string_view url, std::string_view domain, int64_t extra) {
        return *gen.Generate(url, false, domain, "", "", "", 1, extra, 3, "", false);
    };
    gen1("[link]", "a.com", 1);
    gen1("[link]", "a.com", 2);  // same key, other url extra: cached
    EXPECT_EQ(db.calls, 1);
    gen1("[link]", "b.com", 1);
    gen1("https://x.io", "a.com", 1);
    EXPECT_EQ(db.calls, 3);
    EXPECT_EQ(gen.CacheSize(), 3u);
    EXPECT_EQ(gen.CurrentIndex(), 3u);
}

// A campaign id that no other test run uses, so shortlink_code rows can be counted.
int64_t FreshCampaignId() {
    auto rows = MustExec("select nextval('tessal.campaign_id_seq')");
    return rows.Int(0, 0);
}

// Counts the codes really created for the campaign; an unchanged count after a successful Generate
// call means the cache answered.
int64_t CodeRows(int64_t campaign) {
    return MustExec("select count(*) from tessal.shortlink_code where campaign_id = $1",
                    {db::P(campaign)})
        .Int(0, 0);
}

TEST(ShortLinkGenerate, ThousandAndFirstKeyEvictsTheFirst) {
    REQUIRE_TEST_DB();
    const int64_t campaign = FreshCampaignId();
    SShortLinkGenerator gen(*TestPool());
    // With extra 0 and no subdomain the link is the domain placeholder and the code, so comparing
    // links compares codes. A failure is recorded with EXPECT, because ASSERT cannot be used in a
    // function that returns a value.
    auto code_of = [&](int i) {
        auto link = gen.Generate("https://acme.example/p" + std::to_string(i), false, "acme.click",
                                 "d", "m", "p", campaign, 0, 3, "", false);
        EXPECT_TRUE(link.ok()) << link.error().text();
        return link.ok() ? *link : std::string();
    };
    const std::string first = code_of(0);
    for (int i = 1; i < 1000; ++i) code_of(i);
    EXPECT_EQ(CodeRows(campaign), 1000);
    // This hit does not renew the key's place: key 0 is still the one evicted by the next new key,
    // so the ring goes by creation order, not by last use.
    EXPECT_EQ(code_of(0), first);  // still cached
    EXPECT_EQ(CodeRows(campaign), 1000);

    code_of(1000);  // the 1001st distinct key takes slot 0 and evicts key 0
    EXPECT_EQ(CodeRows(campaign), 1001);
    EXPECT_EQ(gen.CacheSize(), 1000u);
    EXPECT_EQ(gen.CurrentIndex(), 1u);

    const std::string again = code_of(0);  // created anew, taking the slot of key 1
    EXPECT_NE(again, first);
    EXPECT_EQ(CodeRows(campaign), 1002);
    code_of(999);  // the newest keys are still cached
    EXPECT_EQ(CodeRows(campaign), 1002);
    code_of(1);  // evicted by the new key 0
    EXPECT_EQ(CodeRows(campaign), 1003);
}

// 160 calls from eight threads share four keys. Looking up and creating must act as one step per
// key; otherwise two workers could both miss and insert two rows.
TEST(ShortLinkGenerate, ConcurrentWorkersGetOneCodePerKey) {
    REQUIRE_TEST_DB();
    const int64_t campaign = FreshCampaignId();
    SShortLinkGenerator gen(*TestPool());
    // Sized up front so that worker w writes its own slots, w * 20 to w * 20 + 19, without a lock
    // and without the vector moving.
    std::vector<std::string> links(8 * 20);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i) {
                auto link = gen.Generate("https://acme.com/k" + std::to_string(i % 4), false,
                                         "acme.click", "d", "m", "p", campaign, 0, 3, "", false);
                links[w * 20 + i] = link.ok() ? *link : "error: " + link.error().text();
            }
        });
    for (auto& t : workers) t.join();
    EXPECT_EQ(CodeRows(campaign), 4);
    for (int w = 0; w < 8; ++w)
        for (int i = 0; i < 20; ++i) EXPECT_EQ(links[w * 20 + i], links[i % 4]);
}

TEST(ShortLinkGenerate, FailedCreationKeepsTheRingIndex) {
    REQUIRE_TEST_DB();
    // A database that cannot be reached: a real connection failure.
    db::Pool down("host=127.0.0.1 port=" + std::to_string(testsupport::FreePort()) +
                      " user=postgres dbname=none connect_timeout=2",
                  1);
    bool fail = false;
    int calls = 0;
    // Picks the pool on each call, so flipping fail breaks and restores the database under one
    // generator that keeps its ring and cache.
    SShortLinkGenerator gen([&](std::string_view domain, std::string_view desktop,
                                std::string_view mobile, std::string_view preview, int64_t campaign,
                                int64_t limit, std::string_view expire) {
        ++calls;
        return shortlink::CreateShortLink(fail ? down : *TestPool(), domain, desktop, mobile,
                                          preview, campaign, limit, expire);
    });
    const int64_t campaign = FreshCampaignId();
    auto gen1 = [&](const std::string& url) {
        return gen.Generate(url, false, "acme.click", url, url, url, campaign, 0, 3, "", false);
    };
    ASSERT_TRUE(gen1("https://a.example").ok());
    ASSERT_EQ(gen.CurrentIndex(), 1u);

    fail = true;
    auto failed = gen1("https://b.example");
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().text().empty());
    EXPECT_EQ(gen.CurrentIndex(), 1u);
    EXPECT_EQ(gen.CacheSize(), 1u);

    fail = false;
    ASSERT_TRUE(gen1("https://c.example").ok());  // reuses slot 1
    EXPECT_EQ(gen.CurrentIndex(), 2u);
    ASSERT_TRUE(gen1("https://b.example").ok());  // the failed key was not cached
    // The calls are a, the failed b, c and b again; the failed try reached the creator but wrote
    // no row, hence three rows for four calls.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(CodeRows(campaign), 3);
}

// A full ring evicts before it creates, so a failure leaves slot 0 empty, the index still on it
// and 999 keys. The next success must fill that hole.
TEST(ShortLinkGenerate, FailureAfterWrapEvictsOnlyTheSlotKey) {
    int calls = 0;
    bool fail = false;
    SShortLinkGenerator gen([&](auto...) -> base::Result<std::string> {
        ++calls;
        if (fail) return base::Error("refused");
        return "c" + std::to_string(calls);
    });
    auto gen1 = [&](int i) {
        return gen.Generate("u" + std::to_string(i), false, "d", "", "", "", 1, 0, 3, "", false);
    };
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(gen1(i).ok());
    fail = true;
    EXPECT_FALSE(gen1(1000).ok());  // wraps to slot 0, evicts key 0, fails
    EXPECT_EQ(gen.CurrentIndex(), 0u);
    EXPECT_EQ(gen.CacheSize(), 999u);
    fail = false;
    ASSERT_TRUE(gen1(1001).ok());  // takes slot 0
    EXPECT_EQ(gen.CurrentIndex(), 1u);
    const int before = calls;
    // Had the failed call moved the index, key 1001 would have taken slot 1 and key 1 would be
    // gone.
    ASSERT_TRUE(gen1(1).ok());  // key 1 (slot 1) is still cached
    EXPECT_EQ(calls, before);
}

// The whole text must match: two digits for month, day and minute, one or two for the hour. The
// date must exist, so 02/29/2024 passes as a leap day and 02/30/2024 does not. The result pads the
// hour and is in UTC; a mismatch gives nullopt rather than an error.
TEST(ShortLinkExpire, ParsesMonthDayYearHourMinute) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    } cases[] = {
        {"12/31/2024 18:30", "2024-12-31 18:30:00+00"},
        {"01/05/2025 7:05", "2025-01-05 07:05:00+00"},
        {"02/29/2024 00:00", "2024-02-29 00:00:00+00"},
        {"", std::nullopt},
        {"2024-12-31 18:30", std::nullopt},
        {"12/31/2024", std::nullopt},
        {"1/31/2024 18:30", std::nullopt},
        {"12/31/2024 24:00", std::nullopt},
        {"12/31/2024 18:3", std::nullopt},
        {"12/31/2024 18:60", std::nullopt},
        {"02/30/2024 10:00", std::nullopt},
        {"13/01/2024 10:00", std::nullopt},
        {"12/31/2024 18:30 ", std::nullopt},
        {"12/31/2024T18:30", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(shortlink::ParseShortLinkExpire(c.in), c.want) << c.in;
}

// An expiry that cannot be parsed does not stop the creation: the link is stored with a NULL
// expire_ts, the same as for an empty one.
TEST(ShortLinkExpire, CreateShortLinkSendsExpiryOrNull) {
    REQUIRE_TEST_DB();
    const int64_t campaign = FreshCampaignId();
    struct Case {
        std::string expire;
        std::string want;  // expire_ts in UTC, "null" for NULL
    } cases[] = {
        {"12/31/2024 18:30", "2024-12-31 18:30:00"},
        {"2024-12-31 18:30", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        auto code = shortlink::CreateShortLink(*TestPool(), "acme.click", "https://d.example",
                                               "https://m.example", "https://p.example", campaign,
                                               7, c.expire);
        ASSERT_TRUE(code.ok()) << code.error().text();
        EXPECT_EQ(code->size(), 6u);
        // Converting to UTC in the query keeps the text independent of the session's time zone,
        // and coalesce turns NULL into a text that the cases can name.
        auto rows = MustExec(
            "select coalesce(to_char(expire_ts at time zone 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
            "'null'), domain_name, desktop_url, mobile_url, preview_url, redirect_limit "
            "from tessal.shortlink_code where code = $1",
            {db::P(*code)});
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.Text(0, 0), c.want) << c.expire;
        EXPECT_EQ(rows.Text(0, 1), "acme.click");
        EXPECT_EQ(rows.Text(0, 2), "https://d.example");
        EXPECT_EQ(rows.Text(0, 3), "https://m.example");
        EXPECT_EQ(rows.Text(0, 4), "https://p.example");
        EXPECT_EQ(rows.Int(0, 5), 7);
    }
}

TEST(ShortLinkDomains, GetDomainsOfHashtags) {
    REQUIRE_TEST_DB();
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // The domains of several hashtags are merged without repeats: promo and spring both lead to
    // promo.acme.link, yet the third case lists it once. Hashtags must reach the database as
    // separate values; split at its comma, "spring,promo" would match both.
    struct Case {
        std::vector<std::string> tags;
        std::vector<std::string> want;
    } cases[] = {
        {{"promo"}, {"acme.click", "promo.acme.link"}},
        {{"spring"}, {"promo.acme.link"}},
        {{"promo", "spring"}, {"acme.click", "promo.acme.link"}},
        {{}, {}},
        {{"nothing"}, {}},
        // Commas, braces, quotes and backslashes stay inside one hashtag.
        {{"spring,promo"}, {}},
        {{"{promo}"}, {}},
        {{"pro\"mo", "back\\slash", "NULL"}, {}},
    };
    for (const auto& c : cases) {
        auto got = shortlink::GetDomains(*TestPool(), c.tags);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(sorted(*got), c.want) << ::testing::PrintToString(c.tags);
    }
}

TEST(ShortLinkDomains, HashtagWithSpecialCharactersFindsItsDomain) {
    REQUIRE_TEST_DB();
    // The counterpart to the cases above that find nothing: a hashtag full of such characters
    // still matches when it exists. The doubled backslash and escaped quotes belong to the C++
    // literal, so the stored text has single ones.
    auto tag = MustExec(
        "insert into tessal.shortlink_hashtag (customer_id, hashtag) values (9001, "
        "'a,b {c} \"d\" \\e') returning hashtag_id");
    auto dom = MustExec(
        "insert into tessal.shortlink_domain (customer_id, domain_name) values (9001, "
        "'odd.example') returning domain_id");
    MustExec("insert into tessal.shortlink_hashtag_domain values ($1, $2)",
             {db::P(tag.Int(0, 0)), db::P(dom.Int(0, 0))});
    auto got = shortlink::GetDomains(*TestPool(), {"a,b {c} \"d\" \\e"});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, std::vector<std::string>{"odd.example"});
}

TEST(ShortLinkDomains, UpdateLastUse) {
    REQUIRE_TEST_DB();
    // Removes rows left by an earlier run on the same database, which would raise the count below.
    MustExec("delete from tessal.shortlink_domain where customer_id = 9002");
    // The update does not name three.example, and customer 9003 owns a one.example too; both must
    // keep a NULL last_use_ts, which shows that the update goes by name and by customer.
    MustExec(
        "insert into tessal.shortlink_domain (customer_id, domain_name) values (9002, "
        "'one.example'), (9002, 'two.example'), (9002, 'three.example'), (9003, 'one.example')");
    ASSERT_TRUE(
        shortlink::UpdateShortlinkDomainsLastUse(*TestPool(), 9002, {"one.example", "two.example"})
            .ok());
    auto rows = MustExec(
        "select customer_id, domain_name, last_use_ts > now() - interval '1 minute' "
        "from tessal.shortlink_domain where customer_id in (9002, 9003) and last_use_ts is not "
        "null order by domain_name");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.Text(0, 1), "one.example");
    EXPECT_EQ(rows.Int(0, 0), 9002);
    EXPECT_EQ(rows.Text(1, 1), "two.example");
    EXPECT_TRUE(rows.Bool(0, 2));
}

}  // namespace

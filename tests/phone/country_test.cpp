// Country and region detection on reference tables in a private schema of the test database,
// so that each test controls its rows (the seeded tables are exercised in seeded_test.cpp).

#include "phone/country.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/country_routes.h"
#include "api/status.h"
#include "service/config.h"
#include "support/local_server.h"
#include "support/test_db.h"

namespace {

// The endpoint's status and body for a detection's outcome.
struct Shown {
    int status;
    nlohmann::json body;
};
// Maps an outcome as the endpoint would, so that tests can check status and body without a server:
// a value becomes 200 with the JSON itself, an error becomes its HTTP status with the text under
// "error".
Shown Show(const base::Result<nlohmann::json>& r) {
    if (r.ok()) return {200, *r};
    return {api::http::HttpStatus(r.error()), {{"error", r.error().text()}}};
}

using testsupport::MustExec;

class CountryTables : public ::testing::Test {
protected:
    void SetUp() override {
        // This must stay first: if it leaves SetUp early, schema_ is still empty and TearDown has
        // nothing to drop.
        REQUIRE_TEST_DB();
        static std::atomic<int> seq{0};
        // The process id keeps apart test runs that share a database, and the counter keeps apart
        // the tests of one process: process 4321 starts with phone_t_4321_0.
        schema_ = "phone_t_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        // Process ids are reused, so a run that ended before its TearDown may have left a schema
        // of the same name.
        MustExec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        MustExec("CREATE SCHEMA " + schema_);
        // The search path is part of the connection string, so each pooled connection resolves
        // plain names such as country to the private schema. A SET statement would reach only the
        // connection that ran it.
        pool_ = std::make_unique<db::Pool>(
            testsupport::TestConninfo() + " options='-csearch_path=" + schema_ + "'", 8);
        // The rows overlap on purpose. Canada's 1204 and 1416 extend the US code 1, the bounded
        // 447 extends the unbounded 44, and 76 and 77 extend Russia's 7. Code 9 points to a
        // country that has no row, Guam has no time zone, and only the US and Canada have regions.
        Exec(R"(
            CREATE TABLE country (country_id integer PRIMARY KEY, country_iso2 text NOT NULL,
                                  country_name text NOT NULL);
            CREATE TABLE country_code (country_id integer NOT NULL, min_len bigint,
                                       max_len bigint, code text NOT NULL);
            CREATE TABLE country_region (country_region_id integer PRIMARY KEY,
                                         country_id integer NOT NULL,
                                         country_region_name text NOT NULL,
                                         country_region_code text NOT NULL,
                                         country_region_tz text);
            CREATE TABLE country_region_code (country_region_id integer NOT NULL,
                                              code text NOT NULL);
            INSERT INTO country VALUES (1, 'US', 'United States'), (2, 'CA', 'Canada'),
                (44, 'GB', 'United Kingdom'), (45, 'XG', 'Test Mobile'), (7, 'RU', 'Russia'),
                (77, 'KZ', 'Kazakhstan');
            INSERT INTO country_code VALUES (1, 11, 11, '1'), (2, 11, 11, '1204'),
                (2, 11, 11, '1416'), (44, NULL, NULL, '44'), (45, 12, 12, '447'),
                (7, 11, 11, '7'), (77, 11, 11, '76'), (77, 11, 11, '77'),
                (999, NULL, NULL, '9');
            INSERT INTO country_region VALUES
                (101, 1, 'New Jersey', 'NJ', 'America/New_York'),
                (102, 1, 'New York', 'NY', 'America/New_York'),
                (103, 1, 'California', 'CA', 'America/Los_Angeles'),
                (104, 1, 'Guam', 'GU', NULL),
                (201, 2, 'Ontario', 'ON', 'America/Toronto');
            INSERT INTO country_region_code VALUES (101, '1201'), (101, '1973'), (102, '1212'),
                (103, '1415'), (103, '1213'), (104, '1671'), (201, '1416');
        )");
    }

    void TearDown() override {
        // The pool goes first so that its connections are closed and none of them can hold a lock
        // on the tables that the DROP has to remove.
        pool_.reset();
        if (!schema_.empty()) MustExec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    }

    // Runs statements separated by semicolons in the private schema.
    void Exec(const std::string& sql) {
        // The split is at each semicolon, with no regard for quotes, so SQL passed here must not
        // have one inside a string literal.
        size_t start = 0;
        while (start < sql.size()) {
            size_t end = sql.find(';', start);
            // A last statement without a semicolon runs to the end of the text; start then becomes
            // size + 1, which ends the loop.
            if (end == std::string::npos) end = sql.size();
            std::string stmt = sql.substr(start, end - start);
            start = end + 1;
            // The text after the last semicolon of a raw string is just a newline and blanks,
            // which is no statement to run.
            if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
            auto r = pool_->Exec(stmt);
            // A failed assertion returns from Exec alone, not from the calling test. When SetUp is
            // the caller, gtest sees the fatal failure and does not run the test body.
            ASSERT_TRUE(r.ok()) << stmt << ": " << r.error().text();
        }
    }

    // Builds a new detector from the tables as they are now. ASSERT macros cannot be used in a
    // function that returns a value, so a failure gives null and callers assert the pointer before
    // using it.
    std::shared_ptr<phone::SCountryDetector> Detector() {
        auto d = phone::CreateCountryDetector(*pool_);
        EXPECT_TRUE(d.ok()) << d.error().text();
        return d.ok() ? d.value() : nullptr;
    }

    std::string schema_;
    std::unique_ptr<db::Pool> pool_;
};

// A null result becomes "-", so that a case table can state "no match" as plain text and a failed
// comparison prints readably.
std::string IsoOf(const phone::SCountry* c) { return c ? c->CountryIso2 : "-"; }
std::string CodeOf(const phone::SCountryRegion* r) { return r ? r->CountryRegionCode : "-"; }

TEST_F(CountryTables, LoadsCountriesWithTheirCodes) {
    auto countries = phone::GetCountries(*pool_);
    ASSERT_TRUE(countries.ok()) << countries.error().text();
    ASSERT_EQ(countries->size(), 6u);  // the code of unknown country 999 is dropped
    const auto& ca = countries->at(2);
    EXPECT_EQ(ca.CountryName, "Canada");
    ASSERT_EQ(ca.Codes.size(), 2u);
    EXPECT_EQ(ca.Codes[0].MinLen, 11);
    const auto& gb = countries->at(44);
    ASSERT_EQ(gb.Codes.size(), 1u);
    // NULL bounds must load as empty optionals and not as 0, because an empty bound means that any
    // length is admitted.
    EXPECT_FALSE(gb.Codes[0].MinLen.has_value());
    EXPECT_FALSE(gb.Codes[0].MaxLen.has_value());
}

TEST_F(CountryTables, CountryTreeMatchesCodesWithinLengthBounds) {
    auto d = Detector();
    ASSERT_TRUE(d);
    struct Case {
        std::string number;
        std::string iso;
    };
    // The longest code whose bounds admit the number's length wins. 76011234567 has 11 digits,
    // which both 7 and 76 admit, so it is KZ; 79161234567 matches only 7 and is RU; 7601123456 has
    // 10 digits and fits neither. A leading plus is not stripped, and no code starts with one.
    const Case cases[] = {
        {"12125550123", "US"},   {"14165550123", "CA"},  // longer code of a country sharing 1
        {"1416555012", "-"},                             // 10 digits: neither 1 nor 1416 admit it
        {"121255501234", "-"},                           // 12 digits
        {"447912345678", "XG"},                          // 12 digits: the bounded longer code
        {"4479123456789", "GB"},  // 13 digits: falls back to the unbounded 44
        {"44791234567", "GB"},   {"79161234567", "RU"},
        {"77011234567", "KZ"},   {"76011234567", "KZ"},
        {"7601123456", "-"},     {"91234567890", "-"},  // code whose country is missing is ignored
        {"+12125550123", "-"},   {"", "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsoOf(d->CountriesTree.Find(c.number)), c.iso) << c.number;
    }
    EXPECT_EQ(d->CountryById(44)->CountryName, "United Kingdom");
    EXPECT_EQ(d->CountryById(999), nullptr);
}

TEST_F(CountryTables, DetectsRegionsOnTheWholeNumber) {
    auto d = Detector();
    ASSERT_TRUE(d);
    // These references point into the detector, so d has to outlive them.
    const phone::SCountry& us = *d->CountryById(1);
    const phone::SCountry& ca = *d->CountryById(2);
    struct Case {
        const phone::SCountry* country;
        std::string number;
        std::string region;
    };
    // Region codes include the country code and are matched from the first digit: 1201 matches
    // 12015550123. The country passed in selects the tree, so the same number can have a region in
    // one country and none in another.
    const Case cases[] = {
        {&us, "12015550123", "NJ"},
        {&us, "19735550123", "NJ"},
        {&us, "12125550123", "NY"},
        {&us, "14155550123", "CA"},
        {&us, "16715550123", "GU"},
        {&us, "19995550123", "-"},
        {&ca, "14165550123", "ON"},
        {&ca, "12125550123", "-"},                  // NY is a region of the US
        {d->CountryById(44), "442079460958", "-"},  // no regions at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodeOf(d->DetectRegion(*c.country, c.number)), c.region) << c.number;
        // The tree a caller may keep finds the same region, and stays the same tree.
        const phone::PrefixTree<phone::SCountryRegion>& tree = d->RegionTree(*c.country);
        // Pointers are compared, not contents: both ways must lead to the very same region object,
        // and asking again must not build a second tree.
        EXPECT_EQ(tree.Find(c.number), d->DetectRegion(*c.country, c.number)) << c.number;
        EXPECT_EQ(&tree, &d->RegionTree(*c.country)) << c.number;
    }
    const phone::SCountryRegion* gu = d->DetectRegion(us, "16715550123");
    ASSERT_TRUE(gu);
    EXPECT_FALSE(gu->CountryRegionTz.has_value());
    EXPECT_EQ(d->DetectRegion(us, "12125550123")->CountryRegionTz, "America/New_York");
}

TEST_F(CountryTables, RegionsAreLoadedOncePerDetector) {
    auto d = Detector();
    ASSERT_TRUE(d);
    const phone::SCountry& us = *d->CountryById(1);
    const phone::SCountry& gb = *d->CountryById(44);
    EXPECT_EQ(d->DetectRegion(gb, "442079460958"), nullptr);  // empty region tree stored
    // Both lookups have to come before the insert. A country's regions are read at its first
    // lookup, so a country not yet asked about would pick up the new rows.
    EXPECT_EQ(CodeOf(d->DetectRegion(us, "12125550123")), "NY");

    // Rows added later are not seen by this detector, only by the next one.
    Exec(R"(INSERT INTO country_region VALUES (301, 44, 'London', 'LDN', 'Europe/London');
            INSERT INTO country_region_code VALUES (301, '4420'), (102, '1646');)");
    EXPECT_EQ(d->DetectRegion(gb, "442079460958"), nullptr);
    // The US tree was read when 102 had only the code 1212, so 1646 is unknown here; the next
    // detector reads both codes and answers NY.
    EXPECT_EQ(d->DetectRegion(us, "16465550123"), nullptr);

    auto next = Detector();
    ASSERT_TRUE(next);
    EXPECT_EQ(CodeOf(next->DetectRegion(*next->CountryById(44), "442079460958")), "LDN");
    EXPECT_EQ(CodeOf(next->DetectRegion(*next->CountryById(1), "16465550123")), "NY");
}

TEST_F(CountryTables, FailedRegionLoadMeansNoRegionsForTheDetector) {
    auto d = Detector();
    ASSERT_TRUE(d);
    // The detector is already built, so only the region load, which waits for the first lookup,
    // meets the missing table.
    Exec("ALTER TABLE country_region_code RENAME TO country_region_code_away");
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->DetectRegion(*d->CountryById(1), "12125550123"), nullptr);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Cannot get regions code: "), std::string::npos) << log;

    Exec("ALTER TABLE country_region_code_away RENAME TO country_region_code");
    // The failed load leaves the US with no regions for as long as this detector lives, even
    // though the table is back. Canada's regions were not asked for until now, so they load
    // normally.
    EXPECT_EQ(d->DetectRegion(*d->CountryById(1), "12125550123"), nullptr);  // not retried
    // Canada was not touched by the failure.
    EXPECT_EQ(CodeOf(d->DetectRegion(*d->CountryById(2), "14165550123")), "ON");
}

TEST_F(CountryTables, MissingCountryTablesFailTheDetector) {
    struct Case {
        std::string table;
        std::string log;
    };
    const Case cases[] = {{"country", "Cannot get countries: "},
                          {"country_code", "Cannot get countries codes: "}};
    for (const auto& c : cases) {
        Exec("ALTER TABLE " + c.table + " RENAME TO away");
        testing::internal::CaptureStdout();
        auto d = phone::CreateCountryDetector(*pool_);
        std::string log = testing::internal::GetCapturedStdout();
        // These checks are EXPECT and not ASSERT so that the rename below still runs after a
        // failure; the next round needs both the table and the free name "away".
        EXPECT_FALSE(d.ok()) << c.table;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        Exec("ALTER TABLE away RENAME TO " + c.table);
    }
}

TEST_F(CountryTables, ConcurrentRegionLookupsAgree) {
    auto d = Detector();
    ASSERT_TRUE(d);
    const phone::SCountry& us = *d->CountryById(1);
    const phone::SCountry& ca = *d->CountryById(2);
    const phone::SCountry& gb = *d->CountryById(44);
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The detector is new, so the first lookups of the threads compete to load the
                // region trees. Thread and round choose the country: in round 0 threads 0, 3 and 6
                // ask for the US, 1, 4 and 7 for Canada, and 2 and 5 for the United Kingdom.
                switch ((t + i) % 3) {
                    case 0:
                        if (CodeOf(d->DetectRegion(us, "12015550123")) != "NJ") ++wrong;
                        break;
                    case 1:
                        if (CodeOf(d->DetectRegion(ca, "14165550123")) != "ON") ++wrong;
                        break;
                    default:
                        if (d->DetectRegion(gb, "442079460958") != nullptr) ++wrong;
                }
                // The country tree is read while other threads may still be loading regions.
                if (IsoOf(d->CountriesTree.Find("14165550123")) != "CA") ++wrong;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CountryTables, DetectCountryAnswers) {
    auto ok = Show(phone::DetectCountry(*pool_, "16715550123"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, nlohmann::json::parse(R"({
        "country": {"CountryId": 1, "CountryIso2": "US", "CountryName": "United States",
                    "Codes": [{"CountryId": 1, "MinLen": {"Int64": 11, "Valid": true},
                               "MaxLen": {"Int64": 11, "Valid": true}, "Code": "1"}]},
        "region": {"CountryId": 1, "CountryRegionId": 104, "CountryRegionName": "Guam",
                   "CountryRegionCode": "GU",
                   "CountryRegionTz": {"String": "", "Valid": false},
                   "Codes": [{"CountryRegionId": 104, "Code": "1671"}]}})"))
        << ok.body.dump();

    auto gb = Show(phone::DetectCountry(*pool_, "44 20 7946 0958"));  // walk ends at the blank
    EXPECT_EQ(gb.status, 200);
    EXPECT_EQ(gb.body["country"]["CountryIso2"], "GB");
    // A missing bound is shown as 0 with Valid false, so a reader of the JSON has to look at Valid
    // before using the number.
    EXPECT_EQ(gb.body["country"]["Codes"][0]["MinLen"],
              nlohmann::json::parse(R"({"Int64": 0, "Valid": false})"));
    EXPECT_TRUE(gb.body["region"].is_null());

    auto ny = Show(phone::DetectCountry(*pool_, "12125550123"));
    EXPECT_EQ(ny.body["region"]["CountryRegionTz"],
              nlohmann::json::parse(R"({"String": "America/New_York", "Valid": true})"));

    // A number that matches no country is a normal answer, 200 with two nulls; only the empty
    // number below is refused with 400.
    auto none = Show(phone::DetectCountry(*pool_, "+12125550123"));
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, nlohmann::json::parse(R"({"country": null, "region": null})"));

    auto noRegion = Show(phone::DetectCountry(*pool_, "19995550123"));
    EXPECT_EQ(noRegion.body["country"]["CountryIso2"], "US");
    EXPECT_TRUE(noRegion.body["region"].is_null());

    auto empty = Show(phone::DetectCountry(*pool_, ""));
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, nlohmann::json::parse(R"({"error": "empty number"})"));

    // The failed read must reach the client as a general text without the database's message. The
    // table need not be renamed back, since TearDown drops the whole schema.
    Exec("ALTER TABLE country RENAME TO away");
    testing::internal::CaptureStdout();
    auto failed = Show(phone::DetectCountry(*pool_, "12125550123"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, nlohmann::json::parse(R"({"error": "internal error"})"));
}

TEST_F(CountryTables, SharedDetectorSeesTableChangesOnceItsAgeIsPast) {
    using std::chrono::seconds;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock lambda holds now by reference, so assigning to now moves the time without any
    // waiting.
    phone::SharedCountryDetector shared(*pool_, seconds(5), [&now] { return now; });
    auto first = shared.Get();
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ((*first)->CountriesTree.Find("33123456789"), nullptr);

    // One code is added and one removed, so a rebuilt detector differs both ways: 33 appears and
    // 44 is gone.
    Exec(R"(INSERT INTO country VALUES (33, 'FR', 'France');
            INSERT INTO country_code VALUES (33, 11, 11, '33');
            DELETE FROM country_code WHERE code = '44';)");
    struct Case {
        seconds at;  // since the first build
        bool rebuilt;
    };
    // The limit itself counts as past: after 4 seconds the first detector is still given out, at
    // exactly 5 a new one is built. The rebuilding case must come last, because it replaces the
    // detector that the others expect.
    for (const Case& c :
         {Case{seconds(0), false}, Case{seconds(4), false}, Case{seconds(5), true}}) {
        SCOPED_TRACE(c.at.count());
        now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + c.at;
        auto got = shared.Get();
        ASSERT_TRUE(got.ok());
        // Comparing addresses is reliable because first keeps the old detector alive, so a new one
        // cannot take its place in memory.
        EXPECT_EQ(got->get() == first->get(), !c.rebuilt);
        const phone::SCountry* fr = (*got)->CountriesTree.Find("33123456789");
        EXPECT_EQ(fr != nullptr, c.rebuilt);
        // This number starts with 441, so only code 44 can match it; one starting with 447 could
        // still find XG after the delete.
        const phone::SCountry* gb = (*got)->CountriesTree.Find("441234567890");
        EXPECT_EQ(gb == nullptr, c.rebuilt);
        auto answer = Show(phone::DetectCountry(shared, "33123456789"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["country"].is_null(), !c.rebuilt);
    }
    // A snapshot taken before keeps the tables as they were.
    EXPECT_EQ((*first)->CountriesTree.Find("33123456789"), nullptr);
    ASSERT_NE((*first)->CountriesTree.Find("441234567890"), nullptr);

    // Without an age, every call reads the tables; a failed read is the caller's error.
    phone::SharedCountryDetector always(*pool_, seconds(0), [&now] { return now; });
    auto a = always.Get();
    auto b = always.Get();
    ASSERT_TRUE(a.ok() && b.ok());
    // The clock has not moved between the two calls, so different addresses show that an age of 0
    // reuses nothing.
    EXPECT_NE(a->get(), b->get());
    Exec("ALTER TABLE country RENAME TO away");
    testing::internal::CaptureStdout();
    auto failed = Show(phone::DetectCountry(always, "33123456789"));
    testing::internal::GetCapturedStdout();
    Exec("ALTER TABLE away RENAME TO country");
    EXPECT_EQ(failed.status, 500);
}

TEST_F(CountryTables, RouteAnswersOverHttp) {
    testsupport::LocalServer<> served([this](httplib::Server& server) {
        api::RegisterDetectCountryRoute(
            server, *pool_, std::chrono::seconds(service::Cfg().DETECT_COUNTRY_MAX_AGE));
    });
    ASSERT_GT(served.port(), 0);
    httplib::Client client("127.0.0.1", served.port());
    auto res = client.Post("/detect_country/12125550123", "", "application/json");
    // %2B is an encoded plus; the server decodes it, so the number arrives as +12125550123 and
    // matches no country, as in the direct call.
    auto plus = client.Post("/detect_country/%2B12125550123", "", "application/json");
    served.Stop();
    // The result is empty if the request itself failed, so it is asserted before it is
    // dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["country"]["CountryIso2"], "US");
    EXPECT_EQ(body["region"]["CountryRegionCode"], "NY");
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->status, 200);
    EXPECT_EQ(nlohmann::json::parse(plus->body),
              nlohmann::json::parse(R"({"country": null, "region": null})"));
}

}  // namespace

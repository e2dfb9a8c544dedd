// Country and region detection and the start-up name sets on the seeded reference tables.

#include <gtest/gtest.h>

#include <string>

#include "phone/country.h"
#include "support/test_db.h"

namespace {

TEST(SeededCountries, DetectsCountryAndRegion) {
    REQUIRE_TEST_DB();
    auto d = phone::CreateCountryDetector(*testsupport::TestPool());
    ASSERT_TRUE(d.ok()) << d.error().text();
    struct Case {
        std::string number;
        std::string iso;     // "-": no country
        std::string region;  // "-": no region
        // Compared only when a region is found; rows that stop earlier leave it empty.
        std::string tz;      // "-": NULL time zone
    };
    // Numbers have to be bare digits that start with the country code: the last row is a valid New
    // York number, but its plus sign makes the lookup find nothing. Codes shared by several
    // countries are told apart by longer prefixes, as 1416 for CA and 1212 for US.
    const Case cases[] = {
        {"12125550123", "US", "NY", "America/New_York"},
        {"12015550123", "US", "NJ", "America/New_York"},
        {"13105550123", "US", "CA", "America/Los_Angeles"},
        {"18005550123", "US", "NG", "-"},  // toll free: no time zone
        {"19995550123", "US", "-", ""},    // no region code matches
        {"14165550123", "CA", "ON", "America/Toronto"},
        {"16045550123", "CA", "BC", "America/Vancouver"},
        {"18765550123", "JM", "-", ""},  // shares 1, no regions seeded
        {"17875550123", "PR", "-", ""},
        {"1416555012", "-", "", ""},  // 10 digits: too short for any 1 code
        {"74951234567", "RU", "MOW", "Europe/Moscow"},
        {"74012123456", "RU", "KGD", "Europe/Kaliningrad"},
        {"77011234567", "KZ", "-", ""},  // shares 7 with Russia
        {"76011234567", "KZ", "-", ""},
        {"7495123456", "-", "", ""},
        {"447911123456", "GB", "-", ""},
        {"4479111234567", "-", "", ""},  // 13 digits: over the bound of 44
        {"61212345678", "AU", "NSW", "Australia/Sydney"},
        {"+12125550123", "-", "", ""},
    };
    for (const auto& c : cases) {
        const phone::SCountry* country = (*d)->CountriesTree.Find(c.number);
        ASSERT_EQ(country ? country->CountryIso2 : "-", c.iso) << c.number;
        // A null country gets this far only where "-" was wanted, and DetectRegion takes a
        // reference, so the row must end here.
        if (!country) continue;
        const phone::SCountryRegion* region = (*d)->DetectRegion(*country, c.number);
        ASSERT_EQ(region ? region->CountryRegionCode : "-", c.region) << c.number;
        if (!region) continue;
        EXPECT_EQ(region->CountryRegionTz.value_or("-"), c.tz) << c.number;
        // US, CA, JM and PR numbers all begin with 1, so a region must also belong to the country
        // that was detected.
        EXPECT_EQ(region->CountryId, country->CountryId);
    }
}

TEST(SeededCountries, DetectCountryEndpointShape) {
    REQUIRE_TEST_DB();
    auto a = phone::DetectCountry(*testsupport::TestPool(), "18005550123");
    ASSERT_TRUE(a.ok()) << a.error().text();
    const auto& country = a->at("country");
    EXPECT_EQ(country.at("CountryId"), 1);
    EXPECT_EQ(country.at("CountryIso2"), "US");
    EXPECT_EQ(country.at("CountryName"), "United States");
    ASSERT_EQ(country.at("Codes").size(), 1u);
    // Compares the whole object, so an added or missing field fails too. Nullable numbers are
    // written as a value with a Valid flag.
    EXPECT_EQ(country.at("Codes")[0], nlohmann::json::parse(R"({"CountryId": 1, "Code": "1",
                                        "MinLen": {"Int64": 11, "Valid": true},
                                        "MaxLen": {"Int64": 11, "Valid": true}})"));
    const auto& region = a->at("region");
    EXPECT_EQ(region.at("CountryRegionCode"), "NG");
    EXPECT_EQ(region.at("CountryRegionName"), "Toll free");
    // A NULL time zone is sent as an object with Valid false, not as a JSON null.
    EXPECT_EQ(region.at("CountryRegionTz"),
              nlohmann::json::parse(R"({"String": "", "Valid": false})"));
    EXPECT_EQ(region.at("Codes").size(), 7u);
    for (const auto& code : region.at("Codes")) {
        EXPECT_EQ(code.at("CountryRegionId"), region.at("CountryRegionId"));
        // On a JSON object size() counts members, so a code has just one field besides
        // CountryRegionId.
        EXPECT_EQ(code.size(), 2u);
    }
}

// Each set holds codes and full names together, in lower case, so a caller must lower-case its
// text before looking it up. "ca" is in both sets, as the code of Canada and of California, so a
// match alone does not tell a country from a region.
TEST(SeededCountries, NameSetsAreLowerCased) {
    REQUIRE_TEST_DB();
    auto countries = phone::GetCountryNameCache(*testsupport::TestPool());
    ASSERT_TRUE(countries.ok()) << countries.error().text();
    auto regions = phone::GetRegionCache(*testsupport::TestPool());
    ASSERT_TRUE(regions.ok()) << regions.error().text();
    for (const char* name : {"united states", "us", "trinidad and tobago", "tt", "ca", "canada"}) {
        EXPECT_EQ(countries->count(name), 1u) << name;
    }
    for (const char* name : {"ny", "new york", "ca", "california", "mow", "ontario", "toll free"}) {
        EXPECT_EQ(regions->count(name), 1u) << name;
    }
    // The original spelling is not kept beside the lower-case one, and neither set holds the
    // other's names.
    EXPECT_EQ(countries->count("United States"), 0u);
    EXPECT_EQ(countries->count("new york"), 0u);
    EXPECT_EQ(regions->count("canada"), 0u);
}

}  // namespace

/*
 * Checks the loader that turns a CSV file into a table from the first field to the LATA number in
 * the fourth, and the lookups on it. Load writes a text to a temporary file and returns the table,
 * if there is one, with the captured log. A bad LATA costs only its own record, while a structural
 * fault leaves no table at all. The last test also goes through the table and config shared by the
 * whole process.
 */
#include "phone/npanxx.h"

#include <gtest/gtest.h>

#include <string>

#include "service/config.h"
#include "support/service_process.h"

namespace {

// Its six fields set the width that each following record must have.
const char* kHeader = "npanxx,state,rate_center,lata,lat,lon\n";

struct Loaded {
    // Empty when the file could not be used, which differs from a table without entries.
    std::optional<phone::NpaNxxLataDict> dict;
    std::string log;
};

Loaded Load(const std::string& content) {
    testsupport::TempDir dir;
    std::string path = dir.Write("npanxx.csv", content);
    testing::internal::CaptureStdout();
    auto dict = phone::LoadNpaNxxLataFile(path);
    // Ends the capture begun above, so log holds just what this load printed.
    return {std::move(dict), testing::internal::GetCapturedStdout()};
}

// The quoted comma in "New York, City" must not shift the LATA out of the fourth field. Keys are
// kept as text of any length, as 4150 shows, and 4294967295 is the largest 32-bit unsigned value.
// An unknown key gives 0.
TEST(NpaNxxLata, LoadsKeysAndLatas) {
    auto l = Load(std::string(kHeader) +
                  "201200,NJ,Hackensack,224,40.8,-74.0\n"
                  "212555,NY,\"New York, City\",132,40.7,-74.0\n"
                  "4150,CA,x,4294967295,0,0\n");
    ASSERT_TRUE(l.dict.has_value()) << l.log;
    EXPECT_EQ(l.dict->size(), 3u);
    EXPECT_EQ(phone::NpaNxxLata(&*l.dict, "201200"), 224u);
    EXPECT_EQ(phone::NpaNxxLata(&*l.dict, "212555"), 132u);
    EXPECT_EQ(phone::NpaNxxLata(&*l.dict, "4150"), 4294967295u);
    EXPECT_EQ(phone::NpaNxxLata(&*l.dict, "999999"), 0u);
    EXPECT_EQ(l.log.find("error"), std::string::npos) << l.log;
}

TEST(NpaNxxLata, BadLatasAreSkippedWithTheSecondField) {
    struct Case {
        std::string lata;
        bool ok;
    };
    // Only digits that fit in 32 bits are accepted: 4294967296 is one too large, and signs, blanks
    // and decimal points are refused. Leading zeros are fine.
    const Case cases[] = {{"abc", false},  {"4294967296", false}, {"", false},
                          {"-1", false},   {"+5", false},         {" 5", false},
                          {"12.0", false}, {"0", true},           {"007", true}};
    for (const auto& c : cases) {
        // The log quotes the second field, not the LATA, so the tested value is appended to STATE
        // to tie the message to this record.
        auto l = Load(std::string(kHeader) + "201200,NJ,x,224,0,0\n" + "201201,STATE" + c.lata +
                      ",x," + c.lata + ",0,0\n");
        ASSERT_TRUE(l.dict.has_value()) << c.lata;
        EXPECT_EQ(phone::NpaNxxLata(&*l.dict, "201200"), 224u);
        // Uses count because a lookup gives 0 both for a missing key and for the accepted LATA
        // "0".
        EXPECT_EQ(l.dict->count("201201"), c.ok ? 1u : 0u) << c.lata;
        bool logged = l.log.find("Incorrect LATA value: STATE" + c.lata) != std::string::npos;
        EXPECT_EQ(logged, !c.ok) << l.log;
        if (!c.ok) {
            EXPECT_NE(l.log.find("config=NPANXX LATA"), std::string::npos) << l.log;
        }
    }
}

// Both records are valid, and 226 replaces 224 without an error.
TEST(NpaNxxLata, LaterDuplicateWins) {
    auto l = Load(std::string(kHeader) + "201200,NJ,x,224,0,0\n201200,NJ,x,226,0,0\n");
    ASSERT_TRUE(l.dict.has_value());
    EXPECT_EQ(phone::NpaNxxLata(&*l.dict, "201200"), 226u);
}

TEST(NpaNxxLata, UnusableFilesGiveNoTable) {
    struct Case {
        std::string name;
        std::string content;
        std::string log;
    };
    // In the first case a good record precedes the short one, yet no partial table is returned.
    // The narrow header agrees with its record, three fields each, and fails only because there is
    // no fourth field to read.
    const Case cases[] = {
        {"short line", std::string(kHeader) + "201200,NJ,x,224,0,0\n201201,NJ,x,224,0\n",
         "Unable to parse file as CSV for "},
        {"long line", std::string(kHeader) + "201200,NJ,x,224,0,0,extra\n",
         "wrong number of fields"},
        {"bad quoting", std::string(kHeader) + "201200,N\"J,x,224,0,0\n",
         "Unable to parse file as CSV for "},
        {"empty file", "", "Unable to parse file as CSV for "},
        {"narrow header", "npanxx,state,lata\n201200,NJ,224\n", "fewer than 4 fields"},
    };
    for (const auto& c : cases) {
        auto l = Load(c.content);
        EXPECT_FALSE(l.dict.has_value()) << c.name;
        EXPECT_NE(l.log.find(c.log), std::string::npos) << c.name << ": " << l.log;
    }
}

// The header is not stored as an entry, and a file with nothing else is still a valid table.
TEST(NpaNxxLata, HeaderOnlyGivesEmptyTable) {
    auto l = Load(kHeader);
    ASSERT_TRUE(l.dict.has_value());
    EXPECT_TRUE(l.dict->empty());
}

TEST(NpaNxxLata, MissingFileAndProcessTable) {
    testsupport::TempDir dir;
    service::Config cfg = service::DefaultConfig();
    cfg.NPANXX_LATA_CSV = dir.path() + "/absent.csv";
    service::SetConfig(cfg);
    testing::internal::CaptureStdout();
    auto missing = phone::LoadNpaNxxLataFile(cfg.NPANXX_LATA_CSV);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(missing.has_value());
    EXPECT_NE(log.find("Fatal error npanxx lata csv reading: "), std::string::npos) << log;
    EXPECT_NE(log.find("absent.csv"), std::string::npos) << log;

    // Absent table: every lookup gives 0.
    phone::SetNpaNxxLataDict(std::nullopt);
    // The one-argument lookup must cope with this null table, as the next check shows.
    EXPECT_EQ(phone::NpaNxxLataTable(), nullptr);
    EXPECT_EQ(phone::NpaNxxLata("201200"), 0u);

    // The shipped sample table through the setting.
    cfg.NPANXX_LATA_CSV = std::string(IMPORTER_SOURCE_DIR) + "/db/data/npanxx_lata.csv";
    service::SetConfig(cfg);
    phone::SetNpaNxxLataDict(phone::LoadNpaNxxLataFile(cfg.NPANXX_LATA_CSV));
    EXPECT_EQ(phone::NpaNxxLata("201200"), 224u);
    EXPECT_EQ(phone::NpaNxxLata("212555"), 132u);
    // The first five digits of a stored key are not enough; keys match as a whole.
    EXPECT_EQ(phone::NpaNxxLata("20120"), 0u);
    // There is no fixture here, so the test itself resets the shared table and config for later
    // tests.
    phone::SetNpaNxxLataDict(std::nullopt);
    service::SetConfig(service::DefaultConfig());
}

}  // namespace

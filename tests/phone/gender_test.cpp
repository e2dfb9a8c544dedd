/*
 * Checks how first names are turned into a gender, from name files on disk to single lookups. The
 * fixture points the configuration at a temporary directory; a test writes files there, calls Init
 * and then asks for names, with the captured log as a second witness of what was read. Files must
 * be in place before Init, and a repeated Init reads them again only when the hand-moved clock is
 * more than ten minutes past the last load. The database tests add a table whose entries win over
 * the files.
 */
#include "phone/gender.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/config.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Writes a zip archive with the given entries.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, content] : entries) {
        // The final 0 leaves the buffer with the caller, and libzip reads it when zip_close writes
        // the archive, so the strings in entries must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
        ASSERT_NE(src, nullptr);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// A name directory installed as N2G_DATABASE and a detector with a hand-moved clock.
class NameFiles : public ::testing::Test {
protected:
    void SetUp() override {
        service::Config cfg = service::DefaultConfig();
        cfg.N2G_DATABASE = dir_.path();
        service::SetConfig(cfg);
    }
    // The configuration is shared by the whole process; without this reset the next test would
    // inherit this directory.
    void TearDown() override { service::SetConfig(service::DefaultConfig()); }

    // Runs Init and returns what it logged.
    std::string Init(db::Pool* pool = nullptr) {
        testing::internal::CaptureStdout();
        detector_.Init(service::Cfg().N2G_DATABASE, pool);
        return testing::internal::GetCapturedStdout();
    }

    // Passes the name on unchanged, so callers must give it in lower case: "aiden" is found where
    // "Aiden" gives 0, the result for an unknown name.
    char Gender(std::string_view lowerName) const {
        return static_cast<char>(detector_.Detect(lowerName));
    }

    testsupport::TempDir dir_;
    Clock::time_point now_ = Clock::now();
    // The lambda reads now_ at each call, so adding to now_ moves the detector's time. Members are
    // initialised in declaration order, hence now_ must stay above detector_.
    phone::SGenderDetector detector_{[this] { return now_; }};
};

TEST_F(NameFiles, FileFormatsAndColumns) {
    // The numbers in the last two parts of a file name are zero-based columns: with n1_g2 the
    // record "1,Oscar,m" gives the name from column 1 and the gender from column 2. The quoted
    // "Smith, Jr" stays one field despite its comma.
    dir_.Write("names_n0_g1.csv", "Aiden,male\nBROOKLYN,female\n\"Smith, Jr\",m\n");
    dir_.Write("ranked_n1_g2.txt", "1,Oscar,m\n2,Freya,f\n");
    dir_.Write("ru_n1_g0.CSV", "f,ДАРЬЯ\nm,Артём\n");
    // Entries have no columns of their own; the archive's n1_g0 applies to them, so "male,Mateo"
    // has its gender first.
    WriteZip(dir_.path() + "/intl_n1_g0.zip", {{"es.csv", "male,Mateo\nfemale,Valeria\n"},
                                               {"sub/more.TXT", "f,Zoe\n"},
                                               {"notes.md", "nothing"}});
    std::string log = Init();
    struct Case {
        std::string name;
        char want;
    };
    const Case cases[] = {
        {"aiden", 'M'}, {"brooklyn", 'F'}, {"smith, jr", 'M'}, {"oscar", 'M'},   {"freya", 'F'},
        {"дарья", 'F'}, {"артём", 'M'},    {"mateo", 'M'},     {"valeria", 'F'}, {"zoe", 'F'},
        {"Aiden", 0},   {"1", 0},          {"male", 0},        {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(Gender(c.name), c.want) << c.name;
    EXPECT_EQ(detector_.Size(), 10u);
    for (const char* line :
         {"Read csv:names_n0_g1.csv: 3", "Read csv:ranked_n1_g2.txt: 2", "Read csv:ru_n1_g0.CSV: 2",
          "Open zip:intl_n1_g0.zip", "Read zip:es.csv: 2", "Read zip:sub/more.TXT: 1",
          "Unknown EXT: .md", "Name database: 10"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(NameFiles, FilesWithoutUsableNamesAreLoggedAndSkipped) {
    // This valid file stays for every round: finding anna proves that the load ran, so a missing
    // bob is due to the rejected file and not to a skipped Init.
    dir_.Write("names_n0_g1.csv", "anna,f\n");
    struct Case {
        std::string file;
        std::string log;
    };
    const Case cases[] = {
        {"names.csv", "cannot gen indexes from names"},
        {"a_n0.csv", "cannot gen indexes from names"},
        {"a_n0_g1_x.csv", "cannot gen indexes from names"},
        {"a_n_g1.csv", "cannot gen indexes from names"},    // second part too short
        {"a_nx_g1.csv", "cannot gen indexes from names"},   // not a number
        {"a_n-1_g0.csv", "cannot gen indexes from names"},  // negative column
        {"names_n0_g1.json", "Unknown EXT: .json"},
        {"names_n0_g1", "Unknown EXT: "},
        {"broken_n0_g1.zip", "broken_n0_g1.zip"},  // not an archive: the open error is logged
    };
    for (const auto& c : cases) {
        dir_.Write(c.file, "bob,m\n");
        now_ += 11min;
        std::string log = Init();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.file << "\n" << log;
        EXPECT_EQ(Gender("bob"), 0) << c.file;
        EXPECT_EQ(Gender("anna"), 'F') << c.file;
        std::filesystem::remove(dir_.path() + "/" + c.file);
    }
    // The columns and extension in this name are valid, so only being a directory keeps it from
    // being read.
    std::filesystem::create_directory(dir_.path() + "/dir_n0_g1.csv");
    now_ += 11min;
    std::string log = Init();
    EXPECT_EQ(log.find("error"), std::string::npos) << log;  // directories are passed over
    EXPECT_EQ(detector_.Size(), 1u);
}

TEST_F(NameFiles, RecordsAndMalformedFiles) {
    // A header line is a record like any other.
    dir_.Write("a_n0_g1.csv", "name,gender\nanna,female\n");
    // A malformed record ends its file; earlier records stay, other files are still read.
    dir_.Write("b_n0_g1.csv", "bea,f\ncid,m,extra\ndan,m\n");
    dir_.Write("c_n0_g1.csv", "eve,f\nfay\"x,f\ngus,m\n");
    // Records without a gender are skipped; the rest of the file loads.
    dir_.Write("d_n0_g1.csv", "hal,\nida,f\n");
    // Column beyond the record: every record is skipped.
    dir_.Write("e_n0_g5.csv", "jon,m\n");
    // Later files overwrite earlier ones (listing in name order).
    dir_.Write("f_n0_g1.csv", "ANNA,m\n");
    std::string log = Init();
    struct Case {
        std::string name;
        char want;
    };
    // The 'G' from the header shows that the stored letter is the upper-cased start of the gender
    // text, not limited to M and F. ANNA in the last file replaces the F that anna got from the
    // first.
    const Case cases[] = {{"name", 'G'}, {"anna", 'M'}, {"bea", 'F'},  {"cid", 0},
                          {"dan", 0},    {"eve", 'F'},  {"fay\"x", 0}, {"gus", 0},
                          {"hal", 0},    {"ida", 'F'},  {"jon", 0}};
    for (const auto& c : cases) EXPECT_EQ(Gender(c.name), c.want) << c.name;
    // File b counts only bea, because cid has three fields where the record before it had two;
    // file e is logged even with no names.
    for (const char* line :
         {"Read csv:b_n0_g1.csv: 1", "Read csv:d_n0_g1.csv: 1", "Read csv:e_n0_g5.csv: 0"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(NameFiles, ReloadsOnlyAfterTenMinutes) {
    dir_.Write("a_n0_g1.csv", "anna,f\n");
    Init();
    EXPECT_EQ(Gender("anna"), 'F');
    dir_.Write("a_n0_g1.csv", "bob,m\n");

    now_ += 9min;
    EXPECT_EQ(Init(), "");  // nothing read, nothing logged
    now_ += 1min;           // exactly 10 minutes: still fresh
    Init();
    EXPECT_EQ(Gender("anna"), 'F');
    EXPECT_EQ(Gender("bob"), 0);

    // Ten minutes and one second after the first load. The skipped calls did not restart the
    // period; had they done so, this Init would be skipped too.
    now_ += 1s;
    std::string log = Init();
    EXPECT_NE(log.find("Name database: 1"), std::string::npos) << log;
    EXPECT_EQ(Gender("anna"), 0);  // the whole map is replaced
    EXPECT_EQ(Gender("bob"), 'M');
}

// An import's row workers look names up in a snapshot: it answers as the detector did when it
// was taken, before a load and after the load replaced the detector's dictionary.
TEST_F(NameFiles, SnapshotKeepsTheDictionaryOfItsMoment) {
    const phone::SGenderDetector::Snapshot unloaded = detector_.Current();
    dir_.Write("a_n0_g1.csv", "anna,f\nbob,m\n");
    Init();
    const phone::SGenderDetector::Snapshot first = detector_.Current();
    dir_.Write("a_n0_g1.csv", "bob,f\ncid,m\n");
    now_ += 11min;
    Init();
    const phone::SGenderDetector::Snapshot second = detector_.Current();
    struct Case {
        const char* name;
        char unloaded, first, second;
    };
    // The name bob is in both loads with different genders, so a snapshot that followed the
    // detector would answer F instead of M in the first column of loads.
    const Case cases[] = {
        {"anna", 0, 'F', 0}, {"bob", 0, 'M', 'F'}, {"cid", 0, 0, 'M'}, {"Bob", 0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(unloaded.Detect(c.name), c.unloaded) << c.name;
        EXPECT_EQ(first.Detect(c.name), c.first) << c.name;
        EXPECT_EQ(second.Detect(c.name), c.second) << c.name;
        EXPECT_EQ(Gender(c.name), c.second) << c.name;
    }
}

TEST_F(NameFiles, MissingDirectoryStillCountsAsALoad) {
    service::Config cfg = service::DefaultConfig();
    cfg.N2G_DATABASE = dir_.path() + "/absent";
    service::SetConfig(cfg);
    std::string log = Init();
    EXPECT_NE(log.find("Name database: 0"), std::string::npos) << log;
    EXPECT_EQ(Init(), "");  // loadedAt was set
}

TEST_F(NameFiles, IsFirstNameLowerCasesTheText) {
    dir_.Write("a_n0_g1.csv", "ANNA,f\nÉlodie,F\n");
    Init();
    // Unlike Detect, IsFirstName accepts any case, and the accented É shows that lower-casing is
    // not limited to ASCII.
    for (const char* name : {"anna", "Anna", "ANNA", "élodie", "ÉLODIE"}) {
        EXPECT_TRUE(detector_.IsFirstName(name)) << name;
    }
    for (const char* name : {"ann", "anna ", ""}) EXPECT_FALSE(detector_.IsFirstName(name)) << name;
}

TEST_F(NameFiles, LookupsDuringReloads) {
    dir_.Write("a_n0_g1.csv", "anna,f\nbob,m\n");
    Init();
    // The file never changes, so every reload gives the same two answers. A wrong one would mean
    // that a reader saw an empty or half-filled dictionary while Init was replacing it.
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                if (detector_.Detect("anna") != 'F' || detector_.Detect("bob") != 'M') ++wrong;
            }
        });
    }
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) {
        now_ += 11min;
        detector_.Init(dir_.path(), nullptr);
    }
    testing::internal::GetCapturedStdout();
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(IsGender, Words) {
    struct Case {
        std::string text;
        bool want;
    };
    // Dots are dropped at both ends only, so "..f.." is read as "f" but "fe.male" is refused.
    // Spaces are not trimmed, and the whole word must match.
    const Case cases[] = {{"M", true},        {"m.", true},      {"Female", true}, {"MALE", true},
                          {"f", true},        {"..f..", true},   {"w", false},     {"man", false},
                          {"", false},        {".", false},      {"m f", false},   {" m", false},
                          {"fe.male", false}, {"females", false}};
    for (const auto& c : cases) EXPECT_EQ(phone::IsGender(c.text), c.want) << c.text;
}

TEST(ColumnsFromFileName, Table) {
    struct Case {
        std::string name;
        bool ok;
        int nameColumn;
        int genderColumn;
    };
    // The name must split at underscores into exactly three parts, the first possibly empty. The
    // last two each lose one leading character, whatever it is, and the rest must be a
    // non-negative number that fits: "x_a12_b3.tar.gz" gives 12 and 3, with everything from the
    // first dot ignored.
    const Case cases[] = {{"names_n0_g1.csv", true, 0, 1}, {"x_a12_b3.tar.gz", true, 12, 3},
                          {"_n2_g0", true, 2, 0},          {"a_n+1_g0.csv", true, 1, 0},
                          {"names.csv", false, 0, 0},      {"a_n0_g.csv", false, 0, 0},
                          {"a_n-1_g0.csv", false, 0, 0},   {"a_n1x_g0.csv", false, 0, 0},
                          {"a_b_n0_g1.csv", false, 0, 0},  {"a_n99999999999_g0.csv", false, 0, 0}};
    for (const auto& c : cases) {
        // Starting at -1 shows that a column 0 was really written. After a failure the two values
        // are not checked.
        int n = -1, g = -1;
        EXPECT_EQ(phone::ColumnsFromFileName(c.name, n, g), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(n, c.nameColumn) << c.name;
            EXPECT_EQ(g, c.genderColumn) << c.name;
        }
    }
}

// The table first_names in a private schema: it wins over the name files.
TEST_F(NameFiles, DatabaseWinsOverFiles) {
    REQUIRE_TEST_DB();
    std::string schema = "phone_g_" + std::to_string(getpid());
    testsupport::MustExec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    testsupport::MustExec("CREATE SCHEMA " + schema);
    // The search path makes the unqualified first_names resolve to the private schema on the
    // pool's connections.
    db::Pool pool(testsupport::TestConninfo() + " options='-csearch_path=" + schema + "'", 2);
    // Three of the six rows count: Anna, ZOE and Ivy. A NULL name, a NULL gender and an empty
    // gender are skipped.
    for (const char* sql :
         {"CREATE TABLE first_names (first_name text, gender text)",
          "INSERT INTO first_names VALUES ('Anna', 'M'), ('ZOE', 'female'), (NULL, 'F'), "
          "('nul', NULL), ('blank', ''), ('Ivy', 'f')"}) {
        auto r = pool.Exec(sql);
        ASSERT_TRUE(r.ok()) << r.error().text();
    }
    dir_.Write("names_n0_g1.csv", "anna,female\nbob,male\nblank,m\n");
    std::string log = Init(&pool);
    EXPECT_EQ(Gender("anna"), 'M');
    EXPECT_EQ(Gender("zoe"), 'F');
    EXPECT_EQ(Gender("ivy"), 'F');
    EXPECT_EQ(Gender("bob"), 'M');
    EXPECT_EQ(Gender("blank"), 'M');  // the empty database gender leaves the file's value
    EXPECT_EQ(Gender("nul"), 0);
    EXPECT_NE(log.find("Read names from database: 3 rows"), std::string::npos) << log;

    // A failing query is silent: the names of the files remain.
    ASSERT_TRUE(pool.Exec("DROP TABLE first_names").ok());
    now_ += 11min;
    log = Init(&pool);
    EXPECT_EQ(log.find("Read names from database"), std::string::npos) << log;
    // Back to the file's F from the database's M, while zoe, known only to the table, disappears.
    EXPECT_EQ(Gender("anna"), 'F');
    EXPECT_EQ(Gender("zoe"), 0);
    testsupport::MustExec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
}

// The shipped name files and the seeded table.
TEST_F(NameFiles, SeededNamesAndFiles) {
    REQUIRE_TEST_DB();
    service::Config cfg = service::DefaultConfig();
    cfg.N2G_DATABASE = std::string(IMPORTER_SOURCE_DIR) + "/db/data/names";
    service::SetConfig(cfg);
    std::string log = Init(testsupport::TestPool());
    for (const char* name : {"aiden", "caleb", "oscar", "arlo", "mateo", "santiago", "james"}) {
        EXPECT_EQ(Gender(name), 'M') << name;
    }
    for (const char* name : {"brooklyn", "freya", "valeria"}) EXPECT_EQ(Gender(name), 'F') << name;
    // Only the start of the line is compared, so the number of seeded rows may change.
    EXPECT_NE(log.find("Read names from database: "), std::string::npos) << log;
    EXPECT_NE(log.find("Open zip:international_n0_g1.zip"), std::string::npos) << log;
}

}  // namespace

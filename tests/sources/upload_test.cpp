// The upload endpoint served in-process against the real test database, and the column guess.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "api/server.h"
#include "api/settings.h"
#include "api/upload_routes.h"
#include "phone/gender.h"
#include "service/config.h"
#include "service/database.h"
#include "sources/column_recognition.h"
#include "support/local_server.h"
#include "support/service_process.h"
#include "support/test_db.h"
#include "temp_dir.h"

namespace sources {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::MustExec;
using testsupport::TestPool;

// ---------------------------------------------------------------------------------------------
// Column guess

TEST(GuessMapping, RolesAndConflicts) {
    // The sets hold lower-case entries, yet cells such as "US" and "New York" must match, so case
    // is folded before the lookup.
    const phone::NameSet countries = {"us", "united states", "ca"};
    const phone::NameSet regions = {"ny", "new york", "nj"};
    const std::set<std::string> names = {"james", "mary", "male", "female"};
    // The struct keeps pointers to the two sets, and the lambda refers to names, so all three must
    // outlive the calls to GuessMapping.
    SColumnGuessSets sets{
        .countries = &countries, .regions = &regions, .is_first_name = [&](std::string_view s) {
            return names.count(phone::ToLowerUtf8(s)) > 0;
        }};
    // Each case is a whole table of rows, and a role missing from want must be missing from the
    // result too. In the case with more hits, column 0 has three phone numbers against four names,
    // so first_name takes it. The phone role also has one hit in column 1, but it does not fall
    // back to that column.
    struct Case {
        const char* what;
        std::vector<Row> rows;
        Mapping want;
    } cases[] = {
        {"every role in its own column",
         {{"+1 (201) 555-0123", "James", "NY", "US", "f"},
          {"12015550124", "mary", "New York", "United States", "M."},
          {"phone", "name", "state", "country", "gender"}},
         {{"phone_number", 0}, {"first_name", 1}, {"state", 2}, {"country", 3}, {"gender", 4}}},
        {"a cell that is a name and a gender word counts as a name only",
         {{"Male"}, {"Female"}, {"male"}},
         {{"first_name", 0}}},
        {"more hits take the column; the loser gets no other one",
         {{"12015550123", "12015550999"},
          {"12015550124", "x"},
          {"12015550125", "x"},
          {"James", "x"},
          {"Mary", "x"},
          {"James", "x"},
          {"Mary", "x"}},
         {{"first_name", 0}}},
        {"on equal hits the role tested first keeps the column",
         {{"12015550123"}, {"12015550124"}, {"James"}, {"Mary"}},
         {{"phone_number", 0}}},
        {"carriage returns are trimmed and empty cells skipped",
         {{"\r", "NY\r", "\r\rCA"}, {"", "nj", ""}},
         {{"state", 1}, {"country", 2}}},
        {"nothing recognised", {{"x", "y"}, {}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(GuessMapping(c.rows, sets), c.want) << c.what;
}

// ---------------------------------------------------------------------------------------------
// The endpoint

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and the test body does not run, but TearDown still does; it
        // then resets an optional that was never filled. The check also comes before TestPool() is
        // dereferenced below.
        if (TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
        service::Config cfg = service::DefaultConfig();
        cfg.IMPORT_UPLOAD_DIR = uploads_.path();
        cfg.N2G_DATABASE = names_.path();  // no name files: first names come from the table
        service::SetConfig(cfg);
        service::InstallDB(
            std::make_unique<service::PG>(testsupport::TestConninfo(), "test database"));
        // The name sets are loaded once per test and handed to the routes through a shared pointer
        // to const, so requests share one read-only copy.
        auto sets = std::make_shared<const api::UploadSets>(api::LoadUploadSets(*TestPool()));
        const api::Settings settings = api::SettingsOf(cfg);
        // The lambda refers to locals of SetUp such as settings and sets, so it must have run
        // before SetUp returns. The routes get the same upload folder that UploadedFiles lists.
        served_.emplace([&](api::http::ServiceServer& s) {
            api::http::Configure(s, settings.server);
            api::RegisterUploadRoutes(
                s,
                {.upload_dir = uploads_.path(), .line_cap = settings.line_cap, .pool = TestPool()},
                sets, names_.path());
        });
        port_ = served_->port();
        // A fatal failure in SetUp keeps the test body from running, so no test posts to port 0.
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // The server goes first, while the test's config is still set. The config is shared by the
        // whole process, so the defaults are put back for whatever runs next.
        served_.reset();
        service::SetConfig(service::DefaultConfig());
    }

    // Posts a multipart form; `file` (name, content) is sent as the part "file".
    std::pair<int, Json> PostForm(const std::vector<std::pair<std::string, std::string>>& fields,
                                  std::optional<std::pair<std::string, std::string>> file = {}) {
        httplib::MultipartFormDataItems items;
        // The two empty strings are the file name and the content type, which makes this a plain
        // form field. In the file part below, the content comes before the name, the reverse of
        // their order in the pair.
        for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
        if (file) items.push_back({"file", file->second, file->first, "application/octet-stream"});
        httplib::Client cli("127.0.0.1", port_);
        auto res = cli.Post("/upload", items);
        // Without a response the status is 0, which no HTTP answer has, so a check for 200 or 400
        // fails on it.
        if (!res) return {0, Json()};
        // The last argument turns off exceptions: a body that is not JSON becomes a discarded
        // value, and the test can still report the status.
        return {res->status, Json::parse(res->body, nullptr, false)};
    }

    // Directory entries come in no fixed order, so a test that expects several files must not rely
    // on their positions.
    std::vector<std::string> UploadedFiles() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(uploads_.path()))
            out.push_back(e.path().filename().string());
        return out;
    }

    // Counts the pieces between newlines, so a closing newline adds one: "a\nb" and "a\n" both
    // give 2. A result of 30 therefore means 29 newlines.
    static int LineCount(const std::string& text) {
        if (text.empty()) return 0;
        return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    }

    // Files a test builds for itself go to work_, so they do not show up among the uploads. The
    // folders are declared before served_ and are thus destroyed after it.
    sourcestest::TempDir uploads_;
    sourcestest::TempDir names_;
    sourcestest::TempDir work_;
    // Optional because the server can be built only after the config is set, and it stays empty
    // when the test is skipped.
    std::optional<testsupport::LocalServer<api::http::ServiceServer>> served_;
    int port_ = 0;
};

TEST_F(UploadTest, CsvFileIsStoredAndGuessed) {
    auto [status, body] = PostForm(
        {{"source_type", "source-file"}},
        std::pair<std::string, std::string>{
            "people.csv", "phone;name\n12015550123;James\n12015550124;Mary\n12015550125;Linda\n"});
    // An assertion rather than an expectation, because the checks below look up keys that an error
    // answer need not have. The body is printed on failure to show the reason.
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["delimiter"], ";");
    EXPECT_EQ(body["file_type"], "csv");
    EXPECT_THAT(body["file_id"].get<std::string>(), StartsWith("upload_"));
    EXPECT_EQ(body["original_file_name"], "people.csv");
    // The header row does not disturb the guess: "phone" is no number, and three data rows support
    // each role. The parentheses around the Json value keep the commas inside its braces from
    // splitting the macro's arguments.
    EXPECT_EQ(body["mapping"], (Json{{"phone_number", 0}, {"first_name", 1}}));
    EXPECT_EQ(body["data_lines"],
              "phone;name\n12015550123;James\n12015550124;Mary\n12015550125;Linda\n");
    // Indexing a mutable Json object with a key it lacks adds a null, so this holds both for a
    // null value and for a key left out.
    EXPECT_TRUE(body["data_rowset"].is_null());
    EXPECT_TRUE(body["data_sheets"].is_null());
    EXPECT_TRUE(body["sheets"].is_null());
    EXPECT_EQ(body["data_count"], 0);
    // The file stays for the import that names it.
    EXPECT_THAT(UploadedFiles(), ::testing::ElementsAre(body["file_id"].get<std::string>()));
}

TEST_F(UploadTest, LongCsvShowsThirtyLinesAndGuessesFromFirstThreeHundred) {
    // In the first 300 lines every third holds a number in column 0 (100 hits); the 200 lines
    // after them hold numbers in column 1, which would win if they were looked at.
    std::string csv;
    // Hits fall on i = 0, 3, up to 297. The other rows hold x and y, which match no role, so the
    // expected mapping has a single entry.
    for (int i = 0; i < 300; ++i)
        csv += i % 3 == 0 ? fmt::format("{},x\n", 12015550000 + i) : "x,y\n";
    for (int i = 0; i < 200; ++i) csv += fmt::format("x,{}\n", 12015560000 + i);
    auto [status, body] = PostForm({{"source_type", "source-file"}},
                                   std::pair<std::string, std::string>{"big.txt", csv});
    ASSERT_EQ(status, 200) << body.dump();
    const std::string lines = body["data_lines"];
    EXPECT_EQ(LineCount(lines), 30);
    // The first line is 14 characters long: 11 digits, the comma, the x and the newline.
    EXPECT_EQ(lines.substr(0, 14), "12015550000,x\n");
    EXPECT_EQ(body["delimiter"], ",");
    EXPECT_EQ(body["mapping"], (Json{{"phone_number", 0}}));
}

TEST_F(UploadTest, WorkbookAnswersSheets) {
    const std::string path = work_.file("book.xlsx");
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* first = workbook_add_worksheet(wb, "Contacts");
    lxw_worksheet* second = workbook_add_worksheet(wb, "Extra");
    // Forty rows are more than the preview of 30, so the cut can be seen. Even rows get Mary,
    // which is why row 0 is expected to pair 12015550100 with that name.
    for (int r = 0; r < 40; ++r) {
        worksheet_write_string(first, r, 0, std::to_string(12015550100 + r).c_str(), nullptr);
        worksheet_write_string(first, r, 1, r % 2 ? "James" : "Mary", nullptr);
    }
    worksheet_write_string(second, 0, 0, "US", nullptr);
    worksheet_write_number(second, 1, 0, 42, nullptr);
    // Closing is what writes the file, and it also frees the workbook and its sheets. The file can
    // be read only after this, and wb, first and second must not be used again.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();

    auto [status, body] = PostForm({{"source_type", "source-file"}},
                                   std::pair<std::string, std::string>{"list.xlsx", content.str()});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["file_type"], "excel");
    EXPECT_EQ(body["delimiter"], "");
    EXPECT_EQ(body["data_lines"], "");
    EXPECT_THAT(body["file_id"].get<std::string>(), ::testing::EndsWith(".xlsx"));
    // Two plain strings in braces make a JSON array, whereas the pairs in the mapping below make
    // an object.
    EXPECT_EQ(body["sheets"], (Json{"Contacts", "Extra"}));
    ASSERT_TRUE(body["data_sheets"].is_object());
    // The rows are keyed by the sheet's position written as a string, not by its name. The second
    // sheet is shorter than the limit and comes back whole, with 2 rows.
    EXPECT_EQ(body["data_sheets"]["0"].size(), 30u);
    EXPECT_EQ(body["data_sheets"]["0"][0], (Json{"12015550100", "Mary"}));
    EXPECT_EQ(body["data_sheets"]["1"].size(), 2u);
    // The lone "US" on the second sheet does not put a country into the mapping.
    EXPECT_EQ(body["mapping"], (Json{{"phone_number", 0}, {"first_name", 1}}));
}

TEST_F(UploadTest, PastedTextLeavesNoFile) {
    auto [status, body] = PostForm(
        {{"source_type", "source-text"}, {"text", "12015550123\tJames\n12015550124\tMary"}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["file_id"], "");
    EXPECT_EQ(body["file_type"], "csv");
    EXPECT_EQ(body["delimiter"], "\t");
    EXPECT_EQ(body["mapping"], (Json{{"phone_number", 0}, {"first_name", 1}}));
    // The request has been answered by now, so a file staged for the pasted text must already be
    // gone.
    EXPECT_TRUE(UploadedFiles().empty());
}

TEST_F(UploadTest, EmptyTextFile) {
    auto [status, body] = PostForm({{"source_type", "source-file"}},
                                   std::pair<std::string, std::string>{"empty.txt", ""});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["data_lines"], "");
    // An empty file is no error. Its mapping is an empty object, which differs from the null that
    // a default Json() would be.
    EXPECT_EQ(body["mapping"], Json::object());
    EXPECT_EQ(body["delimiter"], "");
    EXPECT_EQ(body["file_type"], "csv");
}

TEST_F(UploadTest, PhoneBookSourceAnswersRowsAndCount) {
    const int64_t book = 7710;
    // Leftovers of an earlier run are removed first, so that the fixed book id can be used again
    // and the count below is exactly 35.
    MustExec("drop table if exists tessal.contact_7710000");
    MustExec("delete from tessal.phone_book where phone_book_id = $1", {db::P(book)});
    MustExec(
        "insert into tessal.phone_book (phone_book_id, customer_id, country_id, phone_book_name, "
        "contact_id_seq) values ($1, 1, 1, 'Upload book', 35)",
        {db::P(book)});
    // The range starts at 7710000 times a million, which matches the table's name, and spans a
    // million ids. It is set up before the insert because the new contacts, 7710000000000 to
    // 7710000000034, fall inside it.
    MustExec(
        "select tessal.ensure_range_partition('tessal.contact', 'tessal', 'contact_7710000', "
        "7710000000000, 7710001000000)");
    // generate_series includes both ends, so 0 to 34 makes 35 contacts, five more than the preview
    // shows.
    MustExec(
        "insert into tessal.contact (contact_id, phone_book_id, phone_number, first_name) "
        "select 7710000000000 + g, 7710, (12015552000 + g)::text, 'James' "
        "from generate_series(0, 34) g");

    auto [status, body] =
        PostForm({{"source_type", "source-phone-book"}, {"phone_book_id", "7710"}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["data_rowset"].size(), 30u);
    EXPECT_EQ(body["data_rowset"][0].size(), 10u);
    // The count covers the whole selection, while the rows above stop at 30.
    EXPECT_EQ(body["data_count"], 35);
    // No columns are guessed for a phone book, although its contacts hold numbers and first names
    // that would be recognised in a file.
    EXPECT_EQ(body["mapping"], Json::object());
    EXPECT_EQ(body["file_type"], "csv");
    EXPECT_EQ(body["file_id"], "");
    EXPECT_EQ(body["original_file_name"], "phone book #7710");
    EXPECT_EQ(body["delimiter"], "");

    // std::tie assigns to the status and body already declared above. The filter keeps numbers
    // that end in 0: among 12015552000 to 12015552034 these are the ones ending in 2000, 2010,
    // 2020 and 2030, hence 4 rows and a count of 4.
    std::tie(status, body) =
        PostForm({{"source_type", "source-phone-book"},
                  {"phone_book_id", "7710"},
                  {"phone_book_filter", R"({"phone_number": {"$like": "%0"}})"},
                  {"random", "2"}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["data_rowset"].size(), 4u);  // the preview's own limit, not the sample size
    EXPECT_EQ(body["data_count"], 4);
}

TEST_F(UploadTest, SelectionFailuresAnswerTheirStatus) {
    // Text alone does not choose a source: without source_type the request is refused, and the
    // error names the missing setting.
    auto [status, body] = PostForm({{"text", "x"}});
    EXPECT_EQ(status, 400);
    EXPECT_THAT(body["error"].get<std::string>(), HasSubstr("SourceType"));

    // The id has the form of a real upload id, but this test's upload folder is new and nothing
    // was stored in it. The failed lookup is answered with 400, not 404 or 500.
    std::tie(status, body) =
        PostForm({{"source_type", "source-file"},
                  {"file_id", "upload_00000000-0000-4000-8000-000000000000.csv"}});
    EXPECT_EQ(status, 400);
    EXPECT_THAT(body["error"].get<std::string>(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace sources

// The stop-list import end to end: the service process, its HTTP API and the real database.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "import_test_util.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using importtest::NewCustomer;
using importtest::Record;
using importtest::StopList;
using importtest::TableExists;
using importtest::WaitFinished;
using testsupport::MustExec;
using testsupport::ServiceProcess;
using Json = nlohmann::json;

constexpr const char* kMapping = R"({"phone_number":0})";

// Reports a failed request and returns 0, since gtest's ASSERT macros cannot be used in a function
// that returns a value. Callers that must not go on check that the id is above 0.
int64_t ImportId(const httplib::Result& r) {
    if (!r || r->status != 200) {
        // A result without a response, such as a refused connection, is shown as status -1.
        ADD_FAILURE() << "import request failed: " << (r ? r->status : -1) << " "
                      << (r ? r->body : "");
        return 0;
    }
    return Json::parse(r->body).at("import_id").get<int64_t>();
}

// A set, because the error file may list its rows in any order. It also merges equal lines and
// loses the position of the header, which is why the caller checks the first line separately.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.insert(line);
    return out;
}

std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
}

// Each test runs its own service process with its own client. Both pointers are empty until Start
// has run, so a test calls Start before it sends anything.
class StopListHttp : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so no service is started without a
    // database.
    void SetUp() override {
        if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
    }
    // Kept out of SetUp so that a test can pass its own settings, as the cancel test does with
    // IMPORT_JOBS.
    void Start(std::map<std::string, std::string> cfg = {}) {
        svc_ = std::make_unique<ServiceProcess>(std::move(cfg));
        ASSERT_TRUE(svc_->Started()) << svc_->Output();
        client_ = svc_->Client();
    }
    httplib::Result Import(const httplib::Params& params) {
        return client_->Post("/stop_list/import", params);
    }
    // Params is a multimap: inserting a key that is already here adds a second value and does not
    // replace the first. Extra parameters therefore use other keys, such as skip or phone_cut.
    httplib::Params TextImport(const importtest::Customer& c, const std::string& text) {
        return {{"source_type", "source-text"},
                {"text", text},
                {"user_id", std::to_string(c.webUserId)},
                {"country_id", "1"},
                {"mapping", kMapping}};
    }

    std::unique_ptr<ServiceProcess> svc_;
    // Declared after svc_ and so destroyed before it: the client goes while the process object
    // still exists.
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(StopListHttp, ImportsTextRowByRow) {
    Start();
    // One import and all it must leave behind. Every row ends in exactly one counter, so total
    // equals skipped + inserted + errors + duplicated; in the first case 13 = 3 + 2 + 6 + 2.
    struct Case {
        std::string name;
        std::vector<std::string> rows;
        httplib::Params extra;
        std::vector<std::string> alreadyListed;  // on the customer's list before, country CA
        int status;
        std::optional<std::string> error;
        int64_t total, skipped, inserted, errors, duplicated;
        // The header plus a line for each rejected row and each repeat within the text. A number
        // that was already on the list counts as duplicated but gets no line, like row 13 of the
        // first case. Line numbers count skipped and blank rows too.
        std::set<std::string> errorLines;
        // The customer's whole list afterwards, including the numbers that were on it before the
        // import.
        std::vector<std::string> listAfter;
    } cases[] = {
        {"skip, blank rows, repeats, other countries, bad cells, numbers already listed",
         {
             "phone,name",             // 1 skipped by skip=1
             "+1 (201) 555-0100,Ann",  // 2
             "",                       // 3 blank
             ",,",                     // 4 blank cells
             "12015550100,again",      // 5 repeat
             "1-201-555-0101",         // 6
             "79161234567",            // 7 Russia
             "14165550123",            // 8 Canada (area 416)
             "n/a",                    // 9 no digits
             "\xff\xfe"
             "2015550102",  // 10 not UTF-8
             std::string("1201555\0"
                         "0103",
                         11),  // 11 NUL byte
             "012015550104",   // 12 a leading zero makes it foreign
             "12015550199",    // 13 already on the list
         },
         {{"skip", "1"}, {"comment", "imported by test"}},
         {"12015550199"},
         2,
         std::nullopt,
         13,
         3,
         2,
         6,
         2,
         {"Line #,Phone number,Error", "5,12015550100,duplicated phone number",
          "7,79161234567,country not: United States", "8,14165550123,country not: United States",
          "9,,phone number is required", "10,,unable to decode line as UTF-8",
          "11,,line holds a NUL character", "12,012015550104,country not: United States"},
         {"12015550100", "12015550101", "12015550199"}},
        {"phone cut and add",
         {"+2015550110", "92015550111", "2015550112"},
         {{"phone_cut", "1"}, {"phone_add", "1"}},
         {},
         2,
         std::nullopt,
         3,
         0,
         2,
         1,
         0,
         {"Line #,Phone number,Error", "3,1015550112,country not: United States"},
         {"12015550110", "12015550111"}},
        {"phone add alone",
         {"2015550120", "(201) 555 0121"},
         {{"phone_add", "1"}},
         {},
         2,
         std::nullopt,
         2,
         0,
         2,
         0,
         0,
         {"Line #,Phone number,Error"},
         {"12015550120", "12015550121"}},
        {"every row rejected",
         {"abc", "79161234567", ""},
         {},
         {},
         3,
         "there are no valid rows in the import data",
         3,
         1,
         0,
         2,
         0,
         {"Line #,Phone number,Error", "1,,phone number is required",
          "2,79161234567,country not: United States"},
         {}},
        {"every valid row already listed",
         {"12015550130", "12015550130"},
         {},
         {"12015550130"},
         2,
         std::nullopt,
         2,
         0,
         0,
         0,
         2,
         {"Line #,Phone number,Error", "2,12015550130,duplicated phone number"},
         {"12015550130"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new customer for each case keeps one case's list from turning another's numbers into
        // duplicates.
        auto customer = NewCustomer();
        for (const auto& n : c.alreadyListed) {
            // The row is listed under country 2 while the import runs for country 1, and its
            // number must still count as duplicated: the match does not depend on the country. The
            // id is a million above the highest in the table, with coalesce for an empty one.
            MustExec(
                "insert into stop_list (stop_log_id, customer_id, country_id, phone_number) "
                "values ((select coalesce(max(stop_log_id), 0) + 1000000 from stop_list), $1, 2, "
                "$2)",
                {db::P(customer.customerId), db::P(n)});
        }
        std::string text;
        for (const auto& r : c.rows) text += r + "\n";
        auto params = TextImport(customer, text);
        // phone_cut works on the cell as written, before other characters are stripped.
        // "+2015550110" loses its "+" and gets a 1 in front, giving 12015550110. "2015550112"
        // loses its first 2 and becomes 1015550112, which is no United States number.
        for (const auto& kv : c.extra) params.insert(kv);
        int64_t id = ImportId(Import(params));
        ASSERT_GT(id, 0);
        Record rec = WaitFinished(id);
        // 2 is an import that ended well, 3 one that failed. A text whose valid rows are all
        // listed already still ends with 2; only a text without a valid row fails.
        EXPECT_EQ(rec.status, c.status);
        EXPECT_EQ(rec.error, c.error);
        EXPECT_EQ(rec.total, c.total);
        EXPECT_EQ(rec.skipped, c.skipped);
        EXPECT_EQ(rec.inserted, c.inserted);
        EXPECT_EQ(rec.errors, c.errors);
        EXPECT_EQ(rec.duplicated, c.duplicated);
        EXPECT_EQ(StopList(customer.customerId), c.listAfter);
        // The staging table must be gone after a failed import as well as after a good one.
        EXPECT_FALSE(TableExists("tmp_stop_list_" + std::to_string(id)));

        // The error file, downloaded: its header and one line per rejected row, in any order.
        auto file = client_->Get("/import/" + std::to_string(id) + "/errors");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200);
        EXPECT_EQ(file->body.substr(0, file->body.find('\n')), "Line #,Phone number,Error");
        EXPECT_EQ(Lines(file->body), c.errorLines);
        // The record keeps ten errors at most, and the header line is not one of them. The first
        // case has eight lines and so seven errors; no case here reaches the limit.
        EXPECT_EQ(rec.lastErrors.size(), std::min<size_t>(10, c.errorLines.size() - 1));
    }
    // The pasted texts' files are gone once their imports have run.
    EXPECT_TRUE(Files(svc_->UploadDir()).empty());
}

TEST_F(StopListHttp, AddedNumbersAreLoggedWithTheImportingUser) {
    Start();
    auto customer = NewCustomer();
    auto params = TextImport(customer, "12015550140\n12015550141\n");
    params.emplace("comment", "spring clean-up");
    Record rec = WaitFinished(ImportId(Import(params)));
    ASSERT_EQ(rec.status, 2);
    // The left join keeps a log row that has no stop_list row, so a missing partner shows up as
    // false in column 5 and not as a missing row.
    auto log = MustExec(
        "select l.phone_number, l.country_id, l.reply_action, l.user_id, l.user_comments, "
        "s.stop_log_id is not null, s.user_comments from stop_log l left join stop_list s using "
        "(stop_log_id) where l.customer_id = $1 order by l.phone_number",
        {db::P(customer.customerId)});
    ASSERT_EQ(log.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(log.Text(i, 0), i == 0 ? "12015550140" : "12015550141");
        EXPECT_EQ(log.Int(i, 1), 1);
        EXPECT_EQ(log.Int(i, 2), 2);
        // The log names the web user who sent the request, taken from user_id.
        EXPECT_EQ(log.Int(i, 3), customer.webUserId);
        EXPECT_EQ(log.Text(i, 4), "spring clean-up");
        EXPECT_TRUE(log.Bool(i, 5));  // the stop_list row shares the log row's id
        EXPECT_EQ(log.Text(i, 6), "spring clean-up");
    }
}

// Each request in the table must be refused before an import record exists. The request without a
// mapping, at the end, gets further: it creates a record and then closes it as failed.
TEST_F(StopListHttp, RequestErrors) {
    Start();
    auto customer = NewCustomer();
    const std::string user = std::to_string(customer.webUserId);
    int n = 0;
    struct Case {
        std::string name;
        httplib::Params params;
        int status;
        std::string error;  // the whole error text, or a part of it after "~"
        // False throughout the table; a case that is refused only after its record was made would
        // set it to true.
        bool recordCreated;
    } cases[] = {
        {"no user_id",
         {{"source_type", "source-text"}, {"text", "12015550150"}, {"country_id", "1"}},
         400,
         "Key: 'SRouteImport.UserId' Error:Field validation for 'UserId' failed on the 'required' "
         "tag",
         false},
        {"user_id 0",
         {{"source_type", "source-text"},
          {"text", "12015550150"},
          {"country_id", "1"},
          {"user_id", "0"}},
         400,
         "Key: 'SRouteImport.UserId' Error:Field validation for 'UserId' failed on the 'required' "
         "tag",
         false},
        {"file_id with a slash",
         {{"source_type", "source-file"},
          {"file_id", "../ds.yaml"},
          {"user_id", user},
          {"country_id", "1"}},
         400,
         "Key: 'SRouteSourceFile.FileId' Error:Field validation for 'FileId' failed on the "
         "'isFileId' tag",
         false},
        {"file_id of dots",
         {{"source_type", "source-file"},
          {"file_id", ".."},
          {"user_id", user},
          {"country_id", "1"}},
         400,
         "Key: 'SRouteSourceFile.FileId' Error:Field validation for 'FileId' failed on the "
         "'isFileId' tag",
         false},
        {"neither file nor file_id",
         {{"source_type", "source-file"}, {"user_id", user}, {"country_id", "1"}},
         400,
         "Key: 'SRouteSourceFile.File' Error:Field validation for 'File' failed on the "
         "'required_without' tag\n"
         "Key: 'SRouteSourceFile.FileId' Error:Field validation for 'FileId' failed on the "
         "'required_without' tag",
         false},
        {"file_id whose file is gone",
         {{"source_type", "source-file"},
          {"file_id", "upload_00000000-0000-4000-8000-000000000001.csv"},
          {"user_id", user},
          {"country_id", "1"}},
         400,
         "~/upload_00000000-0000-4000-8000-000000000001.csv: no such file or directory",
         false},
        {"no source_type",
         {{"text", "12015550150"}, {"user_id", user}, {"country_id", "1"}},
         400,
         "Key: 'SRouteSourceType.SourceType' Error:Field validation for 'SourceType' failed on the "
         "'required' tag",
         false},
        {"unknown source_type",
         {{"source_type", "source-paper"}, {"user_id", user}, {"country_id", "1"}},
         400,
         "Key: 'SRouteSourceType.SourceType' Error:Field validation for 'SourceType' failed on the "
         "'oneof' tag",
         false},
        {"no country_id",
         {{"source_type", "source-text"}, {"text", "12015550150"}, {"user_id", user}},
         400,
         "Key: 'SRouteStopList.CountryId' Error:Field validation for 'CountryId' failed on the "
         "'required' tag",
         false},
        {"negative phone_cut",
         {{"source_type", "source-text"},
          {"text", "12015550150"},
          {"user_id", user},
          {"country_id", "1"},
          {"phone_cut", "-1"}},
         400,
         "Key: 'SRoutePhoneNumber.PhoneCut' Error:Field validation for 'PhoneCut' failed on the "
         "'min' tag",
         false},
        {"phone_cut not a number",
         {{"source_type", "source-text"},
          {"text", "12015550150"},
          {"user_id", user},
          {"country_id", "1"},
          {"phone_cut", "x"}},
         400,
         "strconv.ParseInt: parsing \"x\": invalid syntax",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker in the mapping tells whether this request created a record.
        const std::string marker =
            "marker_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        // The marker becomes a key of the mapping, next to phone_number. The process id and the
        // counter make it differ between cases and between test processes running at the same
        // time.
        c.params.emplace("mapping", R"({"phone_number":0,")" + marker + R"(":1})");
        auto r = Import(c.params);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // An answer without an error field gives an empty string here, so the comparison below
        // fails with a readable message and no exception is thrown.
        std::string got = Json::parse(r->body).value("error", "");
        // The "~" form is for messages that contain the upload folder's path, which the table
        // cannot know; only the end of the path and the system's error text are compared.
        if (c.error.rfind("~", 0) == 0)
            EXPECT_NE(got.find(c.error.substr(1)), std::string::npos) << got;
        else
            EXPECT_EQ(got, c.error);
        // PostgreSQL's ? operator asks whether the jsonb value has this text as a top-level key,
        // so only a record made from this very request is counted.
        auto count = MustExec("select count(*) from import_service where import_mapping ? $1",
                              {db::P(marker)});
        EXPECT_EQ(count.Int(0, 0) > 0, c.recordCreated);
    }

    // No mapping anywhere: 500, and the record that was created is closed at once.
    auto r = Import({{"source_type", "source-text"},
                     {"text", "12015550150"},
                     {"user_id", user},
                     {"country_id", "1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"error":"Mapping should not be null"})");
    // Without a mapping there is no marker to search for, so the record is found by its user. The
    // customer is new and the requests above created no records, so exactly one row is expected.
    auto rec = MustExec(
        "select import_status, import_error, import_type from import_service where import_user_id "
        "= $1",
        {db::P(customer.webUserId)});
    ASSERT_EQ(rec.size(), 1);
    EXPECT_EQ(rec.Int(0, 0), 3);
    EXPECT_EQ(rec.Text(0, 1), "Mapping should not be null");
    EXPECT_EQ(rec.Int(0, 2), 2);

    // Failed requests leave no pasted text behind.
    EXPECT_TRUE(Files(svc_->UploadDir()).empty());
    EXPECT_TRUE(StopList(customer.customerId).empty());
}

TEST_F(StopListHttp, FilesAreChosenByExtensionAndServeOneImport) {
    Start();
    auto customer = NewCustomer();
    const std::string user = std::to_string(customer.webUserId);

    // A file part: stored under a new id with its extension, read as text, deleted after use.
    httplib::MultipartFormDataItems items = {
        {"source_type", "source-file", "", ""},
        {"file", "12015550160;x\n12015550161;y\n", "numbers.txt", "text/plain"},
        {"delimiter", ";"},
        {"user_id", user, "", ""},
        {"country_id", "1", "", ""},
        {"mapping", kMapping, "", ""},
    };
    // The import has to finish before the folder is checked, because the stored file is needed
    // until the job has read it.
    Record rec = WaitFinished(ImportId(client_->Post("/stop_list/import", items)));
    EXPECT_EQ(rec.status, 2);
    EXPECT_EQ(rec.inserted, 2);
    EXPECT_TRUE(Files(svc_->UploadDir()).empty());

    // A stored file named by file_id serves one import; the second finds it gone.
    const std::string given = "upload_00000000-0000-4000-8000-000000000002.csv";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before the request names it.
    std::ofstream(svc_->UploadDir() + "/" + given) << "12015550162\n";
    httplib::Params byId = {{"source_type", "source-file"},
                            {"file_id", given},
                            {"user_id", user},
                            {"country_id", "1"},
                            {"mapping", kMapping}};
    // Waiting for the end of the first import makes the second request certain to find the file
    // used up and not still in use.
    rec = WaitFinished(ImportId(Import(byId)));
    EXPECT_EQ(rec.status, 2);
    auto again = Import(byId);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    EXPECT_NE(again->body.find(given + ": no such file or directory"), std::string::npos)
        << again->body;

    // Workbook extensions go to the workbook readers, whatever their case; these bytes are no
    // workbook, so the answer is the reader's 500 rather than rows read as text.
    for (const std::string name : {"List.XLS", "list.xlsx"}) {
        SCOPED_TRACE(name);
        httplib::MultipartFormDataItems wb = {
            {"source_type", "source-file", "", ""},
            {"file", "12015550163\n", name, "application/octet-stream"},
            {"user_id", user, "", ""},
            {"country_id", "1", "", ""},
            {"mapping", kMapping, "", ""},
        };
        auto r = client_->Post("/stop_list/import", wb);
        ASSERT_TRUE(r);
        // The workbook is opened while the request is handled, so a broken one is answered
        // directly and there is no import id to wait for.
        EXPECT_EQ(r->status, 500) << r->body;
    }
    EXPECT_TRUE(Files(svc_->UploadDir()).empty());
    // The workbooks' number, 12015550163, must not be on the list; only the text file and the
    // stored file added theirs.
    EXPECT_EQ(StopList(customer.customerId),
              (std::vector<std::string>{"12015550160", "12015550161", "12015550162"}));
}

// A phone book of the test database with the given numbers. Its rows are read through a
// cursor, so a test that holds a lock on the contact table makes the job's reading wait (an
// upload file cannot do that: only regular files are read).
int64_t PhoneBookWith(int64_t book, const std::vector<std::string>& numbers) {
    const std::string part = "contact_" + std::to_string(book) + "000";
    // The book ids are fixed, so remains of an earlier run are removed first. Dropping the
    // partition takes its contacts with it.
    MustExec("drop table if exists tessal." + part);
    MustExec("delete from tessal.phone_book where phone_book_id = $1", {db::P(book)});
    MustExec(
        "insert into tessal.phone_book (phone_book_id, customer_id, country_id, phone_book_name) "
        "values ($1, 1, 1, 'locked book')",
        {db::P(book)});
    // Contact ids are grouped by book: book 8813 starts at 8813000000000, and its partition is
    // made for a million ids from there.
    const int64_t lo = book * 1000000000;
    MustExec("select tessal.ensure_range_partition('tessal.contact', 'tessal', $1, $2, $3)",
             {db::P(part), db::P(lo), db::P(lo + 1000000)});
    // The ids run from lo upwards in the order of the numbers and must stay below lo + 1000000 to
    // fit the partition made above.
    for (size_t i = 0; i < numbers.size(); ++i)
        MustExec(
            "insert into tessal.contact (contact_id, phone_book_id, phone_number) values ($1, "
            "$2, $3)",
            {db::P(lo + static_cast<int64_t>(i)), db::P(book), db::P(numbers[i])});
    return book;
}

// Holds an exclusive lock on the contact table until Release (or destruction).
class ContactsLock {
public:
    // PostgreSQL holds a table lock until its transaction ends, hence the BEGIN without a COMMIT.
    // ACCESS EXCLUSIVE is the one mode that also blocks a plain SELECT; a weaker one would let the
    // job read on.
    ContactsLock() {
        auto lease = testsupport::TestPool()->Acquire();
        EXPECT_TRUE(lease.ok());
        // Without a connection the lease stays empty, and Release then has nothing to undo.
        if (!lease.ok()) return;
        lease_ = std::move(lease).value();
        EXPECT_TRUE(lease_->Exec("BEGIN").ok());
        EXPECT_TRUE(lease_->Exec("LOCK TABLE tessal.contact IN ACCESS EXCLUSIVE MODE").ok());
    }
    // Covers a test that leaves early through an ASSERT, which would otherwise keep the job
    // waiting on the lock.
    ~ContactsLock() { Release(); }
    void Release() {
        // Makes a second call harmless: the tests call Release themselves and the destructor calls
        // it again.
        if (lease_.get() == nullptr) return;
        (void)lease_->Exec("ROLLBACK");
        // The lease is given up only after the ROLLBACK, which still needs its connection.
        lease_ = db::Lease();
    }

private:
    // Held as long as the lock, since the lock belongs to this connection's transaction.
    db::Lease lease_;
};

// Sends no mapping: a phone book is accepted as a source without one, while pasted text is
// refused.
httplib::Params PhoneBookImport(int64_t book, const std::string& user) {
    return {{"source_type", "source-phone-book"},
            {"phone_book_id", std::to_string(book)},
            {"user_id", user},
            {"country_id", "1"}};
}

TEST_F(StopListHttp, CancelWhileReadingAndWhileQueued) {
    // A single import worker, so that a second import has to queue behind the one that is held up.
    Start({{"IMPORT_JOBS", "1"}});
    auto customer = NewCustomer();
    const std::string user = std::to_string(customer.webUserId);
    // The book has to be filled before the lock is taken, since its inserts go through other
    // connections and would wait for the lock themselves.
    const int64_t book = PhoneBookWith(8813, {"12015550170", "12015550171"});
    ContactsLock lock;

    int64_t running = ImportId(Import(PhoneBookImport(book, user)));
    importtest::WaitRecord(running, [](int s) { return s == 1; });
    // Status 1 alone does not show how far the job has come. Once its staging table exists the job
    // is past its setup, and the check below that the table is gone has something to prove.
    while (!TableExists("tmp_stop_list_" + std::to_string(running)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The only import worker is busy: this job waits in the queue.
    int64_t queued = ImportId(Import(TextImport(customer, "12015550172\n")));
    auto stop = client_->Post("/import/" + std::to_string(queued) + "/cancel", "",
                              "application/x-www-form-urlencoded");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200);
    EXPECT_EQ(stop->body, R"({"status":"stopped"})");
    // Recorded at once: no later fault can end it otherwise.
    EXPECT_EQ(importtest::ReadRecord(queued).status, 4);

    // The running job is cancelled while its reading loop waits for more rows.
    stop = client_->Post("/import/" + std::to_string(running) + "/cancel", "",
                         "application/x-www-form-urlencoded");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->status, 200);
    EXPECT_EQ(stop->body, R"({"status":"stopped"})");
    // Released only after the cancel was answered. Any earlier, the job could read its two rows
    // and finish normally before the cancel reached it.
    lock.Release();

    for (int64_t id : {running, queued}) {
        SCOPED_TRACE(id);
        Record rec = WaitFinished(id);
        EXPECT_EQ(rec.status, 4);
        // A cancelled import has its own status, 4, and carries no error text, unlike a failed
        // one.
        EXPECT_EQ(rec.error, std::nullopt);
        EXPECT_EQ(rec.inserted, 0);
        EXPECT_FALSE(TableExists("tmp_stop_list_" + std::to_string(id)));
    }
    EXPECT_EQ(importtest::ReadRecord(queued).total, 0);  // the queued job read no rows
    EXPECT_TRUE(StopList(customer.customerId).empty());  // partial batches were not copied

    auto gone = client_->Post("/import/" + std::to_string(running) + "/cancel", "",
                              "application/x-www-form-urlencoded");
    ASSERT_TRUE(gone);
    // An import that has ended can no longer be cancelled, so its id is answered as not found.
    EXPECT_EQ(gone->status, 404);
}

TEST_F(StopListHttp, AFailedBatchCopyFailsTheImport) {
    Start();
    auto customer = NewCustomer();
    const int64_t book = PhoneBookWith(8814, {"12015550180", "12015550181"});
    ContactsLock lock;
    int64_t id = ImportId(Import(PhoneBookImport(book, std::to_string(customer.webUserId))));
    const std::string table = "tmp_stop_list_" + std::to_string(id);
    importtest::WaitRecord(id, [](int s) { return s == 1; });
    while (!TableExists(table)) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // The staging table disappears under the job: its batches cannot be copied.
    MustExec("DROP TABLE " + table);
    lock.Release();
    Record rec = WaitFinished(id);
    EXPECT_EQ(rec.status, 3);
    // PostgreSQL's own message is passed on after the prefix; 42P01 is its code for an undefined
    // table.
    EXPECT_EQ(rec.error.value_or(""), "cannot copy rows: ERROR: relation \"" + table +
                                          "\" does not exist (SQLSTATE 42P01)");
    EXPECT_EQ(rec.inserted, 0);
    EXPECT_TRUE(StopList(customer.customerId).empty());
}

// A long-lived service must not keep what each import freed: the threads of every import used
// to get heap arenas of their own, which kept tens of megabytes each after the import ended.
TEST_F(StopListHttp, ResidentMemoryStaysFlatAcrossImports) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators hold freed memory back on purpose";
#endif
    Start();
    std::string text;
    // i * 7 reaches at most 1049993 and fits the seven digits, so all 150000 numbers are different
    // and eleven digits long, from 12010000000 on.
    for (int i = 0; i < 150000; ++i) text += fmt::format("1201{:07d}\n", i * 7);
    std::vector<int64_t> after;
    for (int round = 0; round < 6; ++round) {
        // A new customer each round means no number is listed yet, so every round does the same
        // full work and the readings can be compared.
        const int64_t id = ImportId(Import(TextImport(NewCustomer(), text)));
        ASSERT_GT(id, 0);
        // A finished record is not yet the moment to measure, so the log line is awaited as well.
        // The space after the id in the searched text keeps #12 from matching #123.
        EXPECT_EQ(WaitFinished(id).status, 2);
        // The worker has let go of the import once it logs its end.
        ASSERT_TRUE(svc_->WaitForOutput(fmt::format("complete #{} ", id)));
        // VmRSS is the memory Linux currently keeps resident for the process, here in KiB.
        after.push_back(testsupport::ProcessStatusKiB(svc_->pid(), "VmRSS"));
    }
    // After the first import (which sizes what every import reuses), no import adds more than
    // a little to what the idle process holds.
    EXPECT_LT(after.back() - after[1], 12 * 1024) << fmt::format("{}", fmt::join(after, ", "));
}

}  // namespace

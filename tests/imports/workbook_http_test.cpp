// XLS workbooks from every writer through the running service: the upload with its preview,
// then a stop-list import of the uploaded file by its id.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "import_test_util.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using importtest::NewCustomer;
using importtest::StopList;
using importtest::WaitFinished;
using testsupport::ServiceProcess;
using Json = nlohmann::json;

// Binary mode keeps the bytes exactly as stored, which both the upload and the fixtures depend on.
// A file that cannot be opened records a failure with its path but does not stop the test: the
// caller then gets an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Needs the test database and is skipped without it. One service process takes the files in turn,
// and NewCustomer is called again for each file, so the stop list compared at the end of a round
// should hold just that file's numbers.
TEST(WorkbookHttp, AListFromEveryWriterUploadsAndImports) {
    if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
    ServiceProcess svc;
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto client = svc.Client();

    // The same list from each writer: a number, a number joined by a formula, a number as text.
    const Json wantRows =
        Json::array({Json::array({"phone", "name"}), Json::array({"12015550170", "Ann"}),
                     Json::array({"12015550171", "Bob"}), Json::array({"12015550172", "Cid"})});
    // The checks are the same for each writer, so the trace is what tells which file failed. A
    // failed ASSERT leaves the whole test, and the files after it are then not tried.
    for (const std::string file :
         {"list-libreoffice-biff8.xls", "list-gnumeric-biff8.xls", "list-gnumeric-biff7.xls",
          "list-xlwt-biff8.xls", "list-sheetjs-biff8.xls", "list-sheetjs-biff5.xls",
          "list-sheetjs-biff2.xls"}) {
        SCOPED_TRACE(file);
        const std::string content =
            ReadFile(std::string(IMPORTER_SOURCE_DIR) + "/tests/fixtures/xls/" + file);
        // An empty file name and content type make source_type an ordinary form field. The second
        // part carries the file's own name, as a browser would send it.
        httplib::MultipartFormDataItems upload = {
            {"source_type", "source-file", "", ""},
            {"file", content, file, "application/vnd.ms-excel"},
        };
        // The result is false when no answer came back at all, so it has to be checked before the
        // status or the body is read through it.
        auto up = client->Post("/upload", upload);
        ASSERT_TRUE(up);
        ASSERT_EQ(up->status, 200) << up->body;
        const Json body = Json::parse(up->body);
        EXPECT_EQ(body["file_type"], "excel");
        EXPECT_EQ(body["sheets"], Json({"Sheet 0"}));
        // The cells are compared as JSON strings, so a phone stored as a number has to come out as
        // its plain digits: 12015550170 shown in exponent form or with a decimal part would fail
        // here. The heading row is part of the preview.
        EXPECT_EQ(body["data_sheets"]["0"], wantRows);
        // Column indexes count from zero, and phone is the first column of wantRows.
        EXPECT_EQ(body["mapping"]["phone_number"], 0);

        auto customer = NewCustomer();
        // The workbook is not sent again: file_id from the upload answer names it. The preview has
        // four rows, and with skip at 1 three are left, which agrees with the three inserted and
        // no errors expected below.
        auto imp = client->Post("/stop_list/import",
                                httplib::Params{{"source_type", "source-file"},
                                                {"file_id", body["file_id"].get<std::string>()},
                                                {"user_id", std::to_string(customer.webUserId)},
                                                {"country_id", "1"},
                                                {"skip", "1"},
                                                {"mapping", R"({"phone_number":0})"}});
        ASSERT_TRUE(imp);
        ASSERT_EQ(imp->status, 200) << imp->body;
        // The POST answers with an id, not with the outcome. The status and counts are taken from
        // the record that WaitFinished returns for that id.
        const auto rec = WaitFinished(Json::parse(imp->body).at("import_id").get<int64_t>());
        EXPECT_EQ(rec.status, 2) << rec.error.value_or("");
        EXPECT_EQ(rec.inserted, 3);
        EXPECT_EQ(rec.errors, 0);
        // Whole vectors are compared, so the order counts too, and a missing, extra or repeated
        // number fails the check.
        EXPECT_EQ(StopList(customer.customerId),
                  (std::vector<std::string>{"12015550170", "12015550171", "12015550172"}));
    }
}

// A one-sheet XLSX whose shared strings are `sst` (inside <sst>) and sheet rows `rows`.
std::string TinyXlsx(const std::string& dir, const std::string& sst, const std::string& rows) {
    // The name is fixed, so a second call with the same directory writes over the first workbook.
    // That does no harm, because callers get the bytes and not the path.
    const std::string path = dir + "/tiny.xlsx";
    // The smallest set of parts that link up: the root relationships lead to the workbook, whose
    // sheet has r:id r1, and the workbook's own relationships resolve r1 to sheet1.xml and r2 to
    // the shared strings, both relative to xl/.
    const std::map<std::string, std::string> entries = {
        {"_rels/.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
        {"xl/workbook.xml",
         R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="r1"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="x/worksheet" Target="sheet1.xml"/><Relationship Id="r2" Type="x/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"},
        {"xl/sharedStrings.xml", "<sst>" + sst + "</sst>"},
        {"xl/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"},
    };
    int err = 0;
    // ZIP_TRUNCATE drops what an earlier call left at this path, so no old entry can remain in the
    // archive.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    // The last argument 0 leaves the buffers owned by `entries`. libzip reads them when the
    // archive is closed and not here, so the map must stay alive and unchanged until zip_close.
    for (const auto& [name, content] : entries)
        zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0),
                     ZIP_FL_OVERWRITE);
    // Closing is what compresses the entries and writes the file, so reading it back has to come
    // after this.
    EXPECT_EQ(zip_close(z), 0);
    return ReadFile(path);
}

// Workbooks past a bound or refused are answered with the reason, and the service goes on.
TEST(WorkbookHttp, RefusedWorkbooksAreAnsweredAndTheServiceGoesOn) {
    if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
    ServiceProcess svc;
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto client = svc.Client();
    const std::string fixtures = std::string(IMPORTER_SOURCE_DIR) + "/tests/fixtures/xls/";
    // Each case pairs an upload with the status and the exact error text it must get. The contents
    // are built before the first request is sent.
    struct Case {
        std::string name, content;
        int status;
        std::string error;
    } cases[] = {
        {"amplified.xlsx",
         TinyXlsx(svc.dir(), "<si><t>" + std::string(1 << 20, 'a') + "</t></si>",
                  [] {
                      // A hundred rows that all point at shared string 0, which is 1048576 letters
                      // long. A run of one letter deflates to far less than the 5243 or so bytes
                      // that a ratio of 200 to 1 would need, so the shared strings part is over
                      // the bound.
                      std::string rows;
                      for (int i = 1; i <= 100; ++i)
                          rows += "<row r=\"" + std::to_string(i) +
                                  "\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>";
                      return rows;
                  }()),
         500, "workbook part xl/sharedStrings.xml is compressed more than 200 to 1"},
        {"password.xls", ReadFile(fixtures + "password.xls"), 500,
         "workbook is password protected"},
        {"broken.xls", ReadFile(fixtures + "broken.xls"), 500, "not an XLS workbook"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::MultipartFormDataItems upload = {
            {"source_type", "source-file", "", ""},
            {"file", c.content, c.name, "application/octet-stream"},
        };
        // The same process answers each case and the good workbook after them, so a refusal that
        // brought it down would show up as a missing answer on the next request.
        auto up = client->Post("/upload", upload);
        ASSERT_TRUE(up);
        EXPECT_EQ(up->status, c.status);
        EXPECT_EQ(Json::parse(up->body, nullptr, false).value("error", ""), c.error) << up->body;
    }
    // A row number past the last one: the preview shows the rows before it.
    httplib::MultipartFormDataItems far = {
        {"source_type", "source-file", "", ""},
        {"file",
         TinyXlsx(
             svc.dir(), "<si><t>12015550180</t></si>",
             R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="9000000000000000000"><c r="A2" t="s"><v>0</v></c></row>)"),
         "far.xlsx", "application/octet-stream"},
    };
    // An XLSX sheet ends at row 1048576, while 9000000000000000000 still fits a signed 64-bit
    // integer. A reader that filled the gap with empty rows up to that number would run out of
    // memory.
    auto up = client->Post("/upload", far);
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200) << up->body;
    // Both rows point at the same string, so a single row in the answer shows that the second was
    // dropped and not moved up behind the first.
    EXPECT_EQ(Json::parse(up->body)["data_sheets"]["0"],
              Json::array({Json::array({"12015550180"})}));
}

}  // namespace

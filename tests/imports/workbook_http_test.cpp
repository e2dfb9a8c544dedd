// XLS workbooks from every writer through the running service: the upload with its preview,
// then a stop-list import of the uploaded file by its id.
#include <gtest/gtest.h>

#include <fstream>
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

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WorkbookHttp, AListFromEveryWriterUploadsAndImports) {
    if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
    ServiceProcess svc;
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto client = svc.Client();

    // The same list from each writer: a number, a number joined by a formula, a number as text.
    const Json wantRows =
        Json::array({Json::array({"phone", "name"}), Json::array({"12015550170", "Ann"}),
                     Json::array({"12015550171", "Bob"}), Json::array({"12015550172", "Cid"})});
    for (const std::string file :
         {"list-libreoffice-biff8.xls", "list-gnumeric-biff8.xls", "list-gnumeric-biff7.xls",
          "list-xlwt-biff8.xls", "list-sheetjs-biff8.xls", "list-sheetjs-biff5.xls",
          "list-sheetjs-biff2.xls"}) {
        SCOPED_TRACE(file);
        const std::string content =
            ReadFile(std::string(IMPORTER_SOURCE_DIR) + "/tests/fixtures/xls/" + file);
        httplib::MultipartFormDataItems upload = {
            {"source_type", "source-file", "", ""},
            {"file", content, file, "application/vnd.ms-excel"},
        };
        auto up = client->Post("/upload", upload);
        ASSERT_TRUE(up);
        ASSERT_EQ(up->status, 200) << up->body;
        const Json body = Json::parse(up->body);
        EXPECT_EQ(body["file_type"], "excel");
        EXPECT_EQ(body["sheets"], Json({"Sheet 0"}));
        EXPECT_EQ(body["data_sheets"]["0"], wantRows);
        EXPECT_EQ(body["mapping"]["phone_number"], 0);

        auto customer = NewCustomer();
        auto imp = client->Post("/stop_list/import",
                                httplib::Params{{"source_type", "source-file"},
                                                {"file_id", body["file_id"].get<std::string>()},
                                                {"user_id", std::to_string(customer.webUserId)},
                                                {"country_id", "1"},
                                                {"skip", "1"},
                                                {"mapping", R"({"phone_number":0})"}});
        ASSERT_TRUE(imp);
        ASSERT_EQ(imp->status, 200) << imp->body;
        const auto rec = WaitFinished(Json::parse(imp->body).at("import_id").get<int64_t>());
        EXPECT_EQ(rec.status, 2) << rec.error.value_or("");
        EXPECT_EQ(rec.inserted, 3);
        EXPECT_EQ(rec.errors, 0);
        EXPECT_EQ(StopList(customer.customerId),
                  (std::vector<std::string>{"12015550170", "12015550171", "12015550172"}));
    }
}

}  // namespace

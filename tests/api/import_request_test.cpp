// The import request flow through the service: the whole request is checked before anything is
// written to the upload folder, and a file the request staged goes away with a failed request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "imports/import_test_util.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using Json = nlohmann::json;
using testsupport::MustExec;

class ImportRequestFlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (testsupport::TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
        svc_ = std::make_unique<testsupport::ServiceProcess>();
        ASSERT_TRUE(svc_->Started()) << svc_->Output();
        client_ = svc_->Client();
        customer_ = importtest::NewCustomer();
    }
    int64_t Records() const {
        return MustExec("select count(*) from import_service where import_user_id = $1",
                        {db::P(customer_.webUserId)})
            .Int(0, 0);
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(svc_->UploadDir()))
            out.push_back(e.path().filename());
        return out;
    }
    std::string User() const { return std::to_string(customer_.webUserId); }

    std::unique_ptr<testsupport::ServiceProcess> svc_;
    std::unique_ptr<httplib::Client> client_;
    importtest::Customer customer_;
};

// With an upload folder that cannot hold files, a request whose own fields are wrong is told so
// (400): it never got as far as writing its text. A sound request fails on the write (500).
// Neither creates a record.
TEST_F(ImportRequestFlow, FieldsAreCheckedBeforeTheTextIsStaged) {
    const std::string dir = svc_->UploadDir();
    std::filesystem::remove_all(dir);
    std::ofstream(dir) << "not a folder";

    struct Case {
        std::string name;
        httplib::Params params;
        int status;
        std::string error;  // a part of the error text
    } cases[] = {
        {"kind field missing",
         {{"source_type", "source-text"}, {"text", "12015550150"}, {"user_id", User()}},
         400,
         "Key: 'SRouteStopList.CountryId' Error:Field validation for 'CountryId' failed on the "
         "'required' tag"},
        {"user missing",
         {{"source_type", "source-text"}, {"text", "12015550150"}, {"country_id", "1"}},
         400,
         "Key: 'SRouteImport.UserId' Error:Field validation for 'UserId' failed on the "
         "'required' tag"},
        {"mapping unreadable",
         {{"source_type", "source-text"},
          {"text", "12015550150"},
          {"country_id", "1"},
          {"user_id", User()},
          {"mapping", "[1"}},
         400,
         ""},
        {"sound request",
         {{"source_type", "source-text"},
          {"text", "12015550150"},
          {"country_id", "1"},
          {"user_id", User()},
          {"mapping", R"({"phone_number":0})"}},
         500,
         ": not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client_->Post("/stop_list/import", c.params);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        const std::string got = Json::parse(r->body).value("error", "");
        EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
    EXPECT_EQ(Records(), 0);
}

// A file part of a request that fails after the part was stored (the workbook cannot be read)
// is deleted; a file part of a request without any mapping is never stored, and its record is
// closed as for pasted text.
TEST_F(ImportRequestFlow, FileParts) {
    httplib::MultipartFormDataItems broken = {
        {"source_type", "source-file", "", ""},
        {"user_id", User(), "", ""},
        {"country_id", "1", "", ""},
        {"mapping", R"({"phone_number":0})", "", ""},
        {"file", "not a zip", "Book.xlsx", "application/octet-stream"},
    };
    auto r = client_->Post("/stop_list/import", broken);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_TRUE(Files().empty());
    EXPECT_EQ(Records(), 0);

    httplib::MultipartFormDataItems unmapped = {
        {"source_type", "source-file", "", ""},
        {"user_id", User(), "", ""},
        {"country_id", "1", "", ""},
        {"file", "12015550150\n", "numbers.csv", "text/csv"},
    };
    r = client_->Post("/stop_list/import", unmapped);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, R"({"error":"Mapping should not be null"})");
    EXPECT_TRUE(Files().empty());
    auto rec =
        MustExec("select import_status, import_error from import_service where import_user_id = $1",
                 {db::P(customer_.webUserId)});
    ASSERT_EQ(rec.size(), 1);
    EXPECT_EQ(rec.Int(0, 0), 3);
    EXPECT_EQ(rec.Text(0, 1), "Mapping should not be null");
}

}  // namespace

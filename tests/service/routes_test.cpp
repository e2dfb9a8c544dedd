// The routes wired at start-up, spoken to over HTTP in the running service.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using nlohmann::json;

TEST(ServiceRoutes, DetectCountryAndThesaurusCheck) {
    REQUIRE_TEST_DB();
    testsupport::ServiceProcess svc;
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto c = svc.Client();

    auto dc = c->Post("/detect_country/12125551234", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(dc);
    ASSERT_EQ(dc->status, 200) << dc->body;
    auto d = json::parse(dc->body);
    EXPECT_TRUE(d.dump().find("\"Valid\":true") != std::string::npos) << d.dump();

    json req = {{"customer_id", 1},
                {"template_text", "Hello [name], {{greeting}} see [link]"},
                {"fields", {"name"}}};
    auto th = c->Post("/campaign/checkThesaurus", req.dump(), "application/json");
    ASSERT_TRUE(th);
    ASSERT_EQ(th->status, 200) << th->body;
    auto data = json::parse(th->body)["data"];
    ASSERT_EQ(data.size(), 3u) << th->body;
    EXPECT_EQ(data[0]["start_index"], 6);
    EXPECT_EQ(data[1]["type"], "thesaurus");
    EXPECT_EQ(data[1]["start_index"], 14);
    EXPECT_EQ(data[1]["end_index"], 26);
    EXPECT_EQ(data[2]["start_index"], 31);
    EXPECT_EQ(data[2]["end_index"], 37);
}

}  // namespace

namespace {

// A caller's road: upload a CSV, take the guessed mapping and delimiter, import the file into
// a stop list, follow the record to its end and download the error file.
TEST(ServiceRoutes, UploadThenStopListImportFromTheFileId) {
    REQUIRE_TEST_DB();
    testsupport::ServiceProcess svc;
    ASSERT_TRUE(svc.Started()) << svc.Output();
    auto c = svc.Client();

    std::string csv =
        "phone;name\n12125550101;Ann\n12125550102;Bob\n12125550101;Ann\nnot-a-number;Eve\n";
    httplib::MultipartFormDataItems up = {
        {"source_type", "source-file", "", ""},
        {"file", csv, "numbers.csv", "text/csv"},
    };
    auto u = c->Post("/upload", up);
    ASSERT_TRUE(u);
    ASSERT_EQ(u->status, 200) << u->body;
    auto ua = json::parse(u->body);
    std::string fileId = ua["file_id"].get<std::string>();
    ASSERT_EQ(fileId.rfind("upload_", 0), 0u) << u->body;
    EXPECT_EQ(ua["delimiter"], ";");
    ASSERT_TRUE(ua["mapping"].contains("phone_number")) << u->body;
    EXPECT_EQ(ua["mapping"]["phone_number"], 0);

    httplib::Params form = {{"source_type", "source-file"},
                            {"file_id", fileId},
                            {"delimiter", ";"},
                            {"skip", "1"},
                            {"user_id", "1"},
                            {"country_id", "1"},
                            {"mapping", ua["mapping"].dump()}};
    // Country 1 is the seeded United States (calling code 1).
    auto r = c->Post("/stop_list/import", form);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    int64_t id = json::parse(r->body)["import_id"].get<int64_t>();

    int status = 0;
    for (int i = 0; i < 600 && status < 2; ++i) {
        auto row = testsupport::MustExec(
            "select import_status from import_service where import_id = $1", {db::P(id)});
        status = static_cast<int>(row.Int(0, 0));
        if (status < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto rec = testsupport::MustExec(
        "select import_status, rows_total, rows_skipped, rows_inserted, rows_error, "
        "rows_duplicated "
        "from import_service where import_id = $1",
        {db::P(id)});
    ASSERT_EQ(rec.Int(0, 0), 2) << svc.Output();
    EXPECT_EQ(rec.Int(0, 1), 5);
    EXPECT_EQ(rec.Int(0, 2), 1);
    EXPECT_EQ(rec.Int(0, 4), 1);  // the text that is no number
    // Two numbers land (or were on the list already); the repeat counts as duplicated.
    EXPECT_EQ(rec.Int(0, 3) + rec.Int(0, 5), 3);
    EXPECT_GE(rec.Int(0, 5), 1);

    auto errors = c->Get("/import/" + std::to_string(id) + "/errors");
    ASSERT_TRUE(errors);
    EXPECT_EQ(errors->status, 200);
    EXPECT_EQ(errors->body.rfind("Line #,Phone number,Error\n", 0), 0u) << errors->body;

    // The uploaded file served its one import and is gone.
    auto again = c->Post("/stop_list/import", form);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400) << again->body;
}

}  // namespace

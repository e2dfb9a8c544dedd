#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/config.h"
#include "service/error_writer.h"
#include "service/import_record.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using testsupport::MustExec;

std::string ReadFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ErrorWriter, ManyThreadsKeepFirstTenAndEveryLine) {
    testsupport::TempDir d;
    std::string path = d.path() + "/import_1.errors";
    service::ErrorWriter w(path, "Line #,Phone number,Error");
    std::vector<std::thread> ts;
    for (int t = 0; t < 5; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) w.Add(t * 5 + i + 1, "12,34", "duplicated");
        });
    for (auto& t : ts) t.join();
    w.Flush();
    auto last = w.LastErrors();
    ASSERT_EQ(last.size(), 10u);
    for (const auto& l : last) EXPECT_EQ(l.back(), '\n');
    std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("Line #,Phone number,Error\n", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 26);
    EXPECT_NE(text.find("\n7,12,34,duplicated\n"), std::string::npos);  // value not quoted
}

TEST(ErrorWriter, UncreatableFileKeepsCounting) {
    service::ErrorWriter w("/nonexistent-dir/x/import_1.errors", "h");
    w.Add(1, "v", "m");
    EXPECT_FALSE(w.HasFile());
    EXPECT_EQ(w.LastErrors().size(), 1u);
}

TEST(ImportRecord, CreateUpdateAndCustomer) {
    REQUIRE_TEST_DB();
    auto& db = *testsupport::TestPool();
    auto id = service::CreateImport(db, 1, service::kImportStopList, 2,
                                    service::Mapping{{"phone_number", 0}});
    ASSERT_TRUE(id.ok()) << id.error().text();
    auto r = MustExec(
        "select import_status, import_type, import_skip, import_mapping::text, import_user_id "
        "from import_service where import_id = $1",
        {db::P(*id)});
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r.Int(0, 0), 0);
    EXPECT_EQ(r.Int(0, 1), 2);
    EXPECT_EQ(r.Int(0, 2), 2);
    EXPECT_EQ(r.Text(0, 3), "{\"phone_number\": 0}");

    service::UpdateImportStatus(db, *id, service::kStatusRunning, "", {});
    r = MustExec(
        "select import_error is null, last_errors is null from import_service where import_id = $1",
        {db::P(*id)});
    EXPECT_TRUE(r.Bool(0, 0));
    EXPECT_TRUE(r.Bool(0, 1));
    // Counters before the final status: a final record takes no more writes.
    service::UpdateImportCounts(db, *id, {10, 1, 6, 2, 1, 0, 0});
    service::UpdateImportStatus(db, *id, service::kStatusDone, "boom", {"1,x,bad\n"});
    r = MustExec(
        "select import_status, import_error, last_errors->>0, rows_total, rows_skipped, "
        "rows_inserted, "
        "rows_error, rows_duplicated from import_service where import_id = $1",
        {db::P(*id)});
    EXPECT_EQ(r.Int(0, 0), 2);
    EXPECT_EQ(r.Text(0, 1), "boom");
    EXPECT_EQ(r.Text(0, 2), "1,x,bad\n");
    EXPECT_EQ(r.Int(0, 3), 10);
    EXPECT_EQ(r.Int(0, 7), 1);

    auto cust = service::GetCustomer(db, *id);
    ASSERT_TRUE(cust.ok()) << cust.error().text();
    EXPECT_EQ(cust->web_user_id, 1);
    EXPECT_FALSE(service::GetCustomer(db, -5).ok());
}

TEST(ImportRecord, SweepFailsUnfinishedAndDropsStaging) {
    REQUIRE_TEST_DB();
    auto& db = *testsupport::TestPool();
    auto waiting = service::CreateImport(db, 1, service::kImportContacts, 0, std::nullopt);
    auto running = service::CreateImport(db, 1, service::kImportStopList, 0, std::nullopt);
    auto done = service::CreateImport(db, 1, service::kImportStopList, 0, std::nullopt);
    ASSERT_TRUE(waiting.ok() && running.ok() && done.ok());
    service::UpdateImportStatus(db, *running, service::kStatusRunning, "", {});
    service::UpdateImportStatus(db, *done, service::kStatusDone, "", {});
    MustExec("create unlogged table tmp_stop_list_" + std::to_string(*running) + " (x int)");
    ASSERT_TRUE(service::SetErrorNotCompleted(db).ok());
    auto r = MustExec(
        "select import_id, import_status, coalesce(import_error, '') from import_service "
        "where import_id in ($1, $2, $3) order by import_id",
        {db::P(*waiting), db::P(*running), db::P(*done)});
    EXPECT_EQ(r.Int(0, 1), 3);
    EXPECT_EQ(r.Text(0, 2), service::kErrServiceStoppedQueued);
    EXPECT_EQ(r.Int(1, 1), 3);
    EXPECT_EQ(r.Text(1, 2), service::kErrServiceStopped);
    EXPECT_EQ(r.Int(2, 1), 2);
    EXPECT_EQ(r.Text(2, 2), "");
    auto t = MustExec("select to_regclass($1) is null",
                      {db::P("tmp_stop_list_" + std::to_string(*running))});
    EXPECT_TRUE(t.Bool(0, 0));
}

}  // namespace

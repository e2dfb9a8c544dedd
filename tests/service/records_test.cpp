/*
 * Calls the import record functions directly on the test database and reads the rows back with
 * plain SQL, without starting the service. A record begins at status 0, is moved to running (1)
 * and then to done (2), or is set to failed (3) by the sweep. The sweep takes no import id, so the
 * assertions select their own records by id.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/config.h"
#include "service/import_record.h"
#include "support/service_process.h"
#include "support/test_db.h"

namespace {

using testsupport::MustExec;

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
    // Compared as exact text, including the space after the colon that the cast to text yields.
    EXPECT_EQ(r.Text(0, 3), "{\"phone_number\": 0}");

    // An empty error text and an empty error list must read as SQL null, not as an empty string or
    // an empty array.
    service::UpdateImportStatus(db, *id, service::kStatusRunning, "", {},
                                service::WriteRetry::Once());
    r = MustExec(
        "select import_error is null, last_errors is null from import_service where import_id = $1",
        {db::P(*id)});
    EXPECT_TRUE(r.Bool(0, 0));
    EXPECT_TRUE(r.Bool(0, 1));
    // Counters before the final status: a final record takes no more writes.
    service::UpdateImportCounts(db, *id, {10, 1, 6, 2, 1, 0, 0}, service::WriteRetry::Once());
    service::UpdateImportStatus(db, *id, service::kStatusDone, "boom", {"1,x,bad\n"},
                                service::WriteRetry::Once());
    // last_errors holds a JSON array; ->>0 takes its first element as plain text, so the line
    // break at its end is compared too.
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
    // An id without a record is reported as an error, not as an empty customer.
    EXPECT_FALSE(service::GetCustomer(db, -5).ok());
}

// One record for each state the sweep can meet: waiting, running and done. The first two must fail
// with different texts, and the finished one must stay as it is.
TEST(ImportRecord, SweepFailsUnfinishedAndDropsStaging) {
    REQUIRE_TEST_DB();
    auto& db = *testsupport::TestPool();
    // The creation order matters: the query below sorts by import_id, so rows 0, 1 and 2 are
    // waiting, running and done as long as ids grow.
    auto waiting = service::CreateImport(db, 1, service::kImportContacts, 0, std::nullopt);
    auto running = service::CreateImport(db, 1, service::kImportStopList, 0, std::nullopt);
    auto done = service::CreateImport(db, 1, service::kImportStopList, 0, std::nullopt);
    ASSERT_TRUE(waiting.ok() && running.ok() && done.ok());
    service::UpdateImportStatus(db, *running, service::kStatusRunning, "", {},
                                service::WriteRetry::Once());
    service::UpdateImportStatus(db, *done, service::kStatusDone, "", {},
                                service::WriteRetry::Once());
    // The staging table is tied to its import by name alone: import 57 would own tmp_stop_list_57.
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
    // The finished record has a null error, which coalesce turns into an empty string.
    EXPECT_EQ(r.Text(2, 2), "");
    // to_regclass gives null for a name that does not exist, where selecting from the dropped
    // table would raise an error.
    auto t = MustExec("select to_regclass($1) is null",
                      {db::P("tmp_stop_list_" + std::to_string(*running))});
    EXPECT_TRUE(t.Bool(0, 0));
}

}  // namespace

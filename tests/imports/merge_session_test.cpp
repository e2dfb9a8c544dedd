#include "imports/merge_session.h"

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace {

// The merge session raises the work memory of its own connection only, gives the staging table
// its statistics, and hands the connection back with the setting it had.
TEST(MergeSession, SettingsStayOnTheMergeConnectionAndStatisticsAreFresh) {
    REQUIRE_TEST_DB();
    db::Pool pool(testsupport::TestConninfo(), 1);  // one connection: the same one every time
    const std::string table = "tmp_merge_session_test";
    ASSERT_TRUE(pool.Exec("DROP TABLE IF EXISTS " + table).ok());
    ASSERT_TRUE(pool.Exec("CREATE UNLOGGED TABLE " + table + " ( n integer )").ok());
    ASSERT_TRUE(pool.Exec("INSERT INTO " + table + " SELECT generate_series(1, 5000)").ok());
    const std::string before = pool.QueryRow("show work_mem")->Text(0, 0);
    ASSERT_NE(before, imports::kMergeWorkMem);
    {
        auto merge = imports::MergeSession::Open(pool, table);
        ASSERT_TRUE(merge.ok()) << merge.error().text();
        EXPECT_EQ((*merge)->conn().QueryRow("show work_mem")->Text(0, 0), imports::kMergeWorkMem);
        auto tuples = (*merge)->conn().QueryRow(
            "select reltuples::bigint from pg_class where relname = $1", {db::P(table)});
        ASSERT_TRUE(tuples.ok());
        EXPECT_EQ(tuples->Int(0, 0), 5000);
    }
    EXPECT_EQ(pool.QueryRow("show work_mem")->Text(0, 0), before);

    // A staging table that is gone fails the session; the connection still gets its setting back.
    ASSERT_TRUE(pool.Exec("DROP TABLE " + table).ok());
    EXPECT_FALSE(imports::MergeSession::Open(pool, table).ok());
    EXPECT_EQ(pool.QueryRow("show work_mem")->Text(0, 0), before);
}

}  // namespace

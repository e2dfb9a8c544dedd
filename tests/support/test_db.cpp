/*
 * Builds the connection string from the environment, opens one pool on first use and runs
 * statements through it for the tests.
 */
#include "support/test_db.h"

#include <cstdlib>
#include <memory>

namespace testsupport {

std::string TestConninfo() {
    const char* s = std::getenv("IMPORTER_TEST_PG");
    std::string ci = s ? s : "";
    // Under ctest, the program's own copy of the test database (made by scripts/test-db.sh).
    const char* program = std::getenv("IMPORTER_TEST_PROGRAM");
    if (auto at = ci.find("dbname="); program != nullptr && *program && at != std::string::npos) {
        // With program "pg_test", "dbname=app port=5432" becomes "dbname=app_pg_test port=5432"; a
        // name at the end of the string is extended there.
        auto end = ci.find(' ', at);
        if (end == std::string::npos) end = ci.size();
        ci.insert(end, std::string("_") + program);
    }
    return ci;
}

db::Pool* TestPool() {
    static std::unique_ptr<db::Pool> pool = [] {
        std::string ci = TestConninfo();
        return ci.empty() ? nullptr : std::make_unique<db::Pool>(ci, 16);
    }();
    return pool.get();
}

db::Rows MustExec(const std::string& sql, const db::Params& params) {
    auto r = TestPool()->Exec(sql, params);
    // EXPECT records the failure but goes on, so the caller gets empty rows.
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    return r.ok() ? r.value() : db::Rows();
}

}  // namespace testsupport

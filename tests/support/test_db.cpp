#include "support/test_db.h"

#include <cstdlib>
#include <memory>

namespace testsupport {

std::string TestConninfo() {
    const char* s = std::getenv("IMPORTER_TEST_PG");
    return s ? s : "";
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
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().text();
    return r.ok() ? r.value() : db::Rows();
}

}  // namespace testsupport

#pragma once
// Access to the real test database that `make test` creates from db/schema.sql and db/seed.sql.

#include <gtest/gtest.h>

#include <string>

#include "db/pg.h"

namespace testsupport {

// The libpq connection string of the test database, or empty: the database named in env
// IMPORTER_TEST_PG, with "_<program>" appended under ctest (env IMPORTER_TEST_PROGRAM), where
// each test program has its own copy made before its first test.
std::string TestConninfo();

// A pool shared by the whole test program; nullptr when no test database is configured.
db::Pool* TestPool();

// Runs one statement and fails the current test on error.
db::Rows MustExec(const std::string& sql, const db::Params& params = {});

}  // namespace testsupport

// Skips the current test when no database is configured (plain `ctest` outside `make test`).
#define REQUIRE_TEST_DB()                                                         \
    do {                                                                          \
        if (::testsupport::TestPool() == nullptr)                                 \
            GTEST_SKIP() << "IMPORTER_TEST_PG is not set; run through make test"; \
    } while (0)

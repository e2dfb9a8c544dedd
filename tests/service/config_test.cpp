/*
 * Checks how the service reads its two YAML files, the service settings and the database sections.
 * Each test writes files into temporary directories, loads them through the search path and
 * compares the values or the error text. Loading returns either a value or an error, so ok() is
 * tested before a value is used. No test needs a database: connection strings are only built and
 * searched as text.
 */
#include "service/config.h"

#include <gtest/gtest.h>

#include "service/database.h"
#include "support/service_process.h"

namespace {

using testsupport::TempDir;

// Directory a at first holds only a file of another name, so the search goes on to b. Once a has
// the right file, b is not read at all: IMPORT_JOBS falls back to 3 instead of keeping b's 7, so
// files are not merged.
TEST(Config, FirstDirectoryWithTheFileWinsAndKeysIgnoreCase) {
    TempDir a, b;
    b.Write("tessal-service.yaml", "http_port: \"9090\"\nImport_Jobs: 7\nMAX_REPLIES_COUNT: 2.5\n");
    a.Write("other.yaml", "HTTP_PORT: 1\n");
    auto c = service::LoadConfig({a.path(), b.path()});
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->HTTP_PORT, "9090");
    EXPECT_EQ(c->IMPORT_JOBS, 7);
    EXPECT_DOUBLE_EQ(c->MAX_REPLIES_COUNT, 2.5);
    EXPECT_EQ(c->DATABASE_SCHEMA, "public,tessal,sms_master");  // default kept

    a.Write("tessal-service.yaml", "HTTP_PORT: \"7070\"\n");
    auto first = service::LoadConfig({a.path(), b.path()});
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->HTTP_PORT, "7070");
    EXPECT_EQ(first->IMPORT_JOBS, 3);
}

// A file that cannot be parsed is an error, just like a missing one; the defaults do not step in.
TEST(Config, MissingOrBrokenFileIsAnError) {
    TempDir a;
    auto c = service::LoadConfig({a.path()});
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().text().find("tessal-service"), std::string::npos);
    a.Write("tessal-service.yaml", "HTTP_PORT: [unclosed\n");
    EXPECT_FALSE(service::LoadConfig({a.path()}).ok());
}

// The queue's setting takes its two words only; the retries are bounded.
TEST(Config, ImportQueueAndRetries) {
    struct Case {
        const char* yaml;
        bool ok;
        const char* queue;
        int retries;
    };
    // Retries are pulled into the range 0 to 100, so -2 gives 0 and 1000 gives 100, while a wrong
    // queue word fails the whole load. Keys ignore case but this value does not: "Database" is
    // refused.
    const Case cases[] = {
        {"HTTP_PORT: \"1\"\n", true, "memory", 1},
        {"IMPORT_QUEUE: database\nIMPORT_RETRIES: 3\n", true, "database", 3},
        {"import_queue: memory\nIMPORT_RETRIES: -2\n", true, "memory", 0},
        {"IMPORT_QUEUE: database\nIMPORT_RETRIES: 1000\n", true, "database", 100},
        {"IMPORT_QUEUE: Database\n", false, "", 0},
        {"IMPORT_QUEUE: disk\n", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        TempDir d;
        d.Write("tessal-service.yaml", c.yaml);
        auto cfg = service::LoadConfig({d.path()});
        ASSERT_EQ(cfg.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(cfg.error().text().rfind("IMPORT_QUEUE must be memory or database", 0), 0u)
                << cfg.error().text();
            continue;
        }
        EXPECT_EQ(cfg->IMPORT_QUEUE, c.queue);
        EXPECT_EQ(cfg->IMPORT_RETRIES, c.retries);
    }
}

// For 4 processors two thirds is 2.67, which gives 3; for 3 it is exactly 2 and stays 2.
TEST(Config, MaxCpuDefaultIsTwoThirdsRoundedUp) {
    EXPECT_EQ(service::DefaultMaxCpu(4), 3);
    EXPECT_EQ(service::DefaultMaxCpu(1), 1);
    EXPECT_EQ(service::DefaultMaxCpu(3), 2);
    EXPECT_EQ(service::DefaultMaxCpu(8), 6);
}

TEST(DsConfig, SectionsDefaultsAndMissingSection) {
    TempDir d;
    d.Write("ds.yaml",
            "sms_master:\n  host: db.local\n  user: u\n  password: secret\n  database: main\n");
    auto ds = service::getDsConfig({d.path()});
    ASSERT_TRUE(ds.ok()) << ds.error().text();
    // The file names no port, so 5432 can only come from these defaults. A section that is missing
    // altogether is an error and does not fall back to them.
    service::DsSection def;
    def.port = 5432;
    auto s = service::GetDsSection(*ds, "sms_master", def);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->host, "db.local");
    EXPECT_EQ(s->port, 5432);
    auto missing = service::GetDsSection(*ds, "tessal_event", def);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "cannot find ds config for 'tessal_event'");
    // The logged form never holds the password; the libpq form quotes values.
    EXPECT_EQ(service::PostgresDisplay(*s, "public,tessal").find("secret"), std::string::npos);
    service::DsSection evil = *s;
    evil.database = "main' host='evil";
    std::string ci = service::PostgresConninfo(evil, "public");
    // Each quote inside the value gets a backslash, so the text stays part of dbname and does not
    // start a second host setting.
    EXPECT_NE(ci.find("dbname='main\\' host=\\'evil'"), std::string::npos) << ci;
}

}  // namespace

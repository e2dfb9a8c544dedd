#include "service/config.h"

#include <gtest/gtest.h>

#include "service/database.h"
#include "support/service_process.h"

namespace {

using testsupport::TempDir;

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

TEST(Config, MissingOrBrokenFileIsAnError) {
    TempDir a;
    auto c = service::LoadConfig({a.path()});
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().text().find("tessal-service"), std::string::npos);
    a.Write("tessal-service.yaml", "HTTP_PORT: [unclosed\n");
    EXPECT_FALSE(service::LoadConfig({a.path()}).ok());
}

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
    EXPECT_NE(ci.find("dbname='main\\' host=\\'evil'"), std::string::npos) << ci;
}

}  // namespace

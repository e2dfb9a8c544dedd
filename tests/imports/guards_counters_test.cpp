// Interim counters of a running import, read from its record while the job is parked in the
// copy of its last batch: every 100000 processed rows for every kind, and after each batch
// copy as well for stop lists and short link books.
//
// One import worker and one row worker, so that rows are handled in source order. The job
// waits in the queue behind a parked import until the test has made its staging table, with a
// unique index on one key of the last batch; an open transaction of the test holds that key,
// so the last copy waits and the record keeps the last interim counters.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "guards_util.h"

namespace {

using testsupport::MustExec;

// Rows 1..kRows: row 3 is rejected, row 5 repeats row 4 (a duplicate, except in a campaign),
// row 100000 is rejected; every other row is accepted. The 100000th accepted row (100003, or
// 100002 in a campaign) fills the first batch, whose copy runs while rows are still coming.
// The rows after it form the last batch.
constexpr int kRows = 100006;
constexpr int kHeldRow = 100005;

struct Kind {
    std::string name;
    std::string staging;  // staging table prefix
    std::string ddl;      // the kind's staging table, {} = the import id
    std::string keyColumn;
    bool countsAfterCopy;
    bool countsDuplicates;
};

std::string PhoneKey(int r) { return fmt::format("1201{:07d}", r); }
std::string UrlKey(int r) { return fmt::format("https://counters.example/{}", r); }

int64_t Segments(int64_t importId) {
    return MustExec("select total_segments from import_service where import_id = $1",
                    {db::P(importId)})
        .Int(0, 0);
}

TEST(GuardCounters, InterimCountersWhileTheJobRuns) {
    REQUIRE_TEST_DB();
    testsupport::ServiceProcess svc(
        std::map<std::string, std::string>{{"IMPORT_JOBS", "1"}, {"IMPORT_PARALLEL_WORKERS", "1"}});
    ASSERT_TRUE(svc.Started()) << svc.Output();

    const Kind kinds[] = {
        {"stop list", "tmp_stop_list_",
         "CREATE UNLOGGED TABLE tmp_stop_list_{} ( phone_number varchar NOT NULL COLLATE \"C\" )",
         "phone_number", true, true},
        {"short link book", "tmp_short_link_",
         "CREATE UNLOGGED TABLE tmp_short_link_{} ( shortlink_url VARCHAR COLLATE "
         "pg_catalog.\"C\" NOT NULL, shortlink_name VARCHAR, custom_1 VARCHAR, custom_2 VARCHAR )",
         "shortlink_url", true, true},
        {"contacts", "tmp_contact_",
         "CREATE UNLOGGED TABLE tmp_contact_{} ( phone_book_id INTEGER NOT NULL, phone_number "
         "VARCHAR COLLATE pg_catalog.\"C\" NOT NULL, state VARCHAR COLLATE pg_catalog.\"C\", tz "
         "VARCHAR COLLATE pg_catalog.\"C\", first_name VARCHAR, last_name VARCHAR, gender "
         "VARCHAR, custom_1 VARCHAR, custom_2 VARCHAR, custom_3 VARCHAR )",
         "phone_number", false, true},
        {"campaign", "tmp_campaign_",
         "CREATE UNLOGGED TABLE tmp_campaign_{} ( campaign_id INTEGER, address_id BIGINT, "
         "dst_address TEXT, message_text TEXT, encoding TEXT, total_segments INTEGER, "
         "placeholders JSONB, shortlink_id BIGINT, customer_id INTEGER, src_address VARCHAR, "
         "url_extra INTEGER, template_id INTEGER )",
         "dst_address", false, false},
    };

    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const bool links = kind.name == "short link book";
        auto key = [&](int r) { return links ? UrlKey(r) : PhoneKey(r); };
        std::string text;
        text.reserve(kRows * 40);
        for (int r = 1; r <= kRows; ++r) {
            if (r == 3 || r == 100000)
                text += links ? ",no url" : "no number";
            else
                text += key(r == 5 ? 4 : r);
            text += '\n';
        }

        std::string path;
        guards::Form form = {{"source_type", "source-text"}, {"text", text}};
        std::string heldInsert;
        if (kind.name == "stop list") {
            auto customer = importtest::NewCustomer();
            path = "/stop_list/import";
            form.insert({{"mapping", R"({"phone_number": 0})"},
                         {"country_id", "1"},
                         {"user_id", std::to_string(customer.webUserId)}});
            heldInsert = "insert into {} (phone_number) values ($1)";
        } else if (links) {
            path = fmt::format("/shortlink_book/{}/import", guards::NewLinkBook());
            form.insert(
                {{"mapping", R"({"shortlink_url": 0, "shortlink_name": 1})"}, {"user_id", "1"}});
            heldInsert = "insert into {} (shortlink_url) values ($1)";
        } else if (kind.name == "campaign") {
            path = "/campaign/import";
            form.insert({{"mapping", R"({"phone_number": 0})"},
                         {"user_id", "1"},
                         {"country_id", "1"},
                         {"campaign_name", "guard counters"},
                         {"connection_id", "7"},
                         {"msg_templates", R"({"id": 1, "text": "Hi", "enabled": true})"}});
            heldInsert = "insert into {} (dst_address) values ($1)";
        } else {
            const int64_t book = MustExec(
                                     "insert into phone_book (customer_id, country_id, "
                                     "phone_book_name) values (1, 1, 'guard counters') "
                                     "returning phone_book_id")
                                     .Int(0, 0);
            path = fmt::format("/phone_book/{}/import", book);
            form.insert({{"mapping", R"({"phone_number": 0})"}, {"user_id", "1"}});
            heldInsert =
                fmt::format("insert into {{}} (phone_book_id, phone_number) values ({}, $1)", book);
        }

        guards::BlockedLinkImport front(svc);
        front.lock().WaitBlocked("the import in front runs");
        const int64_t id = guards::PostImport(svc, path, form);
        ASSERT_EQ(guards::Status(id), 0);
        const std::string staging = kind.staging + std::to_string(id);
        MustExec(fmt::format(fmt::runtime(kind.ddl), id));
        MustExec(fmt::format("CREATE UNIQUE INDEX {0}_key ON {0} ({1}) WHERE {1} = {2}", staging,
                             kind.keyColumn, db::QuoteLiteral(key(kHeldRow))));
        guards::LockHolder held(fmt::format(fmt::runtime(heldInsert), staging),
                                {db::P(key(kHeldRow))});
        front.Release();

        held.WaitBlocked("the last batch copy waits");
        auto interim = importtest::ReadRecord(id);
        EXPECT_EQ(interim.status, 1);
        EXPECT_EQ(interim.skipped, 0);
        EXPECT_EQ(interim.inserted, 0);
        const int dup = kind.countsDuplicates ? 1 : 0;
        EXPECT_EQ(interim.duplicated, dup);
        if (kind.countsAfterCopy) {
            // Written after the first batch copy: rows 1..100003 handled.
            EXPECT_EQ(interim.errors, 2);
            EXPECT_GE(interim.total, 100003);
        } else {
            // Written at 100000 processed rows, before row 100000 was checked.
            EXPECT_EQ(interim.errors, 1);
            EXPECT_GE(interim.total, 100000);
        }
        if (kind.name == "campaign") {
            EXPECT_EQ(Segments(id), 99999 - 1);
        }
        EXPECT_LE(interim.total, kRows);

        held.Release();
        auto done = guards::WaitJobEnd(svc, id);
        EXPECT_EQ(done.status, 2) << done.error.value_or("");
        EXPECT_EQ(done.total, kRows);
        EXPECT_EQ(done.inserted, kRows - 2 - dup);
        EXPECT_EQ(done.errors, 2);
        EXPECT_EQ(done.duplicated, dup);
        if (kind.name == "campaign") {
            EXPECT_EQ(Segments(id), kRows - 2);
        }
        EXPECT_FALSE(importtest::TableExists(staging));
    }
}

}  // namespace

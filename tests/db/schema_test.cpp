// The platform database stand-in (db/schema.sql, db/seed.sql): name resolution under the
// service's search path, the reservation functions and the reference data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "db/pg.h"
#include "support/test_db.h"

namespace {

// Checks that the test database behaves as the service expects: names resolve through the search
// path, the reservation functions hand out ids and create the partitions for them, and the seeded
// reference rows are there. Statements go through one lazily built pool whose connections carry
// the search path, mostly by way of helpers that record a failure and return an empty result.
// Reservation tests make their own book, task or campaign, then work out the expected partition
// name from the id and look it up. Rows they add mostly stay behind, so many checks are lower
// bounds rather than exact values.
constexpr const char* kSearchPath = "public,tessal,sms_master";
// A book's ids start at its own id times one billion, so book 7 begins at 7000000000 and the
// books' ranges do not overlap.
constexpr int64_t kBillion = 1000000000;

// A pool whose connections use the service's search path explicitly, whatever the database's
// default is.
db::Pool* PlatformPool() {
    // The initialiser runs once, on the first call, and later calls share the result. It yields a
    // null pool when no connection string is configured, which REQUIRE_PLATFORM_DB turns into a
    // test failure instead of a null dereference.
    static std::unique_ptr<db::Pool> pool = [] {
        std::string ci = testsupport::TestConninfo();
        if (ci.empty()) return std::unique_ptr<db::Pool>();
        // Appended as one more keyword of the connection string, so the server applies the path
        // when a connection starts. The value is split at spaces, which is why the path is written
        // without any.
        ci += std::string(" options='-c search_path=") + kSearchPath + "'";
        return std::make_unique<db::Pool>(ci, 4);
    }();
    return pool.get();
}

// Uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
// value. After a failure the caller gets an empty result and carries on, so it has to check for
// rows before reading a cell. A statement that succeeds with no rows passes here.
db::Rows Must(const std::string& sql, const db::Params& params = {}) {
    auto r = PlatformPool()->Exec(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? r.value() : db::Rows();
}

// Differs from Must in that QueryRow treats a result without rows as an error, so this also
// records a failure when nothing is found. Use Must where an empty answer is legitimate.
db::Rows MustRow(const std::string& sql, const db::Params& params = {}) {
    auto r = PlatformPool()->QueryRow(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().text());
    return r.ok() ? r.value() : db::Rows();
}

// to_regclass looks the name up as a query would, along the connection's search path, and gives
// NULL instead of an error for an unknown one. That makes it usable for checking absence too.
bool Exists(const std::string& relation) {
    auto r = MustRow("select to_regclass($1) is not null", {db::P(relation)});
    return !r.empty() && r.Bool(0, 0);
}

// Joins the book, padded to four digits, and the number of the million within the book, padded to
// three: contact, book 1, part 0 gives contact_0001000, and part 2 gives contact_0001002. The
// widths are minimums, so a book above 9999 makes a longer name.
std::string BookPartition(const char* prefix, int64_t book, int64_t part) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s_%04lld%03lld", prefix, static_cast<long long>(book),
                  static_cast<long long>(part));
    return buf;
}

// Takes the id itself, not a partition number, and divides by 1000 with the remainder dropped. Ids
// 0 to 999 share suffix 000000, and 1234 gives 000001.
std::string SixDigitPartition(const char* prefix, int64_t id) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s_%06lld", prefix, static_cast<long long>(id / 1000));
    return buf;
}

// Makes a fresh book per call so that its reservations start from offset 0 whatever earlier runs
// did. Returns 0 when the insert fails, which callers rule out before computing ranges from it.
int64_t NewPhoneBook() {
    auto r = MustRow(
        "insert into phone_book (customer_id, country_id, phone_book_name) "
        "values (1, 1, 'schema test') returning phone_book_id");
    return r.empty() ? 0 : r.Int(0, 0);
}

// Short link counterpart of NewPhoneBook, with the same use of 0 for a failed insert.
int64_t NewShortLinkBook() {
    auto r = MustRow(
        "insert into shortlink_book (customer_id, shortlink_book_name) "
        "values (1, 'schema test') returning shortlink_book_id");
    return r.empty() ? 0 : r.Int(0, 0);
}

// A macro rather than a function because the checks have to leave the test body itself; a return
// inside a helper would let the test run on. It comes first in a test, before any helper touches
// the pool.
#define REQUIRE_PLATFORM_DB() \
    REQUIRE_TEST_DB();        \
    ASSERT_NE(PlatformPool(), nullptr)

TEST(PlatformSchema, UnqualifiedNamesResolveUnderTheServiceSearchPath) {
    REQUIRE_PLATFORM_DB();
    // The list mixes base names with a few partitions, since some statements address a partition
    // such as message_000000 directly and that name must resolve without a schema as well.
    const std::vector<std::string> names = {"import_service",
                                            "web_user",
                                            "country",
                                            "country_code",
                                            "country_region",
                                            "country_region_code",
                                            "first_names",
                                            "phone_book",
                                            "contact",
                                            "contact_history",
                                            "stop_list",
                                            "stop_log",
                                            "shortlink",
                                            "shortlink_domain",
                                            "campaign",
                                            "campaign_partition",
                                            "reply_action",
                                            "reply_keyword",
                                            "thesaurus_group",
                                            "thesaurus_word",
                                            "thesaurus_scn",
                                            "task",
                                            "nl_product",
                                            "message_000000",
                                            "task_data_000000",
                                            "contact_0001000",
                                            "contact_history_0001000"};
    for (const auto& name : names) EXPECT_TRUE(Exists(name)) << name;
}

TEST(PlatformSchema, QualifiedAndUnqualifiedNamesAreTheSameTable) {
    REQUIRE_PLATFORM_DB();
    struct Case {
        const char* unqualified;
        const char* qualified;
    };
    const Case cases[] = {
        {"phone_book", "tessal.phone_book"},
        {"phone_book_folder", "tessal.phone_book_folder"},
        {"country", "sms_master.country"},
        {"country_region", "sms_master.country_region"},
        {"nl_product", "sms_master.nl_product"},
        {"shortlink_domain", "tessal.shortlink_domain"},
        {"shortlink_hashtag", "tessal.shortlink_hashtag"},
        {"shortlink_hashtag_domain", "tessal.shortlink_hashtag_domain"},
    };
    for (const auto& c : cases) {
        // Comparing object ids rather than names shows that both spellings reach the same
        // relation, and would catch a second table of the same name in a schema that comes earlier
        // on the path.
        auto r = MustRow("select to_regclass($1)::oid = to_regclass($2)::oid",
                         {db::P(c.unqualified), db::P(c.qualified)});
        ASSERT_FALSE(r.empty());
        EXPECT_TRUE(r.Bool(0, 0)) << c.unqualified << " vs " << c.qualified;
    }
}

TEST(PlatformSchema, TaskWrittenUnqualifiedLandsInNlTaskWithDefaults) {
    REQUIRE_PLATFORM_DB();
    // The object store's insert: quoted table name, RETURNING of every tagged column.
    auto ins = MustRow(
        "insert into \"task\" (\"task_id\", \"customer_id\", \"country_id\", \"user_id\", "
        "\"task_name\", \"task_status\", \"num_rows\", \"num_columns\", "
        "\"phone_number_column_id\", \"total_items\", \"nl_product_id\") values "
        "(nextval('nl.task_id_seq'), $1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
        "returning \"task_id\",\"task_name\",\"phone_book_id\"",
        {db::P("1"), db::P("1"), db::P("1"), db::P("Task via view"), db::P("2"), db::P("8"),
         db::P("14"), db::P("3"), db::P("8"), db::P("1")});
    ASSERT_FALSE(ins.empty());
    int64_t task_id = ins.Int(0, 0);
    // phone_book_id was not among the inserted columns, so the returned row must show NULL for it.
    EXPECT_TRUE(ins.IsNull(0, 2));
    // Reads from nl.task although the insert named only "task", which shows where the row really
    // went. The join resolves product id 1 to its name, and created_ts was never supplied, so a
    // value there comes from a default.
    auto back = MustRow(
        "select t.num_columns, t.phone_number_column_id, p.product_name, t.task_name, "
        "t.phone_book_id, t.created_ts is not null from nl.task t join sms_master.nl_product p "
        "on t.nl_product_id = p.product_id where t.task_id = $1",
        {db::P(task_id)});
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.Int(0, 0), 14);
    EXPECT_EQ(back.Int(0, 1), 3);
    EXPECT_EQ(back.Text(0, 2), "VidoVavo");
    EXPECT_EQ(back.Text(0, 3), "Task via view");
    EXPECT_TRUE(back.Bool(0, 5));
}

TEST(PlatformSchema, ImportStatusDefaultsToZeroAndIdsAreGenerated) {
    REQUIRE_PLATFORM_DB();
    auto first = MustRow(
        "insert into import_service (\"import_user_id\", \"import_type\", \"import_skip\", "
        "\"import_mapping\") values ($1, $2, $3, $4) returning import_id",
        {db::P("1"), db::P("2"), db::P("0"), db::P("{\"phone_number\": 0}")});
    auto second = MustRow(
        "insert into import_service (\"import_user_id\", \"import_type\", \"import_skip\", "
        "\"import_mapping\") values ($1, $2, $3, $4) returning import_id",
        {db::P("1"), db::P("0"), db::P("1"), db::P("{}")});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // A lower bound, not an exact id, because the sequence keeps advancing from run to run on the
    // same database.
    EXPECT_GE(first.Int(0, 0), 100);
    EXPECT_NE(first.Int(0, 0), second.Int(0, 0));
    // None of these four columns was in the insert. A new import must start with status 0, no
    // errors and a row total of 0.
    auto rec = MustRow(
        "select import_status, import_error is null, last_errors is null, rows_total "
        "from import_service where import_id = $1",
        {db::P(first.Int(0, 0))});
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.Int(0, 0), 0);
    EXPECT_TRUE(rec.Bool(0, 1));
    EXPECT_TRUE(rec.Bool(0, 2));
    EXPECT_EQ(rec.Int(0, 3), 0);
    // The customer lookup of an import through its web user.
    auto customer = MustRow(
        "select wu.customer_id, wu.web_user_id from import_service ims inner join web_user wu "
        "on ims.import_user_id = wu.web_user_id where ims.import_id = $1",
        {db::P(first.Int(0, 0))});
    ASSERT_FALSE(customer.empty());
    EXPECT_EQ(customer.Int(0, 0), 1);
    EXPECT_EQ(customer.Int(0, 1), 1);
}

TEST(CreateContactPartitions, ReservesDisjointRangesAndCreatesTheirPartitions) {
    REQUIRE_PLATFORM_DB();
    int64_t book = NewPhoneBook();
    ASSERT_GT(book, 0);
    const std::string sql =
        "select o_min_contact_id, o_max_contact_id from create_contact_partitions($1, $2)";
    // 2500000 ids cover offsets 0 to 2499999. At one million ids per partition that needs parts 0,
    // 1 and 2, and part 3 must not appear.
    auto first = MustRow(sql, {db::P(book), db::P(int64_t{2500000})});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.Int(0, 0), book * kBillion);
    EXPECT_EQ(first.Int(0, 1), book * kBillion + 2499999);
    for (int part = 0; part < 3; ++part) {
        EXPECT_TRUE(Exists(BookPartition("contact", book, part))) << part;
        EXPECT_TRUE(Exists(BookPartition("contact_history", book, part))) << part;
    }
    EXPECT_FALSE(Exists(BookPartition("contact", book, 3)));

    // Ten more ids must continue right after the first range, at offsets 2500000 to 2500009,
    // without a gap or an overlap.
    auto second = MustRow(sql, {db::P(book), db::P(int64_t{10})});
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.Int(0, 0), first.Int(0, 1) + 1);
    EXPECT_EQ(second.Int(0, 1), second.Int(0, 0) + 9);
    auto seq =
        MustRow("select contact_id_seq from phone_book where phone_book_id = $1", {db::P(book)});
    ASSERT_FALSE(seq.empty());
    // The book stores the next free offset, not a full id: 2500000 + 10.
    EXPECT_EQ(seq.Int(0, 0), 2500010);

    // Zero contacts: an empty range at the next free id, nothing reserved.
    auto none = MustRow(sql, {db::P(book), db::P(int64_t{0})});
    ASSERT_FALSE(none.empty());
    // The next free offset is still 2500010, so the minimum lands there and the maximum one below
    // it. A caller that loops from minimum to maximum then does nothing.
    EXPECT_EQ(none.Int(0, 0), second.Int(0, 1) + 1);
    EXPECT_EQ(none.Int(0, 1), none.Int(0, 0) - 1);

    // The service's insert goes through the parent table into the reserved partitions.
    Must(
        "INSERT INTO contact ( contact_id, phone_book_id, phone_number ) "
        "SELECT $1::bigint - 1 + row_number() over (), $2, n "
        "FROM unnest(array['12015550001', '12015550002']) n",
        {db::P(first.Int(0, 0)), db::P(book)});
    // Counting in the partition itself shows where the rows were routed; a count on the parent
    // would pass wherever they had gone.
    auto in_part = MustRow("select count(*) from " + BookPartition("contact", book, 0));
    ASSERT_FALSE(in_part.empty());
    EXPECT_EQ(in_part.Int(0, 0), 2);
    // Ids beyond the reserved partitions have nowhere to go.
    auto outside = PlatformPool()->Exec(
        "insert into contact (contact_id, phone_book_id, phone_number) values ($1, $2, 'x')",
        {db::P(book * kBillion + 5000000), db::P(book)});
    // Offset 5000000 belongs to part 5, and only parts 0 to 2 were created, so the insert has to
    // be refused.
    EXPECT_FALSE(outside.ok());
}

TEST(CreateContactPartitions, UnknownBookIsAnError) {
    REQUIRE_PLATFORM_DB();
    // Goes to the pool directly because Must would record the expected error as a failure. The
    // message has to contain the book's id so that the cause can be found from the text alone.
    auto r = PlatformPool()->Exec("select * from create_contact_partitions(987654, 1)");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("987654"), std::string::npos) << r.error().text();
}

TEST(CreateShortlinkPartitions, RangesCrossingAMillionGetBothPartitions) {
    REQUIRE_PLATFORM_DB();
    int64_t book = NewShortLinkBook();
    ASSERT_GT(book, 0);
    const std::string sql = "SELECT o_min_contact_id from create_shortlink_partitions($1, $2)";
    // The first call takes offsets 0 to 999998, one short of a full million. The two ids of the
    // second call are then 999999 and 1000000, on either side of the boundary, so that call has to
    // provide part 1 as well.
    auto first = MustRow(sql, {db::P(book), db::P(int64_t{999999})});
    auto second = MustRow(sql, {db::P(book), db::P(int64_t{2})});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first.Int(0, 0), book * kBillion);
    // Only the minimum is returned to this query; the caller numbers its rows upward from it.
    EXPECT_EQ(second.Int(0, 0), book * kBillion + 999999);
    EXPECT_TRUE(Exists(BookPartition("shortlink", book, 0)));
    EXPECT_TRUE(Exists(BookPartition("shortlink", book, 1)));
    EXPECT_FALSE(Exists(BookPartition("shortlink", book, 2)));
    // row_number() starts at 1, so subtracting 1 gives the first link the reserved minimum itself.
    // The two rows end up in different partitions.
    Must(
        "INSERT INTO shortlink ( shortlink_id, shortlink_book_id, shortlink_url, shortlink_name, "
        "custom_1, custom_2 ) SELECT $1::bigint - 1 + row_number() over (), $2, u, NULL, NULL, "
        "NULL FROM unnest(array['https://a.example/1', 'https://a.example/2']) u",
        {db::P(second.Int(0, 0)), db::P(book)});
    // Counts through the parent table, which sees both partitions. campaign_count was not
    // inserted, so a minimum of 0 shows its default on both rows.
    auto counts = MustRow(
        "select count(*), min(campaign_count) from shortlink "
        "where shortlink_book_id = $1",
        {db::P(book)});
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.Int(0, 0), 2);
    EXPECT_EQ(counts.Int(0, 1), 0);
}

TEST(GetTaskPartition, NewTaskIdsWithDataPartitionsUnderTheNlSearchPath) {
    REQUIRE_PLATFORM_DB();
    // The search path belongs to the session, so one connection is held for the change, the calls
    // that need it and the restore. Going through the pool could run them on different
    // connections.
    auto lease = PlatformPool()->Acquire();
    ASSERT_TRUE(lease.ok()) << lease.error().text();
    auto& conn = *lease.value();
    ASSERT_TRUE(conn.Exec("set search_path to nl").ok());
    auto a = conn.QueryRow("select o_partition_id, o_task_id from get_task_partition($1, $2)",
                           {db::P("1"), db::P("10")});
    // A request with 0 as the second argument must still hand out a new task id.
    auto b = conn.QueryRow("select o_partition_id, o_task_id from get_task_partition($1, $2)",
                           {db::P("1"), db::P("0")});
    // The path is restored before the two results are checked. A failed ASSERT returns at once,
    // and doing it later would give the pool back a connection that resolves names differently.
    ASSERT_TRUE(conn.Exec(std::string("set search_path to ") + kSearchPath).ok());
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    int64_t task_a = a->Int(0, 1);
    EXPECT_GE(task_a, 100);
    EXPECT_NE(task_a, b->Int(0, 1));
    // The partition number is the task id divided by 1000, so task 100 belongs to partition 0 and
    // its rows go to task_data_000000.
    EXPECT_EQ(a->Int(0, 0), task_a / 1000);
    const std::string part = SixDigitPartition("task_data", task_a);
    EXPECT_TRUE(Exists(part));
    // The move statement of the number-lookup import, unqualified.
    auto moved = conn.Exec("insert into " + part +
                               " (task_id, nl_status, row_id, phone_number, c0, c1, c2, c3, c4, "
                               "c5, c6, c7, c8, c9) select $1, $2, 1, '12015550101', 'a', NULL, "
                               "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
                           {db::P(task_a), db::P("0")});
    ASSERT_TRUE(moved.ok()) << moved.error().text();
}

TEST(GetCampaignPartition, NewCampaignsWithMessagePartitionAndCounterRow) {
    REQUIRE_PLATFORM_DB();
    const std::string sql =
        "select o_partition_id, o_campaign_id from get_campaign_partition($1, $2)";
    // Two reservations with the same arguments must produce two campaigns, hence the check below
    // that the ids differ.
    auto a = MustRow(sql, {db::P("1"), db::P("0")});
    auto b = MustRow(sql, {db::P("1"), db::P("0")});
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    int64_t campaign = a.Int(0, 1);
    EXPECT_GE(campaign, 1000);
    EXPECT_NE(campaign, b.Int(0, 1));
    EXPECT_EQ(a.Int(0, 0), campaign / 1000);
    // Campaign 1000 would be in partition 1 and so in message_000001.
    const std::string part = SixDigitPartition("message", campaign);
    EXPECT_TRUE(Exists(part));
    // Adding 0 leaves the counter as it is. The statement is there to show that a reservation also
    // made the partition's counter row: without one, RETURNING gives no row and MustRow fails.
    auto counter = MustRow(
        "update campaign_partition set last_ts = now(), num_messages = num_messages + $1 "
        "where partition_id = $2 returning num_messages",
        {db::P("0"), db::P(a.Int(0, 0))});
    EXPECT_EQ(counter.size(), 1);
    // The database's own naming function has to agree with the name built here from the campaign
    // id.
    auto name =
        MustRow("select get_partition_name_by_campaign_id('message', $1)", {db::P(campaign)});
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.Text(0, 0), part);
}

TEST(GetPartitionNameByCampaignId, NamesExistingPartitionsOnly) {
    REQUIRE_PLATFORM_DB();
    struct Case {
        int64_t campaign;
        const char* name;  // nullptr: no such partition
    };
    // Campaigns 1 and 999 fall in the first thousand and share a partition. 987654321 would need
    // number 987654, which does not exist.
    const Case cases[] = {{1, "message_000000"}, {999, "message_000000"}, {987654321, nullptr}};
    for (const auto& c : cases) {
        // Called on the pool, not through MustRow, since for the last case an error is the
        // expected answer.
        auto r = PlatformPool()->QueryRow("select get_partition_name_by_campaign_id('message', $1)",
                                          {db::P(c.campaign)});
        if (c.name == nullptr) {
            EXPECT_FALSE(r.ok()) << c.campaign;
        } else {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r->Text(0, 0), c.name);
        }
    }
}

TEST(GetShortlink, AnswersDistinctCodesOfLettersAndDigits) {
    REQUIRE_PLATFORM_DB();
    const std::string sql = "SELECT get_shortlink($1, $2, $3, $4, $5, $6, $7)";
    auto a = MustRow(sql, {db::P("acme.click"), db::P("https://d"), db::P("https://m"),
                           db::P("https://p"), db::P("1000"), db::P("3"), db::Null()});
    // Repeats the same targets and limit and adds only an expiry time. The codes must differ all
    // the same, so a code identifies one request and not one target address.
    auto b = MustRow(
        sql, {db::P("acme.click"), db::P("https://d"), db::P("https://m"), db::P("https://p"),
              db::P("1000"), db::P("3"), db::P("2024-12-31 18:30:00Z")});
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const auto alphanumeric = [](const std::string& s) {
        // The character is taken as unsigned because isalnum has undefined behaviour for negative
        // values, which a plain char can hold. The emptiness check is needed because all_of is
        // true for an empty string.
        return !s.empty() && std::all_of(s.begin(), s.end(),
                                         [](unsigned char c) { return std::isalnum(c) != 0; });
    };
    EXPECT_TRUE(alphanumeric(a.Text(0, 0))) << a.Text(0, 0);
    EXPECT_TRUE(alphanumeric(b.Text(0, 0))) << b.Text(0, 0);
    EXPECT_NE(a.Text(0, 0), b.Text(0, 0));
    // Compares the expiry on the server, where both sides are points in time, so the session's
    // time zone does not affect the result.
    auto stored = MustRow(
        "select desktop_url, redirect_limit, expire_ts = '2024-12-31 18:30:00Z' "
        "from shortlink_code where code = $1",
        {db::P(b.Text(0, 0))});
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.Text(0, 0), "https://d");
    EXPECT_EQ(stored.Int(0, 1), 3);
    EXPECT_TRUE(stored.Bool(0, 2));
}

TEST(InsertCampaignMessage, NumbersMessagesWithinTheirCampaign) {
    REQUIRE_PLATFORM_DB();
    // A newly reserved campaign has no messages yet, which is what allows exact numbers 1 and 2
    // below.
    auto reserved =
        MustRow("select o_partition_id, o_campaign_id from get_campaign_partition(1, 0)");
    ASSERT_FALSE(reserved.empty());
    int64_t campaign = reserved.Int(0, 1);
    const std::string sql =
        "select insert_campaign_message($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
    auto first = MustRow(sql, {db::P("1"), db::P(campaign), db::P(""), db::P("12015550101"),
                               db::P("gsm7"), db::P(true), db::P("Hi again"),
                               db::P("{\"reply_number\": 1}"), db::P("1"), db::Null()});
    // Changes the source address, the encoding and the text, including characters outside ASCII,
    // to show that the numbering depends on the campaign alone.
    auto second = MustRow(
        sql, {db::P("1"), db::P(campaign), db::P("12025550100"), db::P("12015550101"),
              db::P("ucs2"), db::P(true), db::P("Привет"), db::P("{}"), db::P("1"), db::P("77")});
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    char prefix[32];
    // Nine digits of campaign and a dash, then twelve digits of message number: campaign 1000
    // starts with M000001000-000000000001.
    std::snprintf(prefix, sizeof prefix, "M%09lld-", static_cast<long long>(campaign));
    EXPECT_EQ(first.Text(0, 0), std::string(prefix) + "000000000001");
    EXPECT_EQ(second.Text(0, 0), std::string(prefix) + "000000000002");
    // Read back as the reply endpoint does: from the partition named by the id's digits.
    auto row = MustRow(
        "select src_address is null, ignore_stop_list, placeholders->>'reply_number', "
        "url_extra, encoding from message_" +
            first.Text(0, 0).substr(1, 6) + " where \"message_id\" = $1",
        {db::P(first.Text(0, 0))});
    ASSERT_FALSE(row.empty());
    // The source address was passed as an empty string and has to be stored as NULL.
    EXPECT_TRUE(row.Bool(0, 0));
    EXPECT_TRUE(row.Bool(0, 1));
    EXPECT_EQ(row.Text(0, 2), "1");
    EXPECT_TRUE(row.IsNull(0, 3));
    EXPECT_EQ(row.Text(0, 4), "gsm7");
}

TEST(InsertCampaignMessage, ContinuesAfterTheLastMessageOfTheCampaign) {
    REQUIRE_PLATFORM_DB();
    // Seeded campaign 1 holds M000000001-000000000001..3; other tests may add more.
    auto before = MustRow(
        "select max(split_part(message_id, '-', 2)::bigint) from message_000000 "
        "where campaign_id = 1");
    // Runs after the maximum was read, so the new number must be larger than it.
    auto r = MustRow(
        "select insert_campaign_message(1, 1, '', '12015550101', 'gsm7', true, "
        "'x', '{}', 1, NULL)");
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(r.empty());
    const std::string id = r.Text(0, 0);
    // The length is one letter, nine digits, a dash and twelve digits. It is asserted because the
    // substr and stoll below rely on this layout and would throw on a shorter id.
    ASSERT_EQ(id.size(), 23u) << id;
    EXPECT_EQ(id.substr(0, 11), "M000000001-");
    EXPECT_GE(before.Int(0, 0), 3);
    // Only greater, not exactly one more, because another test may add a message to campaign 1
    // between the two statements.
    EXPECT_GT(std::stoll(id.substr(11)), before.Int(0, 0)) << id;
}

// Longest matching code whose length bounds admit the whole number, as the country detector
// picks it.
TEST(SeedCountries, CodesTellSharedCallingCodesApart) {
    REQUIRE_PLATFORM_DB();
    struct Case {
        const char* number;
        const char* iso2;  // "" for no country
    };
    // The first four numbers all begin with 1 and the next two with 7, yet belong to different
    // countries, so the longest code has to win. The last three must find nothing: 1201555012 is
    // one digit short of a full number, 120155501234 is one digit too long, and 999 matches no
    // code.
    const Case cases[] = {
        {"12015550123", "US"}, {"14165550123", "CA"}, {"17875550123", "PR"},  {"18765550123", "JM"},
        {"74951234567", "RU"}, {"77011234567", "KZ"}, {"447911123456", "GB"}, {"4930123456", "DE"},
        {"61212345678", "AU"}, {"1201555012", ""},    {"120155501234", ""},   {"999", ""},
    };
    for (const auto& c : cases) {
        auto r = Must(
            "select c.country_iso2 from country_code cc join country c "
            "on c.country_id = cc.country_id where $1 like cc.code || '%' "
            "and (cc.min_len is null or length($1) >= cc.min_len) "
            "and (cc.max_len is null or length($1) <= cc.max_len) "
            "order by length(cc.code) desc limit 1",
            {db::P(c.number)});
        // No row is a valid answer, so it is read as an empty string and compared with the empty
        // iso2 of those cases.
        EXPECT_EQ(r.empty() ? std::string() : r.Text(0, 0), c.iso2) << c.number;
    }
    auto count = MustRow("select count(*) from sms_master.country");
    ASSERT_FALSE(count.empty());
    EXPECT_GE(count.Int(0, 0), 20);
}

TEST(SeedRegions, RegionCodesAreWholeNumberPrefixes) {
    REQUIRE_PLATFORM_DB();
    struct Case {
        const char* number;
        int64_t country_id;
        const char* region;  // "" for none
        const char* tz;      // "" for NULL
    };
    // The 800 number has a region but no time zone, while the 999 number has no region at all. The
    // country id is part of the query because countries 1 and 2 both have numbers that begin with
    // 1.
    const Case cases[] = {
        {"12015550123", 1, "NJ", "America/New_York"},
        {"13105550123", 1, "CA", "America/Los_Angeles"},
        {"18005550123", 1, "NG", ""},
        {"14165550123", 2, "ON", "America/Toronto"},
        {"74951234567", 7, "MOW", "Europe/Moscow"},
        {"19995550123", 1, "", ""},
    };
    for (const auto& c : cases) {
        // coalesce turns a NULL time zone into an empty string, so the expected value can be a
        // plain string. Ordering by code length picks the most specific prefix.
        auto r = Must(
            "select r.country_region_code, coalesce(r.country_region_tz, '') "
            "from country_region_code rc join country_region r "
            "on r.country_region_id = rc.country_region_id "
            "where r.country_id = $2 and $1 like rc.code || '%' "
            "order by length(rc.code) desc limit 1",
            {db::P(c.number), db::P(c.country_id)});
        EXPECT_EQ(r.empty() ? std::string() : r.Text(0, 0), c.region) << c.number;
        // Without a matching region there is no row to read a time zone from, and the region check
        // above has already covered that case.
        if (!r.empty()) {
            EXPECT_EQ(r.Text(0, 1), c.tz) << c.number;
        }
    }
}

TEST(SeedData, DocumentedRowsArePresent) {
    REQUIRE_PLATFORM_DB();
    auto book = MustRow(
        "select phone_book_name, f.folder from tessal.phone_book b left join "
        "tessal.phone_book_folder f on b.folder_id = f.folder_id where b.phone_book_id = $1",
        {db::P("1")});
    ASSERT_FALSE(book.empty());
    EXPECT_EQ(book.Text(0, 0), "US customers");
    EXPECT_EQ(book.Text(0, 1), "Retail clients");
    // This partition is part 0 of book 1, the same book whose name and folder were just read.
    auto contacts = MustRow("select count(*) from contact_0001000");
    ASSERT_FALSE(contacts.empty());
    EXPECT_GE(contacts.Int(0, 0), 5);
    auto genders = MustRow(
        "select count(*), count(*) filter (where gender = 'M'), "
        "count(*) filter (where gender = 'F') from first_names");
    ASSERT_FALSE(genders.empty());
    EXPECT_GE(genders.Int(0, 0), 200);
    // The two gender counts add up to the total only if no row has a NULL or a third value.
    EXPECT_EQ(genders.Int(0, 1) + genders.Int(0, 2), genders.Int(0, 0));
    auto product = MustRow(
        "select product_id from sms_master.nl_product where product_name = "
        "'VidoVavo'");
    EXPECT_EQ(product.size(), 1);
    // The parameter is an array literal, so the query matches either hashtag. A domain linked to
    // both would appear twice without distinct, and the ordering makes the two positions below
    // predictable.
    auto domains = Must(
        "select distinct sd.domain_name from tessal.shortlink_hashtag_domain shd left join "
        "tessal.shortlink_domain sd on shd.domain_id = sd.domain_id left join "
        "tessal.shortlink_hashtag sh on sh.hashtag_id = shd.hashtag_id where sh.hashtag = "
        "ANY($1::varchar[]) order by 1",
        {db::P("{promo,spring}")});
    ASSERT_EQ(domains.size(), 2);
    EXPECT_EQ(domains.Text(0, 0), "acme.click");
    EXPECT_EQ(domains.Text(1, 0), "promo.acme.link");
}

TEST(Thesaurus, WordChangesRaiseTheCustomersChangeNumber) {
    REQUIRE_PLATFORM_DB();
    auto group = MustRow(
        "insert into thesaurus_group (\"group\", customer_id) values ('schema test', 2) "
        "returning group_id");
    ASSERT_FALSE(group.empty());
    // Read after the group is inserted, so whatever that insert does to the number is already
    // included and the rise below comes from the word alone.
    auto before = MustRow("select scn from thesaurus_scn where customer_id = 2");
    Must("insert into thesaurus_word (word, group_id) values ('salut', $1)",
         {db::P(group.Int(0, 0))});
    auto after = MustRow("select scn from thesaurus_scn where customer_id = 2");
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // Any increase passes; the exact step is not part of what is checked.
    EXPECT_GT(after.Int(0, 0), before.Int(0, 0));
    // Customer 1's seeded groups as the full load reads them.
    auto words = Must(
        "select tg.group_id, tg.\"group\", tw.word_id, tw.word from thesaurus_word tw join "
        "thesaurus_group tg on tw.group_id = tg.group_id where tg.customer_id = $1 "
        "and tg.\"group\" = 'greeting' order by tw.word_id",
        {db::P("1")});
    ASSERT_EQ(words.size(), 3);
    EXPECT_EQ(words.Text(0, 3), "hi");
}

// The stop-list merge removes numbers the customer already has and logs the rest.
TEST(PlatformStatements, StopListMergeResolvesAndSkipsKnownNumbers) {
    REQUIRE_PLATFORM_DB();
    // An ordinary unlogged table, not a temporary one: the statements go through the pool and may
    // run on different connections, while a temporary table is visible only to the session that
    // made it. The truncate clears rows that an interrupted run may have left.
    Must(
        "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_stop_list_990001 ( phone_number varchar NOT "
        "NULL COLLATE \"C\" )");
    Must("truncate tmp_stop_list_990001");
    // 12015559876 is this test's own number: forget it from earlier runs.
    Must("delete from stop_list where customer_id = 1 and phone_number = '12015559876'");
    Must("insert into tmp_stop_list_990001 values ('12015550199'), ('12015559876')");
    // Removes the numbers customer 1 already has, here 12015550199, so that the insert below
    // neither logs nor adds them a second time.
    Must(
        "delete from tmp_stop_list_990001 src using stop_list tgt where tgt.customer_id = $1 "
        "AND tgt.phone_number = src.phone_number",
        {db::P("1")});
    // One statement fills both tables: the log insert returns its new rows with their generated
    // ids, and the outer insert copies them into stop_list. Because of SELECT *, the RETURNING
    // list and the stop_list column list must keep the same order.
    auto added = PlatformPool()->Exec(
        "WITH sl AS ( INSERT INTO stop_log (stop_log_ts, customer_id, country_id, phone_number, "
        "reply_action, user_id, user_comments) SELECT now(), $1, $2, phone_number, $3, $4, $5 "
        "FROM tmp_stop_list_990001 RETURNING stop_log_id, stop_log_ts, customer_id, country_id, "
        "phone_number, user_comments ) INSERT INTO stop_list (stop_log_id, stop_log_ts, "
        "customer_id, country_id, phone_number, user_comments) SELECT * FROM sl",
        {db::P("1"), db::P("1"), db::P("2"), db::P("1"), db::P("")});
    // Dropped before the result is checked, because a failed ASSERT would leave the test and the
    // table would stay behind.
    Must("DROP table IF EXISTS tmp_stop_list_990001");
    ASSERT_TRUE(added.ok()) << added.error().text();
    // Affected counts the outer insert only. Of the two staged numbers just 12015559876 is left,
    // hence 1.
    EXPECT_EQ(added->Affected(), 1);
}

// The contact merge compares a "C"-collated staging column with the contacts' numbers.
TEST(PlatformStatements, ContactMergeDropsNumbersTheBookHolds) {
    REQUIRE_PLATFORM_DB();
    Must(
        "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_contact_990002 ( phone_book_id INTEGER NOT "
        "NULL, phone_number VARCHAR COLLATE pg_catalog.\"C\" NOT NULL, state VARCHAR COLLATE "
        "pg_catalog.\"C\", tz VARCHAR COLLATE pg_catalog.\"C\", first_name VARCHAR, last_name "
        "VARCHAR, gender VARCHAR, custom_1 VARCHAR, custom_2 VARCHAR, custom_3 VARCHAR )");
    Must("truncate tmp_contact_990002");
    Must(
        "insert into tmp_contact_990002 (phone_book_id, phone_number) values "
        "(1, '12015550101'), (1, '12125550102'), (1, '12015557777')");
    // Contacts are picked by id range: for book 1 that is 1000000000 to 1999999999. The casts make
    // the product a bigint, as an integer would overflow from book 3 on.
    auto deleted = PlatformPool()->Exec(
        "delete from tmp_contact_990002 src using contact tgt where tgt.contact_id BETWEEN "
        "CAST(1000000000 AS BIGINT) * $1 AND CAST(1000000000 AS BIGINT) * ($1 + 1) - 1 and "
        "src.phone_number = tgt.phone_number",
        {db::P("1")});
    // The remaining rows are counted before the table is dropped. Two of the three staged numbers
    // are in the book, so only 12015557777 is left.
    auto left = MustRow("select count(*) from tmp_contact_990002");
    Must("DROP table IF EXISTS tmp_contact_990002");
    ASSERT_TRUE(deleted.ok()) << deleted.error().text();
    EXPECT_EQ(deleted->Affected(), 2);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.Int(0, 0), 1);
}

}  // namespace

// Database-backed row sources against the real test database. Every test works on its own
// phone books (7701-7709), campaigns (7701xxx, partition message_007701) and tasks (7702xxx,
// partition task_data_007702), which it sets up from scratch.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "api/db_source_request.h"
#include "api/source_request.h"
#include "api/status.h"
#include "db/sql_format.h"
#include "service/database.h"
#include "sources/campaign_reader.h"
#include "sources/number_lookup_reader.h"
#include "sources/phone_book_reader.h"
#include "support/test_db.h"

namespace sources {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MustExec;
using testsupport::TestPool;

// A contact id is the book id times kBillion plus an offset within the book, and a partition spans
// kMillion of those offsets. Id 7701002000000 is therefore book 7701, partition 2, offset 0.
constexpr int64_t kBillion = 1000000000;
constexpr int64_t kMillion = 1000000;

// Zero-padding fixes the widths, so book 7701 and part 1 give contact_7701001. The name must stay
// the one the reader looks for, because tests compare it with the reader's statement text and log.
std::string PartName(int64_t book, int64_t part) {
    return fmt::format("contact_{:04d}{:03d}", book, part);
}

// A fresh phone book `book` with the given counter and no contact partitions (up to 3 dropped).
void ResetBook(int64_t book, int64_t counter, const char* name = "Test book",
               std::optional<int64_t> folder = std::nullopt) {
    // Dropping the partitions also removes their contacts. Partitions 0 to 2 are covered, so a
    // test that makes a fourth one has to raise this bound or its rows survive into the next run.
    for (int i = 0; i < 3; ++i)
        MustExec(fmt::format("drop table if exists tessal.{}", PartName(book, i)));
    MustExec("delete from tessal.phone_book where phone_book_id = $1", {db::P(book)});
    // The counter in contact_id_seq decides how the reader finds contacts: with 0 it reads an id
    // range of the parent table, otherwise it looks for numbered partitions. A missing folder is
    // stored as NULL, which the reader names "No folder".
    MustExec(
        "insert into tessal.phone_book (phone_book_id, customer_id, country_id, phone_book_name, "
        "folder_id, contact_id_seq) values ($1, 1, 1, $2, $3, $4)",
        {db::P(book), db::P(name), folder ? db::P(*folder) : db::Null(), db::P(counter)});
}

// The upper bound equals the lower bound of the next part, so neighbouring partitions meet without
// a gap. Book 7701, part 1 runs from 7701001000000 to 7701002000000.
void MakePartition(int64_t book, int64_t part) {
    const int64_t lo = book * kBillion + part * kMillion;
    MustExec("select tessal.ensure_range_partition('tessal.contact', 'tessal', $1, $2, $3)",
             {db::P(PartName(book, part)), db::P(lo), db::P(lo + kMillion)});
}

// The SQL derives the book from the id by integer division, so 7701002000000 lands in book 7701
// and the two can't disagree. Empty arguments become NULL, and now() minus a NULL interval is NULL
// too, which is how a contact that never clicked is made. Call MakePartition for the id's range
// first, as the tests here do.
void AddContact(int64_t id, const std::string& phone, const std::string& firstName = "",
                const std::string& clickedAgo = "", const std::string& speed = "") {
    MustExec(
        "insert into tessal.contact (contact_id, phone_book_id, phone_number, state, first_name, "
        "last_click_ts, last_click_submit_delta) values ($1::bigint, $1::bigint / 1000000000, $2, "
        "'NY', $3, "
        "now() - $4::interval, $5::bigint)",
        {db::P(id), db::P(phone), db::TextOrNull(firstName), db::TextOrNull(clickedAgo),
         db::TextOrNull(speed)});
}

// A row error fails the test without stopping the loop, and the failed row is left out of the
// result. How the reading ended is not checked here; a test that cares must ask ReadError itself.
std::vector<Row> ReadAll(RowSource& reader) {
    std::vector<Row> rows;
    Row row{"left over"};  // the reader replaces whatever the buffer held
    while (reader.Next(row)) {
        auto err = reader.RowError();
        EXPECT_TRUE(err.ok()) << err.text();
        if (err.ok()) rows.push_back(row);
    }
    return rows;
}

// The set sorts the numbers, so tests can compare them without relying on the order rows arrive
// in. It also merges duplicates, so comparing its size with the row count shows whether a number
// came twice. Column 1 holds the phone number in the phone book layout.
std::set<std::string> Phones(const std::vector<Row>& rows, size_t col = 1) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.at(col));
    return out;
}

class DbSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from this function alone. A derived SetUp that calls it carries on
        // afterwards, so it must test IsSkipped() before it touches the pool.
        if (TestPool() == nullptr) GTEST_SKIP() << "IMPORTER_TEST_PG is not set";
    }
    // Dereferences the pool without a check, which holds because a skipped SetUp keeps the test
    // body from running.
    db::Pool& pool() { return *TestPool(); }
};

// ---------------------------------------------------------------------------------------------
// Streaming result sets

TEST_F(DbSourcesTest, CursorReadsEveryRowAcrossChunksWithBinds) {
    SqlReader sql;
    // Seven rows with a chunk size of 3 arrive as 3, 3 and 1, so the loop crosses two chunk
    // borders and ends on a partly filled chunk.
    ASSERT_TRUE((sql.Open(pool(),
                          {"select g, g::text || 'x' as t from generate_series(1, $1::int) g",
                           {db::Value(7)}},
                          3))
                    .ok());
    std::vector<std::string> got;
    base::Error err;
    while (sql.Advance(err)) got.push_back(sql.rows().Text(sql.current(), 1));
    // Advance returning false says that the rows stopped, not why. The error tells a normal end
    // from a failed fetch.
    EXPECT_TRUE(err.ok());
    EXPECT_THAT(got, ElementsAre("1x", "2x", "3x", "4x", "5x", "6x", "7x"));
    // Nothing called Close here: reading to the end closes the reader by itself. The column names
    // and types stay readable afterwards, and the same object can be opened again.
    EXPECT_FALSE(sql.IsOpen());
    EXPECT_EQ(sql.rows_mapping.at("t"), 1);
    EXPECT_EQ(sql.types.size(), 2u);
    // A chunk that ends exactly at the last row still ends cleanly.
    ASSERT_TRUE(sql.Open(pool(), {"select g from generate_series(1, 6) g", {}}, 3).ok());
    // Six rows fill two chunks of 3 exactly, so no short chunk announces the end and the reader
    // has to find it with nothing left over.
    int n = 0;
    while (sql.Advance(err)) ++n;
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(err.ok());
}

TEST_F(DbSourcesTest, CursorConnectionGoesBackCleanAfterCloseMidway) {
    SqlReader sql;
    // With 100 rows and a chunk size of 10, one Advance leaves most of the result unread, so Close
    // has to end a cursor that is still in use.
    ASSERT_TRUE(sql.Open(pool(), {"select g from generate_series(1, 100) g", {}}, 10).ok());
    base::Error err;
    ASSERT_TRUE(sql.Advance(err));
    sql.Close();
    // The pooled connection is usable outside any transaction again.
    for (int i = 0; i < 3; ++i) {
        auto r = pool().QueryRow("select now() = statement_timestamp()");
        ASSERT_TRUE(r.ok()) << r.error().text();
    }
}

TEST_F(DbSourcesTest, CursorOpenFailsOnBadStatement) {
    SqlReader sql;
    auto err = sql.Open(pool(), {"select * from no_such_table_here", {}});
    EXPECT_FALSE(err.ok());
    EXPECT_FALSE(sql.IsOpen());
    // PostgreSQL refuses further statements in a transaction after one has failed, until it is
    // rolled back. If the failed Open returned its connection in that state, this query could fail
    // on it.
    EXPECT_TRUE(pool().QueryRow("select 1").ok());
}

// ---------------------------------------------------------------------------------------------
// Phone book tables

TEST_F(DbSourcesTest, PhoneBookReadsUnionOfExistingPartitions) {
    const int64_t book = 7701;
    // Offset 2500000 lies in the third million, so partitions 0, 1 and 2 are all candidates for
    // the reader.
    ResetBook(book, 2500000);
    for (int p = 0; p < 3; ++p) {
        MakePartition(book, p);
        // The contact sits on the first id of its partition, where a wrong lower bound would lose
        // it.
        AddContact(book * kBillion + p * kMillion, fmt::format("1201555000{}", p));
    }
    auto reader = NewPhoneBookReader(book, pool());
    auto st = reader->MakeStatement(0);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_THAT(st->text, HasSubstr("union all"));
    EXPECT_THAT(Phones(ReadAll(*reader)), ElementsAre("12015550000", "12015550001", "12015550002"));

    // A missing middle partition stops the search there.
    MustExec(fmt::format("drop table tessal.{}", PartName(book, 1)));
    // The missing partition is reported on stdout while the statement is built, so the capture
    // must start before MakeStatement and be fetched right after it.
    testing::internal::CaptureStdout();
    st = reader->MakeStatement(0);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_THAT(log, HasSubstr("partition does not exist contact_7701001"));
    EXPECT_THAT(st->text, HasSubstr("contact_7701000"));
    EXPECT_THAT(st->text, Not(HasSubstr("contact_7701002")));
    // The reader already reached its end in the first ReadAll and would keep returning no rows.
    // Reset makes it start again with the partitions that exist now.
    reader->Reset();
    // Partition 2 still exists and still holds 12015550002, yet the contact is not read because
    // the search stopped at the gap before it.
    EXPECT_THAT(Phones(ReadAll(*reader)), ElementsAre("12015550000"));
}

TEST_F(DbSourcesTest, PhoneBookWithoutCounterReadsIdRangeOfContact) {
    const int64_t book = 7702;
    // A counter of 0 sends the reader to the parent table with an id range, although partition 0
    // exists and could be named.
    ResetBook(book, 0);
    MakePartition(book, 0);
    AddContact(book * kBillion + 5, "12015550100");
    // A neighbour book's contact just past the range is not read.
    ResetBook(book + 1, 1);
    MakePartition(book + 1, 0);
    // This id, 7703000000000, is exactly the upper value bound in book 7702's statement, so
    // reading it would show that the upper end is treated as inclusive.
    AddContact((book + 1) * kBillion, "12015550101");

    auto reader = NewPhoneBookReader(book, pool());
    auto st = reader->MakeStatement(0);
    ASSERT_TRUE(st.ok()) << st.error().text();
    // The spaces around the name matter: they match the parent table contact and not a partition
    // such as contact_7702000.
    EXPECT_THAT(st->text, HasSubstr(" from contact where"));
    EXPECT_THAT(db::FormatValues(st->binds), HasSubstr("7702000000000"));
    EXPECT_THAT(db::FormatValues(st->binds), HasSubstr("7703000000000"));
    auto rows = ReadAll(*reader);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size(), 10u);
    EXPECT_EQ(rows[0][0], "7702000000005");
    EXPECT_EQ(rows[0][1], "12015550100");
    EXPECT_EQ(rows[0][2], "NY");
    EXPECT_EQ(rows[0][4], "");  // NULL first name
}

TEST_F(DbSourcesTest, PhoneBookNamesMappingAndMissingBook) {
    // Folder 1 is not created here. The test relies on the database already holding it under the
    // name "Retail clients". No partition is made either, since only the names and the mapping are
    // looked at.
    ResetBook(7704, 0, "Spring list", 1);
    auto withFolder = NewPhoneBookReader(7704, pool());
    EXPECT_EQ(withFolder->info.source_name, "Retail clients / Spring list");
    EXPECT_EQ(withFolder->info.phone_book_id, 7704);
    ASSERT_TRUE(withFolder->info.mapping);
    EXPECT_EQ(withFolder->info.mapping->at("address_id"), 0);
    EXPECT_EQ(withFolder->info.mapping->at("custom_3"), 9);
    EXPECT_TRUE(withFolder->info.file_id.empty());

    ResetBook(7705, 0, "Loose list");
    EXPECT_EQ(NewPhoneBookReader(7705, pool())->info.source_name, "No folder / Loose list");

    // A book that does not exist still gives a source, with empty names and no rows.
    MustExec("delete from tessal.phone_book where phone_book_id = 7709");
    auto missing = NewPhoneBookReader(7709, pool());
    EXPECT_EQ(missing->info.source_name, "");
    Row row;
    EXPECT_FALSE(missing->Next(row));
    EXPECT_EQ(missing->Size(), 0);
    EXPECT_TRUE(missing->PreviewRows(10).rows.empty());
}

TEST_F(DbSourcesTest, PhoneBookHistoryFiltersSelectContacts) {
    const int64_t book = 7706;
    ResetBook(book, 4);
    MakePartition(book, 0);
    const int64_t base = book * kBillion;
    // Contact 0 clicked an hour ago after 30 seconds, contact 1 three days ago after 300, contact
    // 2 never, and contact 3 ten minutes ago after 100. The expected sets below follow from these
    // values.
    AddContact(base + 0, "12015550200", "", "1 hour", "30");
    AddContact(base + 1, "12015550201", "", "72 hours", "300");
    AddContact(base + 2, "12015550202", "", "", "");
    AddContact(base + 3, "12015550203", "", "10 minutes", "100");

    // "48h" drops the 72-hour click, while "4d" is 96 hours and keeps it. Contact 2 fails both
    // because comparing a NULL time is never true, but an empty "clicked" sets no condition and
    // lets it back in. For "2m" the limit is 120 seconds, so the deltas 30 and 100 go and 300
    // stays.
    struct Case {
        const char* filter;
        std::set<std::string> phones;
    } cases[] = {
        {R"({"clicked": "48h"})", {"12015550200", "12015550203"}},
        {R"({"clicked": "4d"})", {"12015550200", "12015550201", "12015550203"}},
        {R"({"clicked": ""})", {"12015550200", "12015550201", "12015550202", "12015550203"}},
        {"{}", {"12015550200", "12015550201", "12015550202", "12015550203"}},
        // Faster than 2 minutes is left out; no delta at all stays.
        {R"({"speed": "2m"})", {"12015550201", "12015550202"}},
        {R"({"clicked": "48h", "phone_number": {"$ne": "12015550203"}})", {"12015550200"}},
    };
    for (const auto& c : cases) {
        auto reader = NewPhoneBookReader(book, pool());
        reader->Filter = c.filter;
        auto rows = ReadAll(*reader);
        EXPECT_EQ(Phones(rows), c.phones) << c.filter;
        // The size and the preview count apply the same filter as the rows, so all of them have to
        // agree with the expected set.
        EXPECT_EQ(reader->Size(), static_cast<int64_t>(c.phones.size())) << c.filter;
        auto preview = reader->PreviewRows(300);
        EXPECT_EQ(preview.rows.size(), c.phones.size()) << c.filter;
        EXPECT_EQ(preview.count, static_cast<int64_t>(c.phones.size())) << c.filter;
    }
}

TEST_F(DbSourcesTest, PhoneBookFilterThatCannotBeTranslatedGivesNoRows) {
    const int64_t book = 7707;
    ResetBook(book, 1);
    MakePartition(book, 0);
    // The book has a readable contact, so an empty result below can come only from the filter. A
    // reader that dropped a bad filter and read on would return this row.
    AddContact(book * kBillion, "12015550300");
    // Three ways to fail: a number where text is expected, a null, and text that is not JSON.
    for (const char* filter : {R"({"clicked": 48})", R"({"speed": null})", "{not json"}) {
        auto reader = NewPhoneBookReader(book, pool());
        reader->Filter = filter;
        Row row;
        EXPECT_FALSE(reader->Next(row)) << filter;
        // The second call checks that a failed start stays failed and doesn't turn into an
        // unfiltered read.
        EXPECT_FALSE(reader->Next(row)) << filter;
        auto preview = reader->PreviewRows(30);
        EXPECT_TRUE(preview.rows.empty()) << filter;
        EXPECT_EQ(preview.count, 0) << filter;
        EXPECT_EQ(reader->Size(), 0) << filter;
    }
}

TEST_F(DbSourcesTest, PhoneBookRandomSampleAndReset) {
    const int64_t book = 7708;
    ResetBook(book, 20);
    MakePartition(book, 0);
    MustExec(
        "insert into tessal.contact (contact_id, phone_book_id, phone_number) "
        "select $1::bigint + g, $2, (12015551000 + g)::text from generate_series(0, 19) g",
        {db::P(book * kBillion), db::P(book)});
    auto reader = NewPhoneBookReader(book, pool());
    // Random limits the rows that Next delivers. The preview and Size leave it aside, which is why
    // they report all 20 contacts further down.
    reader->Random = 5;
    auto st = reader->MakeStatement(0);
    ASSERT_TRUE(st.ok());
    EXPECT_THAT(st->text, HasSubstr("order by random() limit 5"));
    auto first = ReadAll(*reader);
    EXPECT_EQ(first.size(), 5u);
    // Five different numbers in five rows show that the sample draws without repeating a contact.
    EXPECT_EQ(Phones(first).size(), 5u);
    // Reading ended: Next stays false until Reset draws a new sample.
    Row row;
    EXPECT_FALSE(reader->Next(row));
    reader->Reset();
    // Only the size is compared: a new random draw may well contain the same contacts as the
    // first.
    EXPECT_EQ(ReadAll(*reader).size(), 5u);
    // The preview reads up to its own limit and counts the whole book.
    auto preview = reader->PreviewRows(300);
    EXPECT_EQ(preview.rows.size(), 20u);
    EXPECT_EQ(preview.count, 20);
    EXPECT_EQ(reader->Size(), 20);
}

TEST_F(DbSourcesTest, PhoneBookStreamsManyContactsInChunks) {
    const int64_t book = 7703;
    ResetBook(book, 25000);
    MakePartition(book, 0);
    MustExec(
        "insert into tessal.contact (contact_id, phone_book_id, phone_number) "
        "select $1::bigint + g, $2, (12015560000 + g)::text from generate_series(0, 24999) g",
        {db::P(book * kBillion), db::P(book)});
    auto reader = NewPhoneBookReader(book, pool());
    int64_t n = 0;
    // Holds the contact ids. Together with the counter it catches both kinds of mistake at a chunk
    // border: a skipped row lowers the two numbers, a repeated one makes them differ.
    std::set<std::string> seen;
    Row row;
    while (reader->Next(row)) {
        ASSERT_TRUE(reader->RowError().ok());
        seen.insert(row[0]);
        ++n;
    }
    EXPECT_EQ(n, 25000);
    EXPECT_EQ(seen.size(), 25000u);
    EXPECT_TRUE(reader->ReadError().ok());
}

// ---------------------------------------------------------------------------------------------
// Phone book filter keys

TEST(PhoneBookFilter, KeysBecomeRawConditions) {
    // Each filter goes through three steps: parsing, replacing the special keys with raw
    // conditions, and turning the result into SQL with binds numbered from 1. Note the directions:
    // "clicked" keeps recent contacts, while "campaign" keeps those not used recently or never. An
    // unreadable amount or unit becomes 0 instead of an error, the "$gt" around "xd" is dropped,
    // and an ordinary key such as "state" passes through as a column comparison.
    struct Case {
        const char* filter;
        const char* sql;
        const char* binds;
    } cases[] = {
        {R"({"clicked": "48h"})", "( last_click_ts >= now() - ($1)::interval )", "[48 hours]"},
        {R"({"clicked": ""})", "( 1 = 1 )", "[]"},
        {R"({"campaign": "7d"})",
         "( last_campaign_ts is null or last_campaign_ts < now() - ($1)::interval )", "[7 days]"},
        {R"({"speed": "2m"})",
         "( last_click_submit_delta IS NULL OR last_click_submit_delta > ($1) )", "[120]"},
        {R"({"speed": "5x"})",
         "( last_click_submit_delta IS NULL OR last_click_submit_delta > ($1) )", "[0]"},
        {R"({"last_mnp_ts": "3h"})", "( last_mnp_ts >= now() - ($1)::interval )", "[3 hours]"},
        {R"({"last_dnc_ts": {"$gt": "xd"}})", "( last_dnc_ts >= now() - ($1)::interval )",
         "[0 days]"},
        {R"({"state": "NY"})", "\"state\" = $1", "[NY]"},
    };
    for (const auto& c : cases) {
        auto parsed = db::GetMangoFilter(db::Value(c.filter));
        ASSERT_TRUE(parsed.ok()) << c.filter;
        auto translated = TranslatePhoneBookFilter(*parsed);
        ASSERT_TRUE(translated.ok()) << c.filter << ": " << translated.error().text();
        auto sql = db::PGMangoFilterToSQL(db::Value(*translated), 1);
        ASSERT_TRUE(sql.ok()) << c.filter;
        EXPECT_EQ(sql->text, c.sql) << c.filter;
        EXPECT_EQ(db::FormatValues(sql->binds), c.binds) << c.filter;
    }
}

TEST(PhoneBookFilter, NonTextValueRejectsWholeFilter) {
    // The second filter has a valid "state" beside the bad "speed". It must fail as a whole,
    // because keeping just the good half would select more contacts than were asked for.
    for (const char* f : {R"({"clicked": 48})", R"({"state": "NY", "speed": true})",
                          R"({"campaign": {"$eq": null}})"}) {
        auto parsed = db::GetMangoFilter(db::Value(f));
        // Parsing has to succeed, so that the failure checked next is known to come from the
        // translation.
        ASSERT_TRUE(parsed.ok()) << f;
        EXPECT_FALSE(TranslatePhoneBookFilter(*parsed).ok()) << f;
    }
}

TEST(PhoneBookFilter, IntervalsAndSpeeds) {
    EXPECT_EQ(FilterInterval("24h"), "24 hours");
    EXPECT_EQ(FilterInterval("7d"), "7 days");
    // An unknown unit is read as days here, whereas the speed "5x" below becomes 0.
    EXPECT_EQ(FilterInterval("7w"), "7 days");
    EXPECT_EQ(FilterInterval("h"), "0 hours");
    // The amount must be a whole number; "1.5" is not cut to 1 but counts as 0.
    EXPECT_EQ(FilterInterval("1.5h"), "0 hours");
    EXPECT_EQ(FilterSpeedSeconds("3h"), 10800);
    EXPECT_EQ(FilterSpeedSeconds("2m"), 120);
    EXPECT_EQ(FilterSpeedSeconds("45s"), 45);
    EXPECT_EQ(FilterSpeedSeconds("5x"), 0);
    // The amount itself fits in 64 bits, but times 3600 it is about 3.6e19, beyond the signed
    // limit of about 9.2e18. The result is 0 and not a wrapped number.
    EXPECT_EQ(FilterSpeedSeconds("9999999999999999h"), 0);
}

// ---------------------------------------------------------------------------------------------
// Campaigns

TEST(CampaignRows, CellsFromMessage) {
    // The message's own address id and phone number win over the placeholders "7" and "999". The
    // key "unknown" has no column and is dropped, and the JSON number 5 becomes the text "5".
    auto row = CampaignRow("42", "12015550123",
                           R"({"first_name": "Ann", "custom_10": "x", "unknown": "y",
                               "phone_number": "999", "address_id": "7", "custom_2": 5})");
    ASSERT_TRUE(row.ok());
    // A campaign row has 18 cells, with custom_2 at 9 and custom_10 at 17. The phone book layout
    // puts custom_3 at 9, so the two mappings can't be swapped.
    Row want(18);
    want[0] = "42";
    want[1] = "12015550123";
    want[5] = "Ann";
    want[9] = "5";
    want[17] = "x";
    EXPECT_EQ(*row, want);

    // Without an address id the placeholder's value stays at 0; NULL placeholders are none.
    auto noAddress = CampaignRow(std::nullopt, std::nullopt, R"({"address_id": "7"})");
    ASSERT_TRUE(noAddress.ok());
    EXPECT_EQ((*noAddress)[0], "7");
    EXPECT_EQ((*noAddress)[1], "");
    // Missing placeholders still give a full-width row, whereas a JSON array or broken JSON is an
    // error.
    EXPECT_EQ(CampaignRow("1", "2", std::nullopt)->size(), 18u);
    EXPECT_FALSE(CampaignRow("1", "2", "[1, 2]").ok());
    EXPECT_FALSE(CampaignRow("1", "2", "{oops").ok());
}

class CampaignSourceTest : public DbSourcesTest {
protected:
    // Campaign ids share a message partition by the thousand: 7701123 / 1000 is 7701, hence
    // message_007701.
    static constexpr int64_t kCampaign = 7701123;
    void SetUp() override {
        DbSourcesTest::SetUp();
        // The base SetUp may have skipped the test, and without this return the statements below
        // would use a pool that isn't there.
        if (IsSkipped()) return;
        MustExec("select tessal.ensure_message_partition($1)", {db::P(kCampaign)});
        // Clears the whole thousand and not just kCampaign, because tests also add messages for
        // kCampaign + 1.
        MustExec("delete from tessal.message where campaign_id between 7701000 and 7701999");
        MustExec("delete from tessal.campaign where campaign_id between 7701000 and 7701999");
        MustExec(
            "insert into tessal.campaign (campaign_id, campaign_uuid, customer_id, campaign_name, "
            "address_book_id) values ($1, gen_random_uuid(), 1, 'Spring sale', 3)",
            {db::P(kCampaign)});
        // The address and placeholders are taken as db::Param so that a caller can pass NULL for
        // them, as m2 does for both.
        auto add = [&](int64_t campaign, const char* id, db::Param address, const char* dst,
                       db::Param placeholders) {
            MustExec(
                "insert into tessal.message (message_id, campaign_id, address_id, dst_address, "
                "placeholders) values ($1, $2, $3, $4, $5::jsonb)",
                {db::P(id), db::P(campaign), address, db::P(dst), placeholders});
        };
        add(kCampaign, "m1", db::P(int64_t{42}), "12015550123", db::P(R"({"first_name": "Ann"})"));
        add(kCampaign, "m2", db::Null(), "12015550124", db::Null());
        // Another campaign in the same partition.
        add(kCampaign + 1, "m3", db::P(int64_t{43}), "12015550125", db::Null());
    }
};

TEST_F(CampaignSourceTest, ReadsOwnMessagesWithFixedMapping) {
    auto reader = NewCampaignReader(kCampaign, pool());
    EXPECT_EQ(reader->info.source_name, "Spring sale (ID:7701123)");
    EXPECT_EQ(reader->info.phone_book_id, 3);
    ASSERT_TRUE(reader->info.mapping);
    EXPECT_EQ(reader->info.mapping->at("custom_10"), 17);
    EXPECT_EQ(reader->info.mapping->size(), 18u);

    auto rows = ReadAll(*reader);
    // Messages come back in no promised order, so they are sorted by phone number before being
    // compared by position.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a[1] < b[1]; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "42");
    EXPECT_EQ(rows[0][1], "12015550123");
    EXPECT_EQ(rows[0][5], "Ann");
    EXPECT_EQ(rows[1][0], "");
    EXPECT_EQ(rows[1][1], "12015550124");
    EXPECT_EQ(reader->Size(), 2);
    auto preview = reader->PreviewRows(1);
    EXPECT_EQ(preview.rows.size(), 1u);
    // A campaign preview leaves its count at 0 although two messages match; the total comes from
    // Size. The phone book preview does fill it in.
    EXPECT_EQ(preview.count, 0);

    reader->Filter = R"({"dst_address": "12015550124"})";
    // A changed filter takes effect from the next start of reading, so Reset has to follow the
    // assignment.
    reader->Reset();
    EXPECT_EQ(ReadAll(*reader).size(), 1u);
}

// A message that cannot become a row is one row without cells and its error; the rows after
// it are read, and the reading ends as a real end.
TEST_F(CampaignSourceTest, MessageThatCannotBeConvertedIsARowErrorNotTheEnd) {
    // The array is valid JSON, so the database stores it as jsonb, and the failure appears only
    // when the reader builds the row.
    MustExec(
        "insert into tessal.message (message_id, campaign_id, address_id, dst_address, "
        "placeholders) values ('m0', $1, 41, '12015550122', '[1, 2]'::jsonb)",
        {db::P(kCampaign)});
    auto reader = NewCampaignReader(kCampaign, pool());
    reader->Filter = R"({"dst_address": {"$in": ["12015550122", "12015550123"]}})";
    std::vector<std::string> seen;
    Row row;
    while (reader->Next(row)) {
        if (auto err = reader->RowError(); !err.ok()) {
            EXPECT_TRUE(row.empty());
            seen.push_back("<" + err.text() + ">");
        } else {
            seen.push_back(row.at(1));
        }
    }
    // Sorting removes the dependence on message order. Digits sort before "<", so the good row
    // comes first.
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre("12015550123", "<placeholders are not an object>"));
    EXPECT_TRUE(reader->ReadError().ok());
}

TEST_F(CampaignSourceTest, MissingCampaignStillGivesSource) {
    // The id lies in the range SetUp clears, so the campaign is sure to be missing while its
    // partition exists.
    auto reader = NewCampaignReader(7701999, pool());
    EXPECT_EQ(reader->info.source_name, "");
    EXPECT_EQ(reader->info.phone_book_id, 0);
    Row row;
    EXPECT_FALSE(reader->Next(row));
}

// ---------------------------------------------------------------------------------------------
// Number-lookup tasks

TEST(NumberLookupColumns, CutToTenAndPhoneColumnLeftOut) {
    // Twelve columns are cut to c0 to c9 first and c3 is taken out afterwards, which leaves nine
    // plus the two fixed ones. Doing it the other way round would let c10 in.
    EXPECT_THAT(NumberLookupColumns(12, 3, "Carrier Lookup"),
                ElementsAre("contact_id", "phone_number", "c0", "c1", "c2", "c4", "c5", "c6", "c7",
                            "c8", "c9"));
    EXPECT_THAT(
        NumberLookupColumns(2, 0, "VidoVavo"),
        ElementsAre("contact_id", "phone_number", "first_name", "last_name", "gender", "c1"));
    // The table number is the id divided by 1000, padded to six digits: 12345 gives 12 and so
    // 000012.
    EXPECT_EQ(NumberLookupTable(12345), "task_data_000012");
    EXPECT_EQ(CampaignMessageTable(12345), "message_000012");
}

class TaskSourceTest : public DbSourcesTest {
protected:
    static constexpr int64_t kTask = 7702456;
    void SetUp() override {
        DbSourcesTest::SetUp();
        if (IsSkipped()) return;
        MustExec(
            "select tessal.ensure_range_partition('nl.task_data', 'public', 'task_data_007702', "
            "7702000, 7703000)");
        MustExec("delete from nl.task_data where task_id between 7702000 and 7702999");
        MustExec("delete from nl.task where task_id between 7702000 and 7702999");
    }
    // The product picks the column set: 1 gives the VidoVavo columns with names and gender, 2 the
    // plain ones. The NULL phone book id shows up as 0 in the reader's info.
    void AddTask(int64_t id, int64_t product, int cols, int phoneCol) {
        MustExec(
            "insert into nl.task (task_id, customer_id, task_name, num_columns, "
            "phone_number_column_id, nl_product_id, phone_book_id) values ($1, 1, 'Scrub', $2, "
            "$3, $4, NULL)",
            {db::P(id), db::P(cols), db::P(phoneCol), db::P(product)});
    }
};

TEST_F(TaskSourceTest, ReadsTaskColumns) {
    AddTask(kTask, 2, 12, 3);
    // The values are set as traps: 'phone' stands in c3, the task's phone column, and 'Ann' in a
    // name column this product doesn't list, so neither may appear. The second row belongs to the
    // next task in the same partition.
    MustExec(
        "insert into nl.task_data (task_id, row_id, contact_id, phone_number, first_name, c0, c3, "
        "c4) values ($1, 1, 55, '12015550123', 'Ann', 'a', 'phone', 'd'), "
        "($1 + 1, 1, 56, '12015550999', null, 'other task', null, null)",
        {db::P(kTask)});
    auto reader = NewNumberLookupReader(kTask, pool());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->info.source_name, "Scrub (ID:7702456)");
    EXPECT_EQ(reader->info.phone_book_id, 0);
    EXPECT_FALSE(reader->info.mapping);
    auto rows = ReadAll(*reader);
    ASSERT_EQ(rows.size(), 1u);
    // The cells are contact_id, phone_number, c0, c1, c2, then c4 to c9. The "d" from c4 follows
    // c2 directly because c3 is left out, and NULL columns read as empty text.
    EXPECT_THAT(rows[0], ElementsAre("55", "12015550123", "a", "", "", "d", "", "", "", "", ""));
    EXPECT_EQ(reader->Size(), 1);
    EXPECT_EQ(reader->PreviewRows(30).count, 0);
}

TEST_F(TaskSourceTest, VidoVavoTaskCarriesNames) {
    // The task's single column is also its phone column, so no c column remains and the row ends
    // with gender.
    AddTask(kTask, 1, 1, 0);
    MustExec(
        "insert into nl.task_data (task_id, row_id, contact_id, phone_number, first_name, "
        "gender) values ($1, 1, null, '12015550123', 'Ann', 'F')",
        {db::P(kTask)});
    auto reader = NewNumberLookupReader(kTask, pool());
    ASSERT_NE(reader, nullptr);
    EXPECT_THAT(ReadAll(*reader), ElementsAre(ElementsAre("", "12015550123", "Ann", "", "F")));
}

TEST_F(TaskSourceTest, MissingTaskGivesNoSource) {
    // A missing task gives no reader at all, unlike a missing phone book or campaign, which gives
    // a source with empty names. Callers must check for null.
    EXPECT_EQ(NewNumberLookupReader(7702999, pool()), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Source selection

class DbSelectionTest : public DbSourcesTest {
protected:
    void SetUp() override {
        DbSourcesTest::SetUp();
        if (IsSkipped()) return;
        place_.pool = &pool();
    }
    api::SourcePlace place_;
};

TEST_F(DbSelectionTest, OpensDatabaseSourcesByType) {
    ResetBook(7705, 0, "Loose list");
    // Form fields arrive as text, so "7705" and "9" also test the conversion to numbers; the
    // requests below send real JSON numbers.
    auto book =
        api::SelectSource(api::http::Body::FromForm({{"source_type", "source-phone-book"},
                                                     {"phone_book_id", "7705"},
                                                     {"phone_book_filter", R"({"clicked": "1d"})"},
                                                     {"random", "9"}}),
                          place_);
    ASSERT_TRUE(book.ok()) << book.error.text();
    EXPECT_EQ(book.info.name, "phone book #7705");
    EXPECT_EQ(book.info.source_name, "No folder / Loose list");
    EXPECT_EQ(book.info.phone_book_id, 7705);
    EXPECT_EQ(book.info.mapping, PhoneBookMapping());
    auto* typed = dynamic_cast<PhoneBookReader*>(book.reader.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->Filter, R"({"clicked": "1d"})");
    EXPECT_EQ(typed->Random, 9);

    // Campaign 1 and task 1 are not created here. The task at least must already be in the test
    // database, because a missing one gives no source.
    auto campaign = api::SelectSource(
        api::http::Body::FromJson(
            {{"source_type", "source-campaign"}, {"campaign_id", 1}, {"random", 0}}),
        place_);
    ASSERT_TRUE(campaign.ok()) << campaign.error.text();
    EXPECT_EQ(campaign.info.name, "campaign #1");
    // The request carries no filter, and the reader's filter must then stay unset and not become
    // an empty text.
    EXPECT_FALSE(dynamic_cast<CampaignReader*>(campaign.reader.get())->Filter.has_value());

    auto task =
        api::SelectSource(api::http::Body::FromJson({{"source_type", "source-number-lookup"},
                                                     {"number_lookup_task_id", 1}}),
                          place_);
    ASSERT_TRUE(task.ok()) << task.error.text();
    EXPECT_EQ(task.info.name, "number lookup task #1");
}

TEST_F(DbSelectionTest, FailuresAnswerTheirStatus) {
    auto missingTask =
        api::SelectSource(api::http::Body::FromJson({{"source_type", "source-number-lookup"},
                                                     {"number_lookup_task_id", 7702999}}),
                          place_);
    // An unreadable task answers 500, while a request without its id answers 400 below, so the two
    // failures stay distinct for the client.
    EXPECT_EQ(api::http::HttpStatus(missingTask.error), 500);
    EXPECT_EQ(missingTask.error.text(), "cannot read number lookup");

    auto noId = api::SelectSource(api::http::Body::FromJson({{"source_type", "source-phone-book"}}),
                                  place_);
    EXPECT_EQ(api::http::HttpStatus(noId.error), 400);
    EXPECT_THAT(noId.error.text(), HasSubstr("PhoneBookId"));
}

}  // namespace
}  // namespace sources

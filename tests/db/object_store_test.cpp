// The object store against the real test database, on a table made by the test.

#include "db/object_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "support/test_db.h"

namespace {

using namespace std::chrono;
using db::Value;
using db::ValueMap;
using nlohmann::json;

// Runs the object store's save and load calls against a live PostgreSQL table and checks what
// lands in the rows and what comes back. The fixture builds the table before a test and drops it
// afterwards, and the row struct's field list ties its members to that table's columns. Tests save
// through SaveObject, which also writes generated values back into the object, then load with
// GetObjects and compare, or query the table directly to see the stored form. A second, stricter
// struct over the same table provokes a scan error.
struct SStoreRow {
    int64_t id = 0;
    std::string name;
    std::optional<int> amount;
    std::optional<std::string> note;
    bool active = false;
    double score = 0;
    json params;
    std::optional<db::Uuid> token;
    std::optional<db::Timestamp> seen_ts;
    db::Timestamp created_ts{};
    int scratch = 0;  // not stored

    // The list pairs column names with member pointers and is built once, on the first call. The
    // "readonly" option on created_ts keeps a save from writing that column, though its value is
    // still read back. A new stored member needs an entry here, a column in SetUp and a line in
    // ExpectSameRow.
    static const db::PGFieldList<SStoreRow>& PGFields() {
        static const db::PGFieldList<SStoreRow> fields{
            {"id", &SStoreRow::id},           {"name", &SStoreRow::name},
            {"amount", &SStoreRow::amount},   {"note", &SStoreRow::note},
            {"active", &SStoreRow::active},   {"score", &SStoreRow::score},
            {"params", &SStoreRow::params},   {"token", &SStoreRow::token},
            {"seen_ts", &SStoreRow::seen_ts}, {"created_ts,readonly", &SStoreRow::created_ts},
        };
        return fields;
    }
};

// The same table seen through a record that wrongly takes a nullable column as required.
struct SStrictRow {
    int64_t id = 0;
    int amount = 0;
    static const db::PGFieldList<SStrictRow>& PGFields() {
        static const db::PGFieldList<SStrictRow> fields{{"id", &SStrictRow::id},
                                                        {"amount", &SStrictRow::amount}};
        return fields;
    }
};

// Compares the stored members one by one with non-fatal checks, so a single run shows all the
// columns that differ. scratch is left out because it has no column and a loaded row keeps its
// default.
void ExpectSameRow(const SStoreRow& a, const SStoreRow& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.amount, b.amount);
    EXPECT_EQ(a.note, b.note);
    EXPECT_EQ(a.active, b.active);
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.params, b.params);
    EXPECT_EQ(a.token, b.token);
    EXPECT_EQ(a.seen_ts, b.seen_ts);
    EXPECT_EQ(a.created_ts, b.created_ts);
}

class ObjectStore : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_TEST_DB();
        pool_ = testsupport::TestPool();
        // The process id keeps test processes running side by side on one database out of each
        // other's table. The drop that follows clears a table left by an earlier run that had the
        // same id.
        table_ = "query_store_" + std::to_string(getpid());
        testsupport::MustExec("drop table if exists " + table_);
        testsupport::MustExec("create table " + table_ +
                              " (id bigserial primary key,"
                              " name text not null default '',"
                              " amount int, note text,"
                              " active boolean not null default false,"
                              " score double precision not null default 0,"
                              " params jsonb, token uuid, seen_ts timestamptz,"
                              " created_ts timestamptz not null default now())");
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp stopped early, and then pool_ is still null
        // and there is no table to drop.
        if (pool_) testsupport::MustExec("drop table if exists " + table_);
    }

    db::Pool* pool_ = nullptr;
    std::string table_;
};

TEST_F(ObjectStore, InsertReadsGeneratedKeyAndValuesRoundTrip) {
    SStoreRow empty;
    empty.name = "row-empty";
    empty.created_ts = db::Timestamp(seconds(1));  // not written: the column has options
    ASSERT_TRUE(db::SaveObject(*pool_, table_, "id", empty).ok());
    // The key started at 0, so a positive value shows that the insert left it to the sequence and
    // copied the generated one back.
    EXPECT_GT(empty.id, 0);
    // The object held one second past the epoch before the save. A time after 2020 can only be the
    // column's now() default, read back over the old value.
    EXPECT_GT(empty.created_ts, db::Timestamp(sys_days(2020y / 1 / 1)));
    EXPECT_FALSE(empty.amount.has_value());
    EXPECT_FALSE(empty.note.has_value());
    EXPECT_TRUE(empty.params.is_null());
    EXPECT_FALSE(empty.token.has_value());
    EXPECT_FALSE(empty.seen_ts.has_value());

    SStoreRow full;
    // Double quotes, single quotes and a question mark would each upset a statement that pasted
    // the value into its text; the question mark is also the placeholder of raw fragments.
    full.name = "row-full \"quoted\" 'text' ?";
    full.amount = -17;
    full.note = "ünïcode";
    full.active = true;
    // 0.1 has no exact binary form and ExpectSameRow compares with plain equality, so the value
    // must survive the trip to the last bit.
    full.score = 0.1;
    full.params = json::parse(R"({"a": [1, "b", null], "n": {"x": 2.5}, "s": "it's"})");
    full.token = db::Uuid{"0f8fad5b-d9cb-469f-a165-70867728950e"};
    full.seen_ts = sys_days(2024y / 3 / 5) + 13h + 14min + 15s + 123456us;
    ASSERT_TRUE(db::SaveObject(*pool_, table_, "id", full).ok());
    EXPECT_GT(full.id, empty.id);

    // The braces copy both rows, so the loop compares against the objects as they stood after
    // their saves, generated id and created_ts included.
    for (const auto& saved : {empty, full}) {
        std::vector<SStoreRow> got;
        // A limit of 0 means no limit, and an empty Value as the sort asks for no order. The
        // returned number counts the rows that match the filter.
        auto count = db::GetObjects(*pool_, table_, got, ValueMap{{"id", saved.id}}, Value(), 0, 0);
        ASSERT_TRUE(count.ok()) << count.error().text();
        EXPECT_EQ(*count, 1);
        ASSERT_EQ(got.size(), 1u);
        ExpectSameRow(got[0], saved);
    }
    // Stored types are the database's own.
    auto types = testsupport::MustExec(
        "select jsonb_typeof(params), params->'n'->>'x', token::text, "
        "extract(epoch from seen_ts)::text from " +
            table_ + " where id = $1",
        {db::P(full.id)});
    ASSERT_EQ(types.size(), 1);
    EXPECT_EQ(types.Text(0, 0), "object");
    EXPECT_EQ(types.Text(0, 1), "2.5");
    EXPECT_EQ(types.Text(0, 2), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // 2024-03-05 13:14:15 UTC is 1709644455 seconds after the epoch, and the fraction shows that
    // microseconds are kept.
    EXPECT_EQ(types.Text(0, 3), "1709644455.123456");
}

TEST_F(ObjectStore, TimesReadBackInAnyZone) {
    SStoreRow row;
    row.seen_ts = sys_days(2024y / 3 / 5) + 23h + 59min + 59s + 1us;
    ASSERT_TRUE(db::SaveObject(*pool_, table_, "id", row).ok());
    // The time zone is a session setting, so the change and the query that depends on it must
    // share one leased connection.
    auto lease = pool_->Acquire();
    ASSERT_TRUE(lease.ok());
    // Read the row on a connection set to a zone with a half-hour offset.
    ASSERT_TRUE((*lease)->Exec("set timezone = 'Asia/Kolkata'").ok());
    auto rows =
        (*lease)->QueryRow("select seen_ts from " + table_ + " where id = $1", {db::P(row.id)});
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    // 23:59:59.000001 UTC plus 5:30 falls on the next day, so the parser has to apply both the
    // hours and the minutes of the offset to get back to March 5.
    EXPECT_EQ(rows->Text(0, 0), "2024-03-06 05:29:59.000001+05:30");
    auto parsed = db::ParseTimestamp(rows->Get(0, 0));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, *row.seen_ts);
    // The connection returns to the shared pool with its session settings, so the zone is put back
    // before the lease ends.
    ASSERT_TRUE((*lease)->Exec("reset timezone").ok());
}

TEST_F(ObjectStore, UpdateByKeyAndMissingKey) {
    SStoreRow row;
    row.name = "before";
    row.amount = 5;
    row.note = "note";
    row.params = json::parse(R"([1, 2])");
    ASSERT_TRUE(db::SaveObject(*pool_, table_, "id", row).ok());
    const int64_t id = row.id;
    const auto created = row.created_ts;

    row.name = "after";
    row.amount.reset();
    row.note.reset();
    row.params = nullptr;
    row.active = true;
    row.score = -2.75;
    // With a non-zero key the save becomes an update of that row. Emptied optionals must overwrite
    // the old values with NULL rather than be skipped.
    ASSERT_TRUE(db::SaveObject(*pool_, table_, "id", row).ok());
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.created_ts, created);

    std::vector<SStoreRow> got;
    auto count = db::GetObjects(*pool_, table_, got, Value(), Value(), 0, 0);
    ASSERT_TRUE(count.ok()) << count.error().text();
    EXPECT_EQ(*count, 1);
    ASSERT_EQ(got.size(), 1u);
    ExpectSameRow(got[0], row);
    // Asks the server itself, because a JSON null stored in params would also load as a null json
    // value but would not satisfy "is null".
    auto nulls =
        testsupport::MustExec("select amount is null, note is null, params is null from " + table_);
    EXPECT_TRUE(nulls.Bool(0, 0));
    EXPECT_TRUE(nulls.Bool(0, 1));
    EXPECT_TRUE(nulls.Bool(0, 2));

    SStoreRow missing = row;
    missing.id = id + 1000;
    missing.name = "ghost";
    // An update that matches no row reports kNoRows and does not fall back to inserting; the count
    // below stays at 1.
    auto err = db::SaveObject(*pool_, table_, "id", missing);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), db::kNoRows);
    EXPECT_EQ(testsupport::MustExec("select count(*) from " + table_).Int(0, 0), 1);
}

TEST_F(ObjectStore, EmptyKeyNameWritesEveryField) {
    SStoreRow row;
    row.id = 777777;
    row.name = "explicit";
    ASSERT_TRUE(db::SaveObject(*pool_, table_, "", row).ok());
    EXPECT_EQ(row.id, 777777);
    // A key name that names no column means no key: an insert of every field, id included.
    SStoreRow other;
    other.id = 31;
    other.name = "other";
    ASSERT_TRUE(db::SaveObject(*pool_, table_, "no_such_column", other).ok());
    EXPECT_EQ(other.id, 31);
    EXPECT_EQ(testsupport::MustExec("select count(*) from " + table_).Int(0, 0), 2);
    // The key lookup has three outcomes: the member's value, 0 for a column name that is not in
    // the list, and an empty Value for an optional that holds nothing.
    EXPECT_EQ(db::PGGetObjectPkValue(row, "id"), Value(int64_t{777777}));
    EXPECT_EQ(db::PGGetObjectPkValue(row, "no_such_column"), Value(0));
    EXPECT_EQ(db::PGGetObjectPkValue(row, "note"), Value());
}

TEST_F(ObjectStore, LimitSortCountAndAppend) {
    for (int i = 1; i <= 4; ++i) {
        SStoreRow row;
        row.name = "row-" + std::to_string(i);
        row.amount = i;
        row.active = i % 2 == 0;
        ASSERT_TRUE(db::SaveObject(*pool_, table_, "id", row).ok());
    }
    std::vector<SStoreRow> got(1);  // entries already there stay
    got[0].name = "kept";
    // "$like" ignores case here, as "ROW-%" finds "row-1" to "row-4". Sorting by -1 is descending,
    // so the limit of 1 keeps row-4, while the count still covers all 4 matches.
    auto count = db::GetObjects(*pool_, table_, got, Value(R"({"name": {"$like": "ROW-%"}})"),
                                Value(R"([{"amount": -1}])"), 1, 0);
    ASSERT_TRUE(count.ok()) << count.error().text();
    EXPECT_EQ(*count, 4);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "kept");
    EXPECT_EQ(got[1].name, "row-4");

    got.clear();
    // Rows 2 and 4 are active and above 1, which gives a count of 2. Ascending order with an
    // offset of 1 skips row 2 and leaves row 4.
    count = db::GetObjects(*pool_, table_, got, Value(R"({"active": true, "amount": {"$gt": 1}})"),
                           Value(R"([{"amount": 1}])"), 10, 1);
    ASSERT_TRUE(count.ok()) << count.error().text();
    EXPECT_EQ(*count, 2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].amount, 4);

    // Raw fragments mixed into a request filter.
    got.clear();
    // Of the amounts 1 to 4, only 3 is divisible by 3 and the second branch adds 1, so the sorted
    // result is 1, 3.
    count = db::GetObjects(*pool_, table_, got,
                           ValueMap{{"$or", db::ValueList{db::NewRaw("amount % ? = 0", {3}),
                                                          ValueMap{{"amount", 1}}}}},
                           Value(R"([{"amount": 1}])"), 0, 0);
    ASSERT_TRUE(count.ok()) << count.error().text();
    EXPECT_EQ(*count, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].amount, 1);
    EXPECT_EQ(got[1].amount, 3);
}

TEST_F(ObjectStore, Errors) {
    std::vector<SStoreRow> got;
    auto count = db::GetObjects(*pool_, table_, got, Value(R"([1])"), Value(), 0, 0);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().text(), "invalid mango filter");

    count = db::GetObjects(*pool_, table_ + "_missing", got, Value(), Value(), 0, 0);
    ASSERT_FALSE(count.ok());
    EXPECT_NE(count.error().text().find("does not exist"), std::string::npos)
        << count.error().text();

    SStoreRow row;  // amount stays NULL
    ASSERT_TRUE(db::SaveObject(*pool_, table_, "id", row).ok());
    std::vector<SStrictRow> strict;
    // The query itself succeeds; the failure comes from putting NULL into a plain int, and the
    // message names the column.
    auto scan = db::GetObjects(*pool_, table_, strict, Value(), Value(), 0, 0);
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error().text(), "can't scan column \"amount\": cannot scan NULL into int");
}

}  // namespace

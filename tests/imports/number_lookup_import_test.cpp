// Number-lookup import over HTTP against the test database: kept cells, task record and
// partition, the task name rule, the start request; the task reservation's search path.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imports/kinds_harness.h"
#include "imports/number_lookup.h"
#include "progress/registry.h"
#include "service/config.h"
#include "support/test_db.h"

namespace {

using kindstest::Harness;
using kindstest::PostFile;
using kindstest::PostForm;
using kindstest::WaitImport;

// The fields stand in the column order of the select in TasksOfProduct, which fills them by
// position. Changing one order means changing the other.
struct Task {
    int64_t taskId = 0, customerId = 0, countryId = 0, userId = 0;
    std::string name;
    int64_t status = 0, numRows = 0, numColumns = 0, phoneColumn = 0, totalItems = 0;
};

// The tasks of a product (each test uses a product id of its own).
std::vector<Task> TasksOfProduct(int64_t productId) {
    auto r = testsupport::MustExec(
        "select task_id, customer_id, country_id, user_id, task_name, task_status, num_rows, "
        "num_columns, phone_number_column_id, total_items from task where nl_product_id = $1",
        {db::P(productId)});
    std::vector<Task> out;
    for (int i = 0; i < r.size(); ++i)
        out.push_back({r.Int(i, 0), r.Int(i, 1), r.Int(i, 2), r.Int(i, 3), r.Text(i, 4),
                       r.Int(i, 5), r.Int(i, 6), r.Int(i, 7), r.Int(i, 8), r.Int(i, 9)});
    return out;
}

// A number-lookup import of `csv` (numbers in its first column) for `product`, country 1.
kindstest::Answer PostTask(int64_t product, const std::string& name, const std::string& csv,
                           bool start) {
    // The phone number is always mapped to column 0, and the file name is what the task name is
    // derived from.
    return PostFile("/number_lookup/import",
                    {{"source_type", "source-file"},
                     {"delimiter", ","},
                     {"user_id", "1"},
                     {"mapping", R"({"phone_number":0})"},
                     {"product_id", std::to_string(product)},
                     {"country_id", "1"},
                     {"start", start ? "true" : "false"}},
                    name, csv);
}

TEST(NumberLookupImport, KeptCellsTaskRecordAndStartRequest) {
    REQUIRE_TEST_DB();
    auto& stub = Harness::Get().Stub();
    // The stub is shared by the tests of this program, so requests are counted from here and not
    // from zero.
    const size_t before = stub.Requests().size();
    const int64_t product = kindstest::UniqueNumber();
    // Ten rows: one with fourteen cells, one with three, and two repeats of earlier numbers
    // (0012125550202 differs from 12125550202 only in leading zeros).
    const std::string csv =
        "12125550201,a,b,c,d,e,f,g,h,i,j,k,l,m\n"
        "12125550202,,third\n"
        "12125550203\n"
        "12125550204\n"
        "12125550201\n"
        "12125550205\n"
        "0012125550202\n"
        "12125550206\n"
        "12125550207\n"
        "12125550208\n";
    auto a = PostTask(product, "clients.csv", csv, true);
    ASSERT_EQ(a.status, 200) << a.body;
    // Returns once the job has left the queue, so the staging table, task and start request can be
    // checked without further waiting.
    auto rec = WaitImport(a.importId);
    ASSERT_EQ(rec.status, 2) << rec.error;
    EXPECT_EQ(rec.total, 10);
    EXPECT_EQ(rec.inserted, 8);
    EXPECT_EQ(rec.duplicated, 2);
    EXPECT_EQ(rec.errors, 0);
    EXPECT_FALSE(kindstest::TableExists("tmp_number_lookup_" + std::to_string(a.importId)));

    // Two row workers may take a repeated number in either order, so either copy may be the one
    // kept: rows 1 and 5 carry one number, rows 2 and 7 another. Exactly one copy of each is
    // kept, the other is the duplicate in the error file, and the kept copy keeps its own cells.
    const std::string file = kindstest::ErrorFile(a.importId);
    // An error line for the later copy means the earlier one was kept: if row 5 is reported as
    // duplicated, row 1 is in the task.
    const bool firstKept = file.find("5,12125550201,duplicated\n") != std::string::npos;
    const bool secondKept = file.find("7,0012125550202,duplicated\n") != std::string::npos;
    // Comparing the two flags for inequality is an exclusive or. It fails when both copies were
    // reported and also when neither was.
    EXPECT_NE(firstKept, file.find("1,12125550201,duplicated\n") != std::string::npos) << file;
    EXPECT_NE(secondKept, file.find("2,12125550202,duplicated\n") != std::string::npos) << file;

    auto tasks = TasksOfProduct(product);
    ASSERT_EQ(tasks.size(), 1u);
    const Task& t = tasks[0];
    EXPECT_EQ(t.customerId, 1);
    EXPECT_EQ(t.countryId, 1);
    EXPECT_EQ(t.userId, 1);
    EXPECT_EQ(t.name, "clients.csv");
    EXPECT_EQ(t.status, 2);
    EXPECT_EQ(t.numRows, 8);
    EXPECT_EQ(t.totalItems, 8);
    // The widest row is the first one: the number plus the thirteen cells a to m.
    EXPECT_EQ(t.numColumns, 14);  // although only ten cells are kept
    EXPECT_EQ(t.phoneColumn, 0);

    auto rows = testsupport::MustExec(
        "select row_id, phone_number, nl_status, c0, c1, c2, c3, c4, c5, c6, c7, c8, c9 from " +
            imports::TaskDataPartition(t.taskId) + " where task_id = $1 order by row_id",
        {db::P(t.taskId)});
    ASSERT_EQ(rows.size(), 8);
    using V = std::vector<std::optional<std::string>>;
    // Result columns 3 to 12 are c0 to c9, after row_id, phone_number and nl_status.
    auto cells = [&](int i) {
        V v;
        for (int c = 3; c < 13; ++c) v.push_back(rows.OptText(i, c));
        return v;
    };
    // The kept rows by source row number: number and the ten kept cells.
    auto only = [](const std::string& number) {
        V v(10, std::nullopt);
        v[0] = number;
        return v;
    };
    // The map is ordered by source row number, matching the query's order by row_id, so the loop
    // below can walk both in step. These six rows carry numbers without a repeat and are always
    // kept.
    std::map<int64_t, std::pair<std::string, V>> want = {
        {3, {"12125550203", only("12125550203")}}, {4, {"12125550204", only("12125550204")}},
        {6, {"12125550205", only("12125550205")}}, {8, {"12125550206", only("12125550206")}},
        {9, {"12125550207", only("12125550207")}}, {10, {"12125550208", only("12125550208")}},
    };
    // Row 1 keeps its number and a to i, which makes ten cells; j to m are dropped. If row 5 won
    // instead, it has only its number.
    if (firstKept)
        want[1] = {"12125550201", V{"12125550201", "a", "b", "c", "d", "e", "f", "g", "h", "i"}};
    else
        want[5] = {"12125550201", only("12125550201")};
    // Row 2 shows that an empty cell is stored as null: ",,third" leaves c1 null and puts the text
    // in c2. If row 7 won, its leading zeros are kept.
    if (secondKept)
        want[2] = {"12125550202",
                   V{"12125550202", std::nullopt, "third", std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    else
        want[7] = {"0012125550202", only("0012125550202")};
    // Eight entries for the eight rows read keep the index i in the loop within the result.
    ASSERT_EQ(want.size(), 8u);
    int i = 0;
    for (const auto& [rowId, row] : want) {
        EXPECT_EQ(rows.Int(i, 0), rowId);
        EXPECT_EQ(rows.Text(i, 1), row.first) << "row " << rowId;
        EXPECT_EQ(rows.Int(i, 2), 0) << "row " << rowId;
        EXPECT_EQ(cells(i), row.second) << "row " << rowId;
        ++i;
    }

    // The start request, after the import was done.
    auto requests = stub.Requests();
    // One import sends exactly one start request, so the last recorded request is the one for this
    // task.
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/task/" + std::to_string(t.taskId) + "/start");
    EXPECT_EQ(r.Query("user_id"), "1");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kindstest::kNlToken);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The task id travels in the path and the user id in the query; the body stays empty.
    EXPECT_EQ(r.body, "");
}

// Enough rows for a staging table that is moved in parts: every row lands once with its cells
// unchanged, among them the bytes COPY text escapes.
TEST(NumberLookupImport, ALargeImportMovesEveryRowUnchanged) {
    REQUIRE_TEST_DB();
    const int64_t product = kindstest::UniqueNumber();
    constexpr int kRows = 12000;  // about 12 MB of staging, over the 8 MB moved in one statement
    // Each cell is 1000 equal letters, then a backslash, the word back, a tab, and the row number.
    // Row 1 uses b and row 26 uses a. The row number makes each cell distinct, so cells swapped
    // between rows would show.
    auto cell = [](int i) {
        return fmt::format("{}\\back\ttab {}", std::string(1000, static_cast<char>('a' + i % 26)),
                           i);
    };
    std::string csv;
    // Numbers run from 12125550001 to 12125562000, so none repeats and no row is lost as a
    // duplicate. The third cell is empty in each third row, which should come back as null.
    for (int i = 1; i <= kRows; ++i)
        csv += fmt::format("1212{:07d},\"{}\",{}\n", 5550000 + i, cell(i), i % 3 == 0 ? "" : "x");
    auto a = PostTask(product, "large.csv", csv, false);
    ASSERT_EQ(a.status, 200) << a.body;
    auto rec = WaitImport(a.importId);
    ASSERT_EQ(rec.status, 2) << rec.error;
    EXPECT_EQ(rec.inserted, kRows);
    auto tasks = TasksOfProduct(product);
    ASSERT_EQ(tasks.size(), 1u);
    // Ordering by row_id is what lets the loop compare by position, since the order in which
    // workers stored the rows is not fixed.
    auto rows = testsupport::MustExec(
        "select row_id, phone_number, nl_status, c0, c1, c2, c3 from " +
            imports::TaskDataPartition(tasks[0].taskId) + " where task_id = $1 order by row_id",
        {db::P(tasks[0].taskId)});
    // Fatal on a wrong count, because the loop reads kRows rows by index.
    ASSERT_EQ(rows.size(), kRows);
    for (int i = 0; i < kRows; ++i) {
        // Source rows count from 1 and result rows from 0, so result row 0 is compared with
        // cell(1).
        const int n = i + 1;
        SCOPED_TRACE(n);
        // Fatal so that one lost or doubled row stops here and does not fail every row after it.
        ASSERT_EQ(rows.Int(i, 0), n);
        const std::string number = fmt::format("1212{:07d}", 5550000 + n);
        EXPECT_EQ(rows.Text(i, 1), number);
        EXPECT_EQ(rows.Int(i, 2), 0);
        EXPECT_EQ(rows.OptText(i, 3), number);
        EXPECT_EQ(rows.OptText(i, 4), cell(n));
        EXPECT_EQ(rows.OptText(i, 5), n % 3 == 0 ? std::nullopt : std::optional<std::string>("x"));
        // The source rows have three cells, so c3 has nothing to hold.
        EXPECT_EQ(rows.OptText(i, 6), std::nullopt);
    }
}

// The kind counts cells through a reader of its own around the file's; the progress of the
// import must still see how far the file was read.
TEST(NumberLookupImport, ProgressShowsHowFarTheFileWasRead) {
    REQUIRE_TEST_DB();
    const std::string csv = "12125550501\n12125550502\n12125550503\n";
    auto a = PostTask(kindstest::UniqueNumber(), "progress.csv", csv, false);
    ASSERT_EQ(a.status, 200) << a.body;
    auto rec = WaitImport(a.importId);
    ASSERT_EQ(rec.status, 2) << rec.error;
    const auto snap = progress::Process().Find(a.importId);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->bytes_total, static_cast<int64_t>(csv.size()));
    EXPECT_EQ(snap->bytes_read, static_cast<int64_t>(csv.size()));
}

TEST(NumberLookupImport, PastedTextNamesTheTaskByItsId) {
    REQUIRE_TEST_DB();
    auto& stub = Harness::Get().Stub();
    const size_t before = stub.Requests().size();
    const int64_t product = kindstest::UniqueNumber();
    // The four lines meet four fates: the header is skipped, Ann's number is accepted for country
    // 1, Bob's has another country's prefix, and Cy has no number.
    auto a = PostForm("/number_lookup/import",
                      {{"source_type", "source-text"},
                       {"text", "name;phone;x;y\nAnn;+1 212 555 0301\nBob;442071234567\nCy;\n"},
                       {"delimiter", ";"},
                       {"user_id", "2"},
                       {"skip", "1"},
                       {"mapping", R"({"phone_number":1})"},
                       {"product_id", std::to_string(product)},
                       {"country_id", "1"}});
    ASSERT_EQ(a.status, 200) << a.body;
    auto rec = WaitImport(a.importId);
    ASSERT_EQ(rec.status, 2) << rec.error;
    // The total includes the skipped header: 1 skipped, 2 errors and 1 inserted make 4.
    EXPECT_EQ(rec.total, 4);
    EXPECT_EQ(rec.skipped, 1);
    EXPECT_EQ(rec.errors, 2);
    EXPECT_EQ(rec.inserted, 1);
    // Row numbers in the error file count the skipped header too, so Bob is row 3 and Cy row 4.
    const std::string file = kindstest::ErrorFile(a.importId);
    EXPECT_NE(file.find("3,442071234567,Invalid country\n"), std::string::npos) << file;
    EXPECT_NE(file.find("4,,phone number is required\n"), std::string::npos) << file;

    auto tasks = TasksOfProduct(product);
    ASSERT_EQ(tasks.size(), 1u);
    // Pasted text brings no file name of its own, so the task is named by its id.
    EXPECT_EQ(tasks[0].name, "Task #" + std::to_string(tasks[0].taskId));
    EXPECT_EQ(tasks[0].userId, 2);
    // The column is counted from zero, as in the mapping, where the phone number is the second
    // cell.
    EXPECT_EQ(tasks[0].phoneColumn, 1);
    EXPECT_EQ(tasks[0].numColumns, 2);  // the skipped header row is wider
    EXPECT_EQ(tasks[0].numRows, 1);
    // Without `start` nothing is sent (the job has ended, so it would have been sent by now).
    EXPECT_EQ(stub.Requests().size(), before);
}

// When no row survives, the import ends as failed with a general error, while the reason for each
// row is kept in the last errors. No task is left behind and the staging table is dropped.
TEST(NumberLookupImport, UnknownCountryRejectsEveryRow) {
    REQUIRE_TEST_DB();
    const int64_t product = kindstest::UniqueNumber();
    auto a = PostForm("/number_lookup/import", {{"source_type", "source-text"},
                                                {"text", "12125550401\n12125550402\n"},
                                                {"user_id", "1"},
                                                {"mapping", R"({"phone_number":0})"},
                                                {"product_id", std::to_string(product)},
                                                {"country_id", "999"}});
    ASSERT_EQ(a.status, 200) << a.body;
    auto rec = WaitImport(a.importId);
    EXPECT_EQ(rec.status, 3);
    EXPECT_EQ(rec.error, "there are no valid rows in the import data");
    EXPECT_EQ(rec.errors, 2);
    ASSERT_EQ(rec.lastErrors.size(), 2u);
    EXPECT_NE(rec.lastErrors[0].find(",Invalid country\n"), std::string::npos);
    EXPECT_TRUE(TasksOfProduct(product).empty());
    EXPECT_FALSE(kindstest::TableExists("tmp_number_lookup_" + std::to_string(a.importId)));
}

TEST(NumberLookupImport, RequestFailures) {
    REQUIRE_TEST_DB();
    // A complete, valid form. Each case below spoils one field, so the answer can be traced to
    // that field.
    std::multimap<std::string, std::string> base{
        {"source_type", "source-text"},       {"text", "12125550501\n"}, {"user_id", "1"},
        {"mapping", R"({"phone_number":0})"}, {"product_id", "1"},       {"country_id", "1"}};
    struct Case {
        const char* name;
        std::string drop, key, value;
        int status;
        std::string error;
    };
    // A zero country fails the same required check as a missing one, with status 400. A missing
    // mapping is answered differently, with 500 and a plain text.
    const Case cases[] = {
        {"no product", "product_id", "", "", 400,
         "Key: 'SRouteNumberLookup.ProductId' Error:Field validation for 'ProductId' failed on "
         "the 'required' tag"},
        {"zero country", "country_id", "country_id", "0", 400,
         "Key: 'SRouteNumberLookup.CountryId' Error:Field validation for 'CountryId' failed on "
         "the 'required' tag"},
        {"no mapping", "mapping", "", "", 500, "Mapping should not be null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = base;
        // The form is a multimap, so the old value has to be erased first; adding alone would send
        // country_id twice, as 1 and as 0.
        form.erase(c.drop);
        if (!c.key.empty()) form.emplace(c.key, c.value);
        auto a = PostForm("/number_lookup/import", form);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.error, c.error);
    }
}

// A partition covers a thousand task ids: 2500 / 1000 gives 2, padded to 000002. Six digits are a
// minimum, so 1234567890 gives 1234567 uncut. For names, only a leading "upload_" is replaced by
// the task id; the same text further in, an empty name and a very long one pass through unchanged.
TEST(NumberLookupNames, PartitionAndTaskName) {
    EXPECT_EQ(imports::TaskDataPartition(7), "task_data_000000");
    EXPECT_EQ(imports::TaskDataPartition(2500), "task_data_000002");
    EXPECT_EQ(imports::TaskDataPartition(123456), "task_data_000123");
    EXPECT_EQ(imports::TaskDataPartition(1234567890), "task_data_1234567");

    EXPECT_EQ(imports::TaskName("upload_3f2a.csv", 42), "Task #42");
    EXPECT_EQ(imports::TaskName("upload_", 42), "Task #42");
    EXPECT_EQ(imports::TaskName("my upload_list.csv", 42), "my upload_list.csv");
    EXPECT_EQ(imports::TaskName("u", 42), "u");
    EXPECT_EQ(imports::TaskName("", 42), "");
    const std::string longName(300, 'n');
    EXPECT_EQ(imports::TaskName(longName, 42), longName);
}

// The task reservation switches the search path of its connection and always restores it.
TEST(NumberLookupPartition, SearchPathRestored) {
    REQUIRE_TEST_DB();
    db::Pool pool(testsupport::TestConninfo(), 1);  // one connection: every call reuses it
    auto path = [&] { return pool.QueryRow("show search_path")->Text(0, 0); };
    const std::string configured = [&] {
        pool.Exec("set search_path to " + service::Cfg().DATABASE_SCHEMA);
        return path();
    }();

    auto reserved = imports::CreateNumberLookupPartition(pool, 1, 5, service::Cfg().DATABASE_SCHEMA,
                                                         base::Log());
    ASSERT_TRUE(reserved.ok()) << reserved.error().text();
    EXPECT_GT(reserved->task_id, 0);
    EXPECT_EQ(reserved->partition_id, reserved->task_id / 1000);
    EXPECT_TRUE(pool.QueryRow("select to_regclass($1) is not null",
                              {db::P(imports::TaskDataPartition(reserved->task_id))})
                    ->Bool(0, 0));
    EXPECT_EQ(path(), configured);

    // A failing statement inside the switched scope.
    {
        auto lease = pool.Acquire();
        ASSERT_TRUE(lease.ok());
        imports::ScopedSearchPath guard(*lease, "nl", service::Cfg().DATABASE_SCHEMA);
        ASSERT_TRUE(guard.error().ok());
        EXPECT_EQ((*lease)->QueryRow("show search_path")->Text(0, 0), "nl");
        EXPECT_FALSE((*lease)->Exec("select * from no_such_table_anywhere").ok());
    }
    EXPECT_EQ(path(), configured);

    // A path that cannot be set: the configured one is still restored.
    {
        auto lease = pool.Acquire();
        ASSERT_TRUE(lease.ok());
        imports::ScopedSearchPath guard(*lease, "'unterminated", service::Cfg().DATABASE_SCHEMA);
        EXPECT_FALSE(guard.error().ok());
    }
    EXPECT_EQ(path(), configured);
}

}  // namespace

// Short link book import over HTTP against the test database.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "imports/kinds_harness.h"
#include "imports/short_link_book.h"
#include "support/test_db.h"

namespace {

using kindstest::PostForm;
using kindstest::WaitImport;

std::multimap<std::string, std::string> TextImport(const std::string& text,
                                                   const std::string& mapping) {
    std::multimap<std::string, std::string> f{
        {"source_type", "source-text"}, {"text", text}, {"delimiter", ","}, {"user_id", "1"}};
    // An empty mapping leaves the field out of the form altogether. Failures relies on this to get
    // the answer for a request that has no mapping.
    if (!mapping.empty()) f.emplace("mapping", mapping);
    return f;
}

constexpr const char* kMapping =
    R"({"shortlink_url":0,"shortlink_name":1,"custom_1":2,"custom_2":3})";

// The six rows meet each outcome but a skip: three new URLs, a repeat in the text, a row without a
// URL and a URL the book already holds. The counters must add up to the total, 0 + 1 + 3 + 2 = 6.
TEST(ShortLinkBookImport, RepeatsAndUrlsAlreadyInTheBook) {
    REQUIRE_TEST_DB();
    const int64_t book = kindstest::NewShortLinkBook();
    // One URL already in the book.
    auto first = testsupport::MustExec(
        "select o_min_contact_id from create_shortlink_partitions($1, 1)", {db::P(book)});
    // The old URL takes the lowest id that create_shortlink_partitions returned, so it sits at
    // offset 0 and the imported rows must continue from offset 1.
    testsupport::MustExec(
        "insert into shortlink (shortlink_id, shortlink_book_id, shortlink_url) values ($1, $2, "
        "'https://links.example/old')",
        {db::P(first.Int(0, 0)), db::P(book)});

    auto a = PostForm("/shortlink_book/" + std::to_string(book) + "/import",
                      TextImport("https://links.example/a,Alpha,one,two\n"
                                 "https://links.example/a,Again,,\n"
                                 "HTTPS://LINKS.EXAMPLE/A,,,\n"
                                 ",Only a name,,\n"
                                 "https://links.example/old,Old,,\n"
                                 "https://links.example/b\n",
                                 kMapping));
    ASSERT_EQ(a.status, 200) << a.body;
    auto rec = WaitImport(a.importId);
    ASSERT_EQ(rec.status, 2) << rec.error;
    EXPECT_EQ(rec.total, 6);
    EXPECT_EQ(rec.skipped, 0);
    EXPECT_EQ(rec.errors, 1);
    // The inserted rows are 1, 3 and 6. Row 3 differs from row 1 only in letter case and still
    // counts as a new URL; row 6 has one column, and its missing cells are no error.
    EXPECT_EQ(rec.inserted, 3);
    EXPECT_EQ(rec.duplicated, 2);  // one repeat in the file, one already in the book

    const std::string file = kindstest::ErrorFile(a.importId);
    EXPECT_EQ(file.rfind("Line #,URL,Error\n", 0), 0u) << file;
    EXPECT_NE(file.find("2,https://links.example/a,duplicated url\n"), std::string::npos);
    EXPECT_NE(file.find("4,,url is required\n"), std::string::npos);
    // Two entries against three rows that were not inserted: the URL already in the book is
    // counted as duplicated but reported nowhere.
    EXPECT_EQ(rec.lastErrors.size(), 2u);
    EXPECT_FALSE(kindstest::TableExists("tmp_short_link_" + std::to_string(a.importId)));

    // Subtracting book * 1000000000 turns each id into its offset in the book's range, which the
    // loop below compares with the row index.
    auto rows = testsupport::MustExec(
        "select shortlink_url, shortlink_name, custom_1, custom_2, shortlink_id - $1::bigint * "
        "1000000000 "
        "from shortlink where shortlink_book_id = $1::bigint order by shortlink_id",
        {db::P(book)});
    ASSERT_EQ(rows.size(), 4);
    struct Want {
        std::optional<std::string> name, c1, c2;
    };
    // The old row keeps its empty name although the text offered "Old" for it, so an import leaves
    // existing rows alone. Empty and missing cells are stored as NULL, not as empty strings.
    std::map<std::string, Want> want{
        {"https://links.example/old", {std::nullopt, std::nullopt, std::nullopt}},
        {"https://links.example/a", {"Alpha", "one", "two"}},
        {"HTTPS://LINKS.EXAMPLE/A", {std::nullopt, std::nullopt, std::nullopt}},
        {"https://links.example/b", {std::nullopt, std::nullopt, std::nullopt}},
    };
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows.Text(i, 0));
        EXPECT_EQ(rows.Int(i, 4), i);  // consecutive ids from the start of the book's range
        // This has to stop the test before the lookup below, because operator[] would add an empty
        // entry for an unexpected URL.
        ASSERT_TRUE(want.count(rows.Text(i, 0)));
        const auto& w = want[rows.Text(i, 0)];
        EXPECT_EQ(rows.OptText(i, 1), w.name);
        EXPECT_EQ(rows.OptText(i, 2), w.c1);
        EXPECT_EQ(rows.OptText(i, 3), w.c2);
    }
}

TEST(ShortLinkBookImport, Failures) {
    REQUIRE_TEST_DB();
    const int64_t book = kindstest::NewShortLinkBook();
    // An id far above the highest one in the table; coalesce covers a table without books.
    const int64_t missingBook = testsupport::MustExec(
                                    "select coalesce(max(shortlink_book_id), 0) + 100000 from "
                                    "shortlink_book")
                                    .Int(0, 0);
    struct Case {
        const char* name;
        int64_t book;
        std::string text, mapping;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"no url mapping", book, "https://x.example/1\n", R"({"shortlink_name":0})", 3,
         "unknown mapping for shortlink_url"},
        {"names only", book, ",a\n,b\n", kMapping, 3, "there are no valid rows in the import data"},
        {"book missing", missingBook, "https://x.example/1\n", kMapping, 3,
         "short link book " + std::to_string(missingBook) + " does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = PostForm("/shortlink_book/" + std::to_string(c.book) + "/import",
                          TextImport(c.text, c.mapping));
        // These faults are found by the job and not by the request, so the answer is still 200 and
        // the reason stands in the import record.
        ASSERT_EQ(a.status, 200) << a.body;
        auto rec = WaitImport(a.importId);
        EXPECT_EQ(rec.status, c.status);
        EXPECT_NE(rec.error.find(c.error), std::string::npos) << rec.error;
        EXPECT_FALSE(kindstest::TableExists("tmp_short_link_" + std::to_string(a.importId)));
    }
    // Nothing staged is left behind.
    EXPECT_EQ(testsupport::MustExec("select count(*) from shortlink where shortlink_book_id = $1",
                                    {db::P(book)})
                  .Int(0, 0),
              0);

    // Without any mapping the request itself fails and no job is queued.
    auto a = PostForm("/shortlink_book/" + std::to_string(book) + "/import",
                      TextImport("https://x.example/1\n", ""));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.error, "Mapping should not be null");

    a = PostForm("/shortlink_book/x1/import", TextImport("https://x.example/1\n", kMapping));
    // The id in the path is checked while the request is handled, so a malformed one gets a 400 at
    // once. The text has the form of Go's strconv errors.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error, "strconv.ParseInt: parsing \"x1\": invalid syntax");
}

}  // namespace

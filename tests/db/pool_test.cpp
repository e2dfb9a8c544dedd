#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/pg.h"
#include "support/test_db.h"

namespace {

TEST(CopyText, EscapesSpecialCharacters) {
    std::string out;
    db::AppendCopyField(out, "a\tb\\c\nd\re");
    EXPECT_EQ(out, "a\\tb\\\\c\\nd\\re");
}

// Fields are scanned eight bytes at a time before the escapes: every character that needs one
// (and its neighbours that must not) at every position of fields up to three blocks long, both
// appended to a string and written into reserved room.
TEST(CopyText, EscapesAtEveryPositionOfLongFields) {
    const auto reference = [](std::string_view v) {
        std::string out;
        for (char c : v) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else
                out += c;
        }
        return out;
    };
    // Escaped ones, then bytes next to them in value that stay as they are (0x0E is the first
    // byte above '\r'; 0x5B and 0x5D surround the backslash; 0xC3 0xA9 is UTF-8).
    const std::string special[] = {"\\",   "\t",   "\n", "\r", "\x0b",
                                   "\x01", "\x0e", "[",  "]",  "\xc3\xa9"};
    for (const std::string& s : special) {
        for (size_t len = 1; len <= 24; ++len) {
            for (size_t pos = 0; pos < len; ++pos) {
                std::string field(len, 'a');
                field.replace(pos, 1, s);
                std::string out = "prefix|";
                db::AppendCopyField(out, field);
                ASSERT_EQ(out, "prefix|" + reference(field))
                    << "special " << static_cast<int>(static_cast<unsigned char>(s[0])) << " at "
                    << pos << " of " << len;
                std::string room(2 * field.size() + 1, '#');
                char* end = db::WriteCopyField(room.data(), field);
                ASSERT_EQ(std::string(room.data(), static_cast<size_t>(end - room.data())),
                          reference(field))
                    << "special " << static_cast<int>(static_cast<unsigned char>(s[0])) << " at "
                    << pos << " of " << len;
                ASSERT_EQ(room.back(), '#');  // nothing beyond the room a field may take
            }
        }
    }
}

TEST(Quote, IdentifiersAndLiterals) {
    EXPECT_EQ(db::QuoteIdent("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(db::QuoteLiteral("it's"), "'it''s'");
}

TEST(Pool, ParametersNullsAndNoRows) {
    REQUIRE_TEST_DB();
    auto* pool = testsupport::TestPool();
    auto r =
        pool->QueryRow("select $1::bigint + 1, $2::text is null", {db::P(int64_t{41}), db::Null()});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Int(0, 0), 42);
    EXPECT_TRUE(r->Bool(0, 1));
    auto none = pool->QueryRow("select 1 where false");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text(), db::kNoRows);
    auto bad = pool->Exec("select * from no_such_table_here");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().text().find("no_such_table_here"), std::string::npos);
}

TEST(Pool, CopyRoundTripAndBoundedConcurrency) {
    REQUIRE_TEST_DB();
    db::Pool pool(testsupport::TestConninfo(), 3);
    ASSERT_TRUE(
        pool.Exec("create unlogged table if not exists pool_copy_test (a bigint, b text)").ok());
    ASSERT_TRUE(pool.Exec("truncate pool_copy_test").ok());
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t) {
        ts.emplace_back([&, t] {
            std::string data;
            for (int i = 0; i < 100; ++i) {
                data += std::to_string(t * 1000 + i);
                data += '\t';
                db::AppendCopyField(data, "x\ty\\z");
                data += '\n';
            }
            auto r = pool.CopyText("COPY pool_copy_test (a, b) FROM STDIN", data);
            if (!r.ok() || r.value() != 100) ++failures;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(pool.open_count(), 3);
    auto r = pool.QueryRow("select count(*), min(b) from pool_copy_test");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Int(0, 0), 800);
    EXPECT_EQ(r->Text(0, 1), "x\ty\\z");
    // A failed copy reports the server's error and leaves the connection usable.
    auto bad = pool.CopyText("COPY pool_copy_test (a, b) FROM STDIN", "notanumber\tx\n");
    EXPECT_FALSE(bad.ok());
    EXPECT_TRUE(pool.Exec("select 1").ok());
    pool.Exec("drop table pool_copy_test");
}

}  // namespace

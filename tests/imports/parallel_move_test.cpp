// The split move against the test database: the same rows land as with the single statement,
// and a part that fails, in its statement or at its commit, leaves none of the move's rows.

#include "imports/parallel_move.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_db.h"

namespace {

using testsupport::MustExec;

constexpr int kRows = 20000;

// A staging table of kRows rows (row ids 1 .. kRows in ascending physical order, over about
// 150 blocks) and an empty target; both dropped at the end.
class SplitMoveTables {
public:
    explicit SplitMoveTables(const std::string& tag, const std::string& targetExtra = "")
        : staging_(fmt::format("split_move_staging_{}_{}", tag, ::getpid())),
          target_(fmt::format("split_move_target_{}_{}", tag, ::getpid())) {
        Drop();
        MustExec(
            fmt::format("create unlogged table {} (row_id integer not null, v text)", staging_));
        MustExec(
            fmt::format("insert into {} select i, case when i % 7 = 0 then null when i % 11 = 0 "
                        "then E'a\\\\b\tc\nd' || i else repeat('x', 40) || i end from "
                        "generate_series(1, {}) i",
                        staging_, kRows));
        MustExec(fmt::format(
            "create table {} (task_id bigint not null, row_id integer not null, v text{})", target_,
            targetExtra));
    }
    ~SplitMoveTables() { Drop(); }

    const std::string& staging() const { return staging_; }
    const std::string& target() const { return target_; }

    imports::SplitMove Move(int64_t taskId, int parts, int rangesPerPart = 1) const {
        imports::SplitMove m;
        m.insert_select =
            fmt::format("insert into {} (task_id, row_id, v) select $1, row_id, v from", target_);
        m.staging = staging_;
        m.params = {db::P(taskId)};
        m.parts = parts;
        m.ranges_per_part = rangesPerPart;
        m.min_split_blocks = 0;
        m.application_name = "importer split move test";
        return m;
    }
    int64_t RowsOf(int64_t taskId) const {
        return MustExec(fmt::format("select count(*) from {} where task_id = $1", target_),
                        {db::P(taskId)})
            .Int(0, 0);
    }

private:
    void Drop() {
        MustExec(fmt::format("drop table if exists {}", staging_));
        MustExec(fmt::format("drop table if exists {}", target_));
    }
    std::string staging_, target_;
};

TEST(SplitMove, LandsExactlyTheRowsOfTheSingleStatement) {
    REQUIRE_TEST_DB();
    SplitMoveTables t("same");
    ASSERT_GT(MustExec(fmt::format("select pg_relation_size('{}') / 8192", t.staging())).Int(0, 0),
              8);
    // Task 1: the single statement; then split in parts over block ranges: one range a part,
    // several taken in turn, and more ranges than there are blocks to share. The values hold
    // NULLs, a backslash, a tab and a line feed.
    imports::SplitMove single = t.Move(1, 1);
    auto one = imports::RunSplitMove(*testsupport::TestPool(), single, base::Logger());
    ASSERT_TRUE(one.ok()) << one.error().text();
    EXPECT_EQ(*one, kRows);
    struct Split {
        int64_t task;
        int parts;
        int rangesPerPart;
    };
    for (const Split& s :
         {Split{2, 2, 1}, Split{3, 3, 1}, Split{4, 2, 8}, Split{5, 3, 5}, Split{6, 2, 1000}}) {
        SCOPED_TRACE(fmt::format("{} parts, {} ranges a part", s.parts, s.rangesPerPart));
        auto split = imports::RunSplitMove(
            *testsupport::TestPool(), t.Move(s.task, s.parts, s.rangesPerPart), base::Logger());
        ASSERT_TRUE(split.ok()) << split.error().text();
        EXPECT_EQ(*split, kRows);
        // Equal as multisets: nothing lost, nothing landed twice, every value the same.
        const std::string diff = fmt::format(
            "select count(*) from ((select row_id, v from {0} where task_id = 1 except all "
            "select row_id, v from {0} where task_id = $1) union all (select row_id, v from {0} "
            "where task_id = $1 except all select row_id, v from {0} where task_id = 1)) d",
            t.target());
        EXPECT_EQ(MustExec(diff, {db::P(s.task)}).Int(0, 0), 0);
        EXPECT_EQ(t.RowsOf(s.task), kRows);
    }
}

// The last row (in the last block) breaks a constraint of the target: a check fails the
// statement of the part that reads it; a deferred foreign key fails only that part's commit. With
// one range a part the last block is the last part's, which commits after the first: the first
// part's rows must be removed again. With ranges taken in turn either part may hold it.
TEST(SplitMove, AFailingPartLeavesNoRows) {
    REQUIRE_TEST_DB();
    const std::string ref = fmt::format("split_move_ref_{}", ::getpid());
    MustExec(fmt::format("drop table if exists {} cascade", ref));
    MustExec(fmt::format("create table {} (id integer primary key)", ref));
    MustExec(fmt::format("insert into {} select generate_series(1, {})", ref, kRows - 1));
    const std::string check = fmt::format(", check (row_id <> {})", kRows);
    const std::string deferred =
        fmt::format(", foreign key (row_id) references {} deferrable initially deferred", ref);
    struct Case {
        const char* name;
        std::string constraint;
        int rangesPerPart;
        int undone;  // undo calls: 1 when the failure came after a part committed, -1 either
    };
    const Case cases[] = {
        {"check", check, 1, 0},
        {"check_ranges", check, 8, 0},
        {"deferred", deferred, 1, 1},
        {"deferred_ranges", deferred, 8, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitMoveTables t(c.name, c.constraint);
        imports::SplitMove move = t.Move(7, 2, c.rangesPerPart);
        int undoCalls = 0;
        move.undo = [&]() -> base::Error {
            ++undoCalls;
            MustExec(fmt::format("delete from {} where task_id = 7", t.target()));
            return {};
        };
        auto r = imports::RunSplitMove(*testsupport::TestPool(), move, base::Logger());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(t.RowsOf(7), 0);
        if (c.undone >= 0) {
            EXPECT_EQ(undoCalls, c.undone);
        }
        EXPECT_LE(undoCalls, 1);
    }
    MustExec(fmt::format("drop table if exists {} cascade", ref));
}

}  // namespace

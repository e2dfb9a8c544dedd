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
            fmt::format("insert into {} select i, case when i % 7 = 0 then null else "
                        "repeat('x', 40) || i end from generate_series(1, {}) i",
                        staging_, kRows));
        MustExec(fmt::format(
            "create table {} (task_id bigint not null, row_id integer not null, v text{})", target_,
            targetExtra));
    }
    ~SplitMoveTables() { Drop(); }

    const std::string& staging() const { return staging_; }
    const std::string& target() const { return target_; }

    imports::SplitMove Move(int64_t taskId, int parts) const {
        imports::SplitMove m;
        m.insert_select =
            fmt::format("insert into {} (task_id, row_id, v) select $1, row_id, v from", target_);
        m.staging = staging_;
        m.params = {db::P(taskId)};
        m.parts = parts;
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
    // Task 1: the single statement; tasks 2 and 3: split in two and in three parts.
    imports::SplitMove single = t.Move(1, 1);
    auto one = imports::RunSplitMove(*testsupport::TestPool(), single, base::Logger());
    ASSERT_TRUE(one.ok()) << one.error().text();
    EXPECT_EQ(*one, kRows);
    for (int parts : {2, 3}) {
        SCOPED_TRACE(parts);
        auto split =
            imports::RunSplitMove(*testsupport::TestPool(), t.Move(parts, parts), base::Logger());
        ASSERT_TRUE(split.ok()) << split.error().text();
        EXPECT_EQ(*split, kRows);
        // Equal as multisets: nothing lost, nothing landed twice, every value the same.
        const std::string diff = fmt::format(
            "select count(*) from ((select row_id, v from {0} where task_id = 1 except all "
            "select row_id, v from {0} where task_id = $1) union all (select row_id, v from {0} "
            "where task_id = $1 except all select row_id, v from {0} where task_id = 1)) d",
            t.target());
        EXPECT_EQ(MustExec(diff, {db::P(parts)}).Int(0, 0), 0);
        EXPECT_EQ(t.RowsOf(parts), kRows);
    }
}

// The last row (in the last block, so in the last part) breaks a constraint of the target: a
// check fails the last part's statement; a deferred foreign key fails only its commit, after the
// earlier parts committed, so their rows must be removed again.
TEST(SplitMove, AFailingPartLeavesNoRows) {
    REQUIRE_TEST_DB();
    const std::string ref = fmt::format("split_move_ref_{}", ::getpid());
    MustExec(fmt::format("drop table if exists {} cascade", ref));
    MustExec(fmt::format("create table {} (id integer primary key)", ref));
    MustExec(fmt::format("insert into {} select generate_series(1, {})", ref, kRows - 1));
    struct Case {
        const char* name;
        std::string constraint;
        bool undone;  // the failure came after earlier parts committed
    };
    const Case cases[] = {
        {"check", fmt::format(", check (row_id <> {})", kRows), false},
        {"deferred",
         fmt::format(", foreign key (row_id) references {} deferrable initially deferred", ref),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitMoveTables t(c.name, c.constraint);
        imports::SplitMove move = t.Move(7, 2);
        int undoCalls = 0;
        move.undo = [&]() -> base::Error {
            ++undoCalls;
            MustExec(fmt::format("delete from {} where task_id = 7", t.target()));
            return {};
        };
        auto r = imports::RunSplitMove(*testsupport::TestPool(), move, base::Logger());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(t.RowsOf(7), 0);
        EXPECT_EQ(undoCalls, c.undone ? 1 : 0);
    }
    MustExec(fmt::format("drop table if exists {} cascade", ref));
}

}  // namespace

// Putting an import back in the database queue: one statement pair inside the caller's
// transaction, fenced as every record write.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/pg.h"
#include "service/import_record.h"
#include "service/job_queue.h"
#include "support/test_db.h"

namespace {

using testsupport::MustExec;

// An import of the database queue that a worker took: its record running with counters and an
// error text, its row taken after one retry.
int64_t TakenImport(db::Pool& db, service::ImportStatus status) {
    auto id = service::CreateImport(db, 1, service::kImportStopList, 0, std::nullopt);
    EXPECT_TRUE(id.ok());
    // Written by SQL so that a record of any status can carry the same leftovers. The three
    // numbers add up to 5 + 3 + 1 = 9, the total StateOf reports while they are untouched.
    MustExec(
        "update import_service set import_status = $2, import_error = 'x', last_errors = '[]', "
        "rows_total = 5, rows_inserted = 3, approximate_cost = 1 where import_id = $1",
        {db::P(*id), db::P(static_cast<int>(status))});
    EXPECT_TRUE(service::EnqueueImport(db, *id, service::kImportStopList, "{}").ok());
    MustExec("update import_queue set taken = true, retries = 1 where import_id = $1",
             {db::P(*id)});
    return *id;
}

// What a case compares, taken from the record and its queue row together. The -1 defaults match no
// expected state, so a failed read cannot pass for a result.
struct State {
    int64_t status = -1;
    bool error_null = false;
    int64_t total = -1;
    bool taken = false;
    int64_t retries = -1;
};

// The inner join gives a row only when both the record and its queue row exist, so the size check
// also shows that requeueing kept the queue row. error_null is true only when both error columns
// are null.
State StateOf(int64_t id) {
    auto r = MustExec(
        "select s.import_status, s.import_error is null and s.last_errors is null, s.rows_total + "
        "s.rows_inserted + s.approximate_cost::bigint, q.taken, q.retries from import_service s "
        "join import_queue q on q.import_id = s.import_id where s.import_id = $1",
        {db::P(id)});
    EXPECT_EQ(r.size(), 1);
    // EXPECT_EQ does not leave the function, so this return keeps the reads below off a missing
    // row.
    if (r.size() != 1) return {};
    return {r.Int(0, 0), r.Bool(0, 1), r.Int(0, 2), r.Bool(0, 3), r.Int(0, 4)};
}

TEST(Requeue, PutsTheRecordAndItsRowBackInsideTheCallersTransactionOnly) {
    REQUIRE_TEST_DB();
    auto& db = *testsupport::TestPool();
    ASSERT_TRUE(service::EnsureQueueTable(db).ok());
    // kNone passes a default Owner, kHeld names a session that holds the import's advisory lock,
    // and kLost names a session without it.
    enum class Claim { kNone, kHeld, kLost };
    struct Case {
        const char* name;
        service::ImportStatus before;
        Claim claim;
        service::RunCount run;
        bool commit;  // the caller's transaction commits (else it rolls back)
        bool closed;  // refused with kErrClosedElsewhere
        State after;
    };
    // A requeued import ends as {0, true, 0, false, n}: waiting, errors and counters cleared, row
    // free. Retries start at 1, so kKept leaves 1 and kCounted gives 2. Refused or rolled back
    // cases keep the total of 9 and the taken row.
    const Case cases[] = {
        {"instance stops",
         service::kStatusRunning,
         Claim::kNone,
         service::RunCount::kKept,
         true,
         false,
         {0, true, 0, false, 1}},
        {"cut run counted",
         service::kStatusRunning,
         Claim::kNone,
         service::RunCount::kCounted,
         true,
         false,
         {0, true, 0, false, 2}},
        {"owner holds the claim",
         service::kStatusRunning,
         Claim::kHeld,
         service::RunCount::kKept,
         true,
         false,
         {0, true, 0, false, 1}},
        {"owner lost the claim",
         service::kStatusRunning,
         Claim::kLost,
         service::RunCount::kKept,
         true,
         true,
         {1, false, 9, true, 1}},
        {"record already final",
         service::kStatusDone,
         Claim::kNone,
         service::RunCount::kCounted,
         true,
         true,
         {2, false, 9, true, 1}},
        {"caller rolls back",
         service::kStatusRunning,
         Claim::kNone,
         service::RunCount::kCounted,
         false,
         false,
         {1, false, 9, true, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t id = TakenImport(db, c.before);
        // BEGIN, the advisory lock and pg_backend_pid belong to a single database session, so each
        // case opens its own connection and runs all of them on it.
        auto conn = db::Connection::Open(db.conninfo());
        ASSERT_TRUE(conn.ok());
        db::Connection& tx = **conn;
        ASSERT_TRUE(tx.Exec("BEGIN").ok());
        service::Owner owner;
        if (c.claim != Claim::kNone) {
            if (c.claim == Claim::kHeld) {
                // This lock belongs to the session, not the transaction, and its key is the import
                // id.
                ASSERT_TRUE(tx.Exec("select pg_advisory_lock_shared($1)", {db::P(id)}).ok());
            }
            owner.pid = static_cast<int>(tx.QueryRow("select pg_backend_pid()")->Int(0, 0));
        }
        auto err = service::RequeueImport(tx, id, owner, c.run);
        if (c.closed)
            EXPECT_EQ(err.text(), service::kErrClosedElsewhere);
        else
            EXPECT_TRUE(err.ok()) << err.text();
        // Refused cases commit as well, so their unchanged rows are not the result of a rollback
        // by the test.
        ASSERT_TRUE(tx.Exec(c.commit ? "COMMIT" : "ROLLBACK").ok());
        // Read after the transaction has ended and without tx, so it shows what other sessions
        // see.
        const State s = StateOf(id);
        EXPECT_EQ(s.status, c.after.status);
        EXPECT_EQ(s.error_null, c.after.error_null);
        EXPECT_EQ(s.total, c.after.total);
        EXPECT_EQ(s.taken, c.after.taken);
        EXPECT_EQ(s.retries, c.after.retries);
    }

    // Outside a transaction nothing is written.
    const int64_t id = TakenImport(db, service::kStatusRunning);
    // No BEGIN follows here. The record and the arguments match the first case, which succeeds, so
    // the missing transaction is the only reason for the refusal.
    auto conn = db::Connection::Open(db.conninfo());
    ASSERT_TRUE(conn.ok());
    EXPECT_FALSE(service::RequeueImport(**conn, id, {}, service::RunCount::kKept).ok());
    const State s = StateOf(id);
    EXPECT_EQ(s.status, service::kStatusRunning);
    EXPECT_TRUE(s.taken);
}

}  // namespace

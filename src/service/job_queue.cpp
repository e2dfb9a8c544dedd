#include "service/job_queue.h"

#include <fmt/format.h>

#include "metrics/hooks.h"

namespace service {
namespace {

base::Error Run(db::Connection& c, std::string_view sql, const db::Params& params = {}) {
    auto r = c.Exec(sql, params);
    return r.ok() ? base::Error{} : r.error();
}

}  // namespace

base::Error EnsureQueueTable(db::Pool& db) {
    // An existing table is left as it is, whatever its columns. The default clock_timestamp() is
    // the time of the insert itself, not of the transaction's start, so rows added in one long
    // transaction still get their own places in the order.
    auto r = db.Exec(
        "CREATE TABLE IF NOT EXISTS public.import_queue (import_id bigint PRIMARY KEY, "
        "import_type integer NOT NULL, job jsonb NOT NULL, taken boolean NOT NULL DEFAULT false, "
        "retries integer NOT NULL DEFAULT 0, queued_at timestamptz NOT NULL DEFAULT "
        "clock_timestamp())");
    return r.ok() ? base::Error{} : r.error();
}

base::Error EnqueueImport(db::Pool& db, int64_t import_id, int import_type,
                          const std::string& job) {
    // The row starts with the column defaults: not taken, 0 retries, queued now. A second row for
    // the same import fails on the primary key, and text that is not valid JSON fails in the
    // conversion to jsonb.
    auto r = db.Exec("insert into import_queue (import_id, import_type, job) values ($1, $2, $3)",
                     {db::P(import_id), db::P(import_type), db::P(job)});
    return r.ok() ? base::Error{} : r.error();
}

base::Result<std::optional<ClaimedImport>> ClaimQueuedImport(db::Connection& c) {
    // A row of a final record is removed and the next one looked at; bounded so that one call
    // never runs long.
    for (int round = 0; round < 100; ++round) {
        if (auto e = Run(c, "BEGIN"); !e.ok()) return e;
        // One attempt inside the open transaction, with three outcomes besides an error: nullopt
        // when there is nothing to take, a value with import_id 0 when the row of a closed record
        // was deleted, and a value with the real id when the import was claimed. The code after it
        // rolls back the first and commits the other two.
        auto step = [&]() -> base::Result<std::optional<ClaimedImport>> {
            // "skip locked" lets workers pass over a row another one is taking instead of waiting
            // for it. The left join keeps a queue row whose record is missing; its status is then
            // null, which counts as not open, so the row is deleted below. "of q" limits the row
            // lock to the queue, as PostgreSQL refuses to lock the nullable side of an outer join.
            auto row = c.Exec(
                "select q.import_id, q.import_type, q.job::text, q.retries, s.import_status from "
                "import_queue q left join import_service s on s.import_id = q.import_id where not "
                "q.taken order by q.queued_at, q.import_id limit 1 for update of q skip locked");
            if (!row.ok()) return row.error();
            if (row->empty()) return std::optional<ClaimedImport>();
            ClaimedImport out;
            out.import_id = row->Int(0, 0);
            out.import_type = static_cast<int>(row->Int(0, 1));
            out.job = row->Text(0, 2);
            out.retries = row->Int(0, 3);
            const bool open = !row->IsNull(0, 4) && (row->Int(0, 4) == kStatusWaiting ||
                                                     row->Int(0, 4) == kStatusRunning);
            if (!open) {
                if (auto e = Run(c, "delete from import_queue where import_id = $1",
                                 {db::P(out.import_id)});
                    !e.ok())
                    return e;
                out.import_id = 0;  // look again
                return std::optional<ClaimedImport>(out);
            }
            // Session-level: the claim outlives this transaction, until the job ends.
            auto lock =
                c.QueryRow("select pg_try_advisory_lock_shared($1)", {db::P(out.import_id)});
            if (!lock.ok()) return lock.error();
            if (!lock->Bool(0, 0)) return std::optional<ClaimedImport>();  // a sweep checks it
            auto taken = c.Exec("update import_queue set taken = true where import_id = $1",
                                {db::P(out.import_id)});
            if (!taken.ok()) {
                (void)c.Exec("select pg_advisory_unlock_shared($1)", {db::P(out.import_id)});
                return taken.error();
            }
            return std::optional<ClaimedImport>(out);
        };
        auto got = step();
        if (!got.ok() || !*got) {
            // Needed also when no row was found: the worker keeps this connection, and its next
            // claim starts with a BEGIN of its own.
            if (!c.Broken()) (void)c.Exec("ROLLBACK");
            return got;
        }
        if (auto e = Run(c, "COMMIT"); !e.ok()) {
            // A session-level lock does not end with the transaction, so it is given back
            // explicitly. Id 0 means a row was only deleted, and no lock was taken for it.
            if (!c.Broken() && (*got)->import_id != 0) ReleaseClaimedImport(c, (*got)->import_id);
            return e;
        }
        if ((*got)->import_id != 0) return got;
    }
    // Reached after 100 rounds that each removed a row. Free rows may still be waiting; a later
    // call goes on from there.
    return std::optional<ClaimedImport>();
}

// Must get the connection that made the claim, since an advisory lock belongs to its session. Such
// locks are counted, so one call undoes one claim.
void ReleaseClaimedImport(db::Connection& c, int64_t import_id) {
    if (c.Broken()) return;  // the lock went with the session
    (void)c.Exec("select pg_advisory_unlock_shared($1)", {db::P(import_id)});
}

base::Error RequeueImport(db::Connection& tx, int64_t import_id, Owner owner, RunCount run) {
    if (PQtransactionStatus(tx.raw()) == PQTRANS_IDLE)
        return base::Error(base::ErrorCode::kInternal,
                           "an import is put back inside a transaction only");
    db::Params params = {db::P(import_id)};
    if (owner.pid != 0) params.push_back(db::P(owner.pid));
    auto rec = tx.Exec(
        "update import_service set import_status = 0, import_error = null, last_errors = null, "
        "rows_total = 0, rows_skipped = 0, rows_inserted = 0, rows_error = 0, rows_duplicated = "
        "0, total_segments = 0, approximate_cost = 0 where import_id = $1" +
            RecordWriteCondition(1, 2, owner.pid != 0),
        params);
    if (!rec.ok()) return rec.error();
    if (rec->Affected() == 0) return base::Error(kErrClosedElsewhere);
    return Run(tx,
               run == RunCount::kCounted
                   ? "update import_queue set taken = false, retries = retries + 1 where "
                     "import_id = $1"
                   : "update import_queue set taken = false where import_id = $1",
               {db::P(import_id)});
}

base::Result<bool> RemoveEndedImport(db::Pool& db, int64_t import_id) {
    // One statement, so the delete and the returned answer see the same snapshot and cannot
    // disagree. With status 1 the record is found among the open ones: nothing is deleted and the
    // result is false. With status 2, or with no record at all, the row goes and the result is
    // true. PostgreSQL runs the delete in d even though the final select does not read it.
    auto r = db.QueryRow(
        "with s as (select import_status from import_service where import_id = $1), d as "
        "(delete from import_queue where import_id = $1 and not exists (select 1 from s where "
        "import_status in ($2, $3)) returning 1) select not exists (select 1 from s where "
        "import_status in ($2, $3))",
        {db::P(import_id), db::P(kStatusWaiting), db::P(kStatusRunning)});
    if (!r.ok()) return r.error();
    return r->Bool(0, 0);
}

base::Result<bool> CancelQueuedImport(db::Pool& db, int64_t import_id) {
    bool found = false;
    auto err = RunTransaction(db, JobApplicationName(import_id), WriteRetry::Once(),
                              [&](db::Pool& tx) -> base::Error {
                                  // Reset inside the work, so that the flag speaks for this run of
                                  // it alone.
                                  found = false;
                                  auto lease = tx.Acquire();
                                  if (!lease.ok()) return lease.error();
                                  // Waits for a worker taking the row right now; taken, it
                                  // is no longer queued.
                                  auto gone = (*lease)->Exec(
                                      "delete from import_queue where import_id = $1 and not "
                                      "taken returning 1",
                                      {db::P(import_id)});
                                  if (!gone.ok()) return gone.error();
                                  // Nothing was deleted, so the record is not touched and the
                                  // caller gets false, not an error.
                                  if (gone->empty()) return {};
                                  found = true;
                                  auto rec = (*lease)->Exec(
                                      "update import_service set import_status = $1, "
                                      "import_error = null where import_id = $2 and "
                                      "import_status "
                                      "in ($3, $4)",
                                      {db::P(kStatusCancelled), db::P(import_id),
                                       db::P(kStatusWaiting), db::P(kStatusRunning)});
                                  return rec.ok() ? base::Error{} : rec.error();
                              });
    if (!err.ok()) return err;
    // Reported only after the commit, so a cancellation that was rolled back is not counted.
    if (found) metrics::ImportStatus(import_id, kStatusCancelled);
    return found;
}

}  // namespace service

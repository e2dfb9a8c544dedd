#pragma once
// The database import queue (IMPORT_QUEUE: database): the table import_queue holds one row per
// import from its request to its final status, with what the import reads and its settings
// (`job`, a JSON text the import request writes and the claiming worker reads back). Workers of
// every instance on the database take the oldest row no worker has taken; the row stays, marked
// taken, while the import runs, so that a sweep can start an import cut by a crash again.
//
// Claims: a worker takes a row in one transaction together with a shared advisory lock on the
// import id (held by the worker's connection, session-level, until the job ends), so that the
// sweep, which takes the same lock exclusively, never sees a taken import without its owner.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "db/pg.h"
#include "service/import_record.h"

namespace service {

// The table as db/schema.sql has it; run at start when the database queue is used.
base::Error EnsureQueueTable(db::Pool& db);

// Adds an import's row (on a transaction's pool: with the record's creation).
base::Error EnqueueImport(db::Pool& db, int64_t import_id, int import_type, const std::string& job);

struct ClaimedImport {
    int64_t import_id = 0;
    int import_type = 0;
    std::string job;
    int64_t retries = 0;
};

// Takes the oldest row that no worker has taken and whose record is open, on `c` (a connection
// kept by the worker): marks it taken and leaves `c` holding the import's shared advisory lock
// (release it with ReleaseClaimedImport). Rows of records already final are removed on the way.
// Nothing (nullopt) when no row can be taken now.
base::Result<std::optional<ClaimedImport>> ClaimQueuedImport(db::Connection& c);
// Releases the lock ClaimQueuedImport left on `c`.
void ReleaseClaimedImport(db::Connection& c, int64_t import_id);

// What putting an import back does to its row's retries.
enum class RunCount {
    kKept,     // the instance stops: the run is not counted
    kCounted,  // the sweep starts a run cut by a crash again: one more retry
};

// Puts an open import back in the queue: its record reads status 0 with zero counters and no
// error, and its row is free to take again. Runs inside the caller's transaction: `tx` is the
// transaction's connection (a db::Transaction's, e.g. RunTransaction's pool's, or one after
// BEGIN), so that it commits with whatever else the transaction does (the staging table's drop)
// or not at all. Conditional as every record write: a record already final, or whose claim
// `owner` no longer holds, is left as it is, its row too, and kErrClosedElsewhere returned.
// Outside a transaction it writes nothing and returns an error.
base::Error RequeueImport(db::Connection& tx, int64_t import_id, Owner owner, RunCount run);

// Removes the import's row once its record is final; true when the record is final (the row is
// then gone), false while it is open (the row stays).
base::Result<bool> RemoveEndedImport(db::Pool& db, int64_t import_id);

// Cancels an import waiting in the database queue: its row is removed and its record reads
// status 4, in one transaction. False when no worker-free row of that import exists (it is
// running, or unknown to the queue).
base::Result<bool> CancelQueuedImport(db::Pool& db, int64_t import_id);

// The largest job text the queue stores.
inline constexpr size_t kMaxQueuedJobBytes = size_t{16} << 20;

}  // namespace service

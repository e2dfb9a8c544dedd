/*
 * Creates import records, writes their status and counters, and settles which service instance may
 * do so. Ownership is a PostgreSQL advisory lock keyed by the import id: jobs and queued imports
 * hold it shared, while the sweep tries it exclusively and so gets it only when nobody else does.
 * Status and counter updates also require the record to be still open, so once a final status is
 * stored later writers are refused with kErrClosedElsewhere. Writes and transactions are repeated
 * with growing pauses only when the database could not be reached; an error from a live connection
 * is returned at once.
 */
#include "service/import_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/log.h"
#include "metrics/hooks.h"
#include "service/job_queue.h"

namespace service {

// The staging table's full name is this prefix followed by the import id, for example
// tmp_contact_42. An unknown type gives an empty prefix, which CloseUnowned takes as having no
// table to drop.
std::string StagingTablePrefix(int import_type) {
    switch (import_type) {
        case kImportContacts:
            return "tmp_contact_";
        case kImportCampaign:
            return "tmp_campaign_";
        case kImportStopList:
            return "tmp_stop_list_";
        case kImportShortLinkBook:
            return "tmp_short_link_";
        case kImportNumberLookup:
            return "tmp_number_lookup_";
        default:
            return "";
    }
}

// The condition every record write carries: the record is open and, with an owner, that
// backend holds the import's claim. `id` and `pid` are the placeholders of the import id and
// the owner's pid.
std::string RecordWriteCondition(int id, int pid, bool owned) {
    std::string sql =
        fmt::format(" and import_status in ({}, {})", static_cast<int>(kStatusWaiting),
                    static_cast<int>(kStatusRunning));
    // pg_locks shows a lock on one bigint as two halves: the high 32 bits in classid, the low 32
    // in objid, with objsubid 1. Id 42 is looked up as 0 and 42, id 4294967297 as 1 and 1. The
    // lock mode is not tested, so a shared claim counts. With id 4 and pid 5 the text refers to $4
    // and $5, and the caller must bind the pid exactly when `owned` is true.
    if (owned)
        sql += fmt::format(
            " and exists (select 1 from pg_locks where locktype = 'advisory' and granted and "
            "pid = ${1}::int and database = (select oid from pg_database where datname = "
            "current_database()) and classid = (${0}::bigint / 4294967296)::oid and objid = "
            "(${0}::bigint % 4294967296)::oid and objsubid = 1)",
            id, pid);
    return sql;
}

base::Result<int64_t> CreateImport(db::Pool& db, int64_t user_id, ImportType import_type,
                                   int64_t skip, const std::optional<Mapping>& mapping) {
    // Without a mapping the JSON text null is sent, not an SQL NULL; a mapping that is present but
    // empty is sent as {}.
    nlohmann::json m = nullptr;
    if (mapping) {
        m = nlohmann::json::object();
        for (const auto& [k, v] : *mapping) m[k] = v;
    }
    auto r = db.QueryRow(
        "insert into import_service (\"import_user_id\", \"import_type\", \"import_skip\", "
        "\"import_mapping\") values ($1, $2, $3, $4) returning import_id",
        {db::P(user_id), db::P(import_type), db::P(skip), db::P(m.dump())});
    if (!r.ok()) {
        base::Log().Error(r.error().text());
        return r.error();
    }
    // Counted only after the insert returned an id, so a failed insert leaves the metrics
    // untouched.
    metrics::ImportCreated(r->Int(0, 0), import_type);
    return r->Int(0, 0);
}

namespace {

// Pauses double from here: 100, 200, 400, 800, 1600, 3200 ms, then 5000 ms each time. WriteRecord,
// RunTransaction and the retrying Confirm share this schedule.
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(5000);

// Runs one record write (`write` on one connection), retrying while the database cannot be
// reached.
base::Error WriteRecord(db::Pool& db, int64_t import_id, const char* what,
                        const std::function<base::Error(db::Connection&)>& write,
                        WriteRetry retry) {
    // The deadline is tested after an attempt, so even a limit of zero makes one try.
    const auto deadline = std::chrono::steady_clock::now() + retry.limit;
    auto pause = kFirstPause;
    int tries = 0;
    for (;;) {
        ++tries;
        base::Error err;
        // Stays true for a refused write or an SQL error, which ends the loop, since repeating the
        // statement on a working connection would not help.
        bool reachable = true;
        auto lease = db.Acquire();
        if (!lease.ok()) {
            err = lease.error();
            reachable = false;
        } else {
            err = write(**lease);
            if (err.ok()) {
                if (tries > 1)
                    base::Log()
                        .With("import", import_id)
                        .Info(fmt::format("Recorded the import {} after {} tries", what, tries));
                return {};
            }
            // Only a broken connection makes a failed write worth repeating. The lease is
            // discarded so that the next try does not get the same dead connection.
            if ((*lease)->Broken()) {
                reachable = false;
                lease->Discard();
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (reachable || now >= deadline) {
            base::Log()
                .With("import", import_id)
                .Error(fmt::format("Cannot record the import {}: {}", what, err.text()));
            return err;
        }
        // The pause is cut to the time left, so one last try falls on the deadline. If attempts
        // took no time, a limit of 1 s would give tries at 0, 100, 300, 700 and 1000 ms.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// For statements whose row count does not matter, such as BEGIN, COMMIT or a DROP that may find no
// table.
base::Error Run(db::Connection& c, std::string_view sql, const db::Params& params) {
    auto r = c.Exec(sql, params);
    return r.ok() ? base::Error{} : r.error();
}

// A record write: refused (kErrClosedElsewhere) when it changed no row.
base::Error RunWrite(db::Connection& c, std::string_view sql, const db::Params& params) {
    // The update's condition is part of its where clause, so a closed record, a lost claim and an
    // unknown id all show up as zero affected rows and give the same error.
    auto r = c.Exec(sql, params);
    if (!r.ok()) return r.error();
    if (r->Affected() == 0) return base::Error(kErrClosedElsewhere);
    return {};
}

// The placeholder numbers are a contract with StatusParams: $4 is the import id and $5, present
// only with an owner, the backend pid. Change both functions together.
std::string StatusSql(Owner owner) {
    return "update import_service set import_status = $1, import_error = $2, last_errors = $3 "
           "where import_id = $4" +
           RecordWriteCondition(4, 5, owner.pid != 0);
}

db::Params StatusParams(int64_t import_id, ImportStatus status, const std::string& error,
                        const std::vector<std::string>& last_errors, Owner owner) {
    // An empty list is sent as NULL and thereby clears errors stored by an earlier status write.
    db::Param errors = db::Null();
    // Error lines may quote imported text that is not valid UTF-8. The replace handler substitutes
    // such bytes, where the default handler would throw and the status would not be written.
    if (!last_errors.empty())
        errors = nlohmann::json(last_errors)
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    db::Params p{db::P(status), db::TextOrNull(error), errors, db::P(import_id)};
    // Appended only when StatusSql wrote a $5, because PostgreSQL rejects a statement bound with
    // more parameters than it has.
    if (owner.pid != 0) p.push_back(db::P(owner.pid));
    return p;
}

// Counters are written as totals, not as increments, so repeating the same write does not count
// rows twice. The values in CountsParams follow this column order, with the id as $8 and the pid
// as $9.
std::string CountsSql(Owner owner) {
    return "update import_service set rows_total = $1, rows_skipped = $2, rows_inserted = $3, "
           "rows_error = $4, rows_duplicated = $5, total_segments = $6, approximate_cost = $7 "
           "where import_id = $8" +
           RecordWriteCondition(8, 9, owner.pid != 0);
}

db::Params CountsParams(int64_t import_id, const ImportCounts& c, Owner owner) {
    db::Params p{
        db::P(c.total),      db::P(c.skipped),        db::P(c.inserted),         db::P(c.errors),
        db::P(c.duplicated), db::P(c.total_segments), db::P(c.approximate_cost), db::P(import_id)};
    if (owner.pid != 0) p.push_back(db::P(owner.pid));
    return p;
}

}  // namespace

std::string JobApplicationName(int64_t import_id) {
    return fmt::format("importer job {}", import_id);
}

// Statement and parameters are built once and reused by each retry. The metric moves only after
// the database accepted the status, so a refused write is not counted.
base::Error UpdateImportStatus(db::Pool& db, int64_t import_id, ImportStatus status,
                               const std::string& error,
                               const std::vector<std::string>& last_errors, WriteRetry retry,
                               Owner owner) {
    const std::string sql = StatusSql(owner);
    const db::Params params = StatusParams(import_id, status, error, last_errors, owner);
    auto err = WriteRecord(
        db, import_id, "status", [&](db::Connection& c) { return RunWrite(c, sql, params); },
        retry);
    if (err.ok()) metrics::ImportStatus(import_id, status);
    return err;
}

base::Error UpdateImportCounts(db::Pool& db, int64_t import_id, const ImportCounts& c,
                               WriteRetry retry, Owner owner) {
    const std::string sql = CountsSql(owner);
    const db::Params params = CountsParams(import_id, c, owner);
    return WriteRecord(
        db, import_id, "counters",
        [&](db::Connection& conn) { return RunWrite(conn, sql, params); }, retry);
}

// Runs inside the caller's transaction, so any error returned here must make that transaction
// fail; otherwise counters could be committed without the final status. No metric is recorded,
// because the commit is still to come. A lost connection is not retried here either: the whole
// transaction has to be run again, which is what RunTransaction does.
base::Error FinishImport(db::Pool& tx, int64_t import_id, ImportStatus status,
                         const std::string& error, const std::vector<std::string>& last_errors,
                         const ImportCounts& counts, Owner owner) {
    const std::string statusSql = StatusSql(owner);
    const std::string countsSql = CountsSql(owner);
    const db::Params statusParams = StatusParams(import_id, status, error, last_errors, owner);
    const db::Params countsParams = CountsParams(import_id, counts, owner);
    return WriteRecord(
        tx, import_id, "status",
        [&](db::Connection& c) -> base::Error {
            // An idle connection has no open transaction, so each statement would commit by itself
            // and a failure between the two would leave the record half written.
            if (PQtransactionStatus(c.raw()) == PQTRANS_IDLE)
                return base::Error(base::ErrorCode::kInternal,
                                   "the final record is written inside a transaction only");
            // The counters first: the status statement then changes the record from open to
            // final last, and its condition still sees the record open.
            if (auto e = RunWrite(c, countsSql, countsParams); !e.ok()) return e;
            return RunWrite(c, statusSql, statusParams);
        },
        WriteRetry::Once());
}

namespace {

// True when a transaction failed because the database could not be reached.
bool Unreachable(db::Transaction* tx) { return tx == nullptr || tx->Lost(); }

}  // namespace

// `work` may run several times, each time in a new transaction, so its effects outside the
// database must bear repetition. Its own errors are returned at once while the connection holds.
base::Error RunTransaction(db::Pool& db, const std::string& app, WriteRetry retry,
                           const std::function<base::Error(db::Pool& tx)>& work,
                           const std::function<bool()>& committed) {
    const auto deadline = std::chrono::steady_clock::now() + retry.limit;
    auto pause = kFirstPause;
    // Once set it stays set for later tries, because any earlier COMMIT may have taken effect.
    // Without a `committed` callback the work is simply run again.
    bool commitSent = false;
    for (int tries = 1;; ++tries) {
        // A COMMIT whose answer was lost may have committed: then the work is done.
        if (commitSent && committed && committed()) return {};
        base::Error err;
        auto tx = db::Transaction::Begin(db, app);
        // Stays null when the transaction could not begin, which Unreachable() treats like a lost
        // connection.
        db::Transaction* t = tx.ok() ? tx->get() : nullptr;
        if (!tx.ok()) {
            err = tx.error();
        } else {
            err = work(t->pool());
            if (err.ok()) {
                commitSent = true;
                err = t->Commit();
                if (err.ok()) return {};
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (!Unreachable(t) || now >= deadline) return err;
        base::Log().Info(fmt::format("The database was not reached ({}): trying again (try {})",
                                     err.text(), tries + 1));
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// Both forms return a status and a flag telling whether the given run is still the current one,
// and both bind the id as $1. With run 0 the flag is true only while the queue row is taken and
// its retries are 0; once the import was put back with retries 1, or the row is gone, it is false.
std::string RunStateSql(std::optional<int64_t> run) {
    if (!run) return "select import_status, true from import_service where import_id = $1";
    return fmt::format(
        "select s.import_status, coalesce(q.taken and q.retries = {}, false) from import_service "
        "s left join import_queue q on q.import_id = s.import_id where s.import_id = $1",
        *run);
}

// Takes the shared claim on the transaction's own backend, so later writes in `tx` made with the
// returned Owner pass RecordWriteCondition. The lock ends with the transaction, and the Owner is
// of no use after that. The try form returns at once when a sweep holds the exclusive lock. The
// right join on a single row keeps the result at one row even for a missing record, whose status
// then reads as NULL.
base::Result<Owner> HoldOpenRecord(db::Pool& tx, int64_t import_id, std::optional<int64_t> run) {
    auto r =
        tx.QueryRow("select pg_backend_pid(), pg_try_advisory_xact_lock_shared($1), r.* from (" +
                        RunStateSql(run) + ") r right join (select 1) one on true",
                    {db::P(import_id)});
    if (!r.ok()) return r.error();
    const int64_t status = r->Int(0, 2);
    // Columns are 0 the pid, 1 whether the lock was obtained, 2 the status and 3 the run flag. A
    // missing record, an ended one and a run that was replaced are all reported alike.
    if (!r->Bool(0, 1) || r->IsNull(0, 2) ||
        (status != kStatusWaiting && status != kStatusRunning) || !r->Bool(0, 3))
        return base::Error(kErrClosedElsewhere);
    return Owner{static_cast<int>(r->Int(0, 0))};
}

base::Error CloseImport(db::Pool& db, int64_t import_id, ImportStatus status,
                        const std::string& error, const std::vector<std::string>& last_errors,
                        const std::string& staging, Owner owner, WriteRetry retry) {
    const std::string sql = StatusSql(owner);
    const db::Params params = StatusParams(import_id, status, error, last_errors, owner);
    auto err = RunTransaction(db, JobApplicationName(import_id), retry, [&](db::Pool& tx) {
        auto lease = tx.Acquire();
        if (!lease.ok()) return lease.error();
        // The drop shares a transaction with the status write: if that write is refused, the drop
        // is not committed and the table stays. The name goes into the statement as text because a
        // table name cannot be a bound parameter.
        if (!staging.empty()) {
            if (auto e = Run(**lease, "DROP table IF EXISTS " + staging, {}); !e.ok()) return e;
        }
        return RunWrite(**lease, sql, params);
    });
    if (!err.ok())
        base::Log()
            .With("import", import_id)
            .Error(fmt::format("Cannot record the import status: {}", err.text()));
    else
        metrics::ImportStatus(import_id, status);
    return err;
}

// The customer is found through the user who owns the import; the inner join yields a row only if
// that user exists in web_user.
base::Result<Customer> GetCustomer(db::Pool& db, int64_t import_id) {
    auto r = db.QueryRow(
        "select wu.customer_id, wu.web_user_id from import_service ims inner join web_user wu on "
        "ims.import_user_id = wu.web_user_id where ims.import_id = $1",
        {db::P(import_id)});
    if (!r.ok()) return r.error();
    return Customer{r->Int(0, 0), r->Int(0, 1)};
}

namespace {

// Settles one unowned record in one transaction on `c` (which holds the import's exclusive
// claim): closes it and drops its staging table, or with the database queue puts it back (see
// SweepOptions::Queue). An error when the staging table could not be locked in time.
base::Error CloseUnowned(db::Connection& c, int64_t id, int type, int status,
                         const SweepOptions& options) {
    // The text depends on whether the import was still waiting or had already started when the
    // sweep listed it.
    const char* text = status == kStatusWaiting ? kErrServiceStoppedQueued : kErrServiceStopped;
    const std::string prefix = StagingTablePrefix(type);
    const SweepOptions::Queue* queue = options.queue;
    // The steps sit in a lambda so that every early error return reaches the single ROLLBACK
    // below.
    auto step = [&]() -> base::Error {
        if (auto e = Run(c, "BEGIN", {}); !e.ok()) return e;
        // SET LOCAL ends with this transaction. It bounds how long the DROP waits for a statement
        // still using the staging table; PostgreSQL reads a bare number here as milliseconds.
        if (auto e = Run(
                c, fmt::format("SET LOCAL lock_timeout = {}", options.lock_timeout.count()), {});
            !e.ok())
            return e;
        bool queued = false;  // the import has a row in the database queue
        bool retry = false;
        int64_t retries = 0;
        if (queue) {
            // The row stays locked until COMMIT, so no worker can change it between this decision
            // and the requeue or delete.
            auto row = c.Exec(
                "select taken, retries, job::text from import_queue where import_id = $1 for "
                "update",
                {db::P(id)});
            if (!row.ok()) return row.error();
            if (row->size() == 1) {
                // Taken back by a worker, or put back by another sweep, since the list was read.
                if (!row->Bool(0, 0)) return Run(c, "COMMIT", {});
                queued = true;
                retries = row->Int(0, 1);
                // With a limit of 1, an import with 0 retries is queued again and one with 1 is
                // closed as failed. A job text that `readable` turns down is closed too, whatever
                // its count.
                retry = retries < queue->retries &&
                        (!queue->readable || queue->readable(row->Text(0, 2)));
            }
        }
        if (!prefix.empty()) {
            // Dropped in both cases, so a retried import does not meet rows left by the run that
            // was cut.
            if (auto e = Run(c, fmt::format("DROP table IF EXISTS {}{}", prefix, id), {}); !e.ok())
                return e;
        }
        int64_t changed = 0;
        if (retry) {
            // Started again from its beginning: the record reads as a queued one.
            auto put = RequeueImport(c, id, {}, RunCount::kCounted);
            // A refusal because the record was already closed is no failure: `changed` stays 0,
            // the transaction commits and nothing is counted or logged.
            if (put.ok())
                changed = 1;
            else if (put.text() != kErrClosedElsewhere)
                return put;
        } else {
            // Only a record that is still unfinished: its owner may have ended it just before.
            auto closed = c.Exec(
                "update import_service set import_status = $1, import_error = $2 "
                "where import_id = $3 and import_status in ($4, $5)",
                {db::P(kStatusFailed), db::P(text), db::P(id), db::P(kStatusWaiting),
                 db::P(kStatusRunning)});
            if (!closed.ok()) return closed.error();
            changed = closed->Affected();
            // The queue row goes in the same commit as the record's closing, so no worker can pick
            // up an import marked failed.
            if (queued) {
                if (auto e = Run(c, "delete from import_queue where import_id = $1", {db::P(id)});
                    !e.ok())
                    return e;
            }
        }
        if (auto e = Run(c, "COMMIT", {}); !e.ok()) return e;
        // The record had already ended elsewhere, so counting or logging it here would report a
        // closing that this sweep did not make.
        if (changed == 0) return {};
        if (retry) {
            metrics::ImportRetried(type);
            base::Log()
                .With("import", id)
                .With("retry", fmt::format("{} of {}", retries + 1, queue->retries))
                .Info("Import retried: its run was cut, it is queued again from its beginning");
        } else {
            metrics::ImportStatus(id, kStatusFailed);
            base::Log().With("import", id).Info(fmt::format("Closed an unowned import: {}", text));
        }
        return {};
    };
    auto err = step();
    // The sweep keeps using this connection for the unlock and for further imports, and an aborted
    // transaction would reject those statements.
    if (!err.ok() && !c.Broken()) (void)c.Exec("ROLLBACK");
    return err;
}

}  // namespace

base::Error SweepImports(db::Pool& db, const SweepOptions& options) {
    if (options.queue) {
        // Rows of imports that ended (their worker's process stopped before removing them).
        auto gone = db.Exec(
            "delete from import_queue q where not exists (select 1 from import_service s where "
            "s.import_id = q.import_id and s.import_status in ($1, $2))",
            {db::P(kStatusWaiting), db::P(kStatusRunning)});
        if (!gone.ok()) return gone.error();
    }
    // With the database queue, a record whose row no worker has taken is queued there.
    auto open = db.Exec(
        options.queue ? "select s.import_id, s.import_type, s.import_status, coalesce(q.taken, "
                        "true) from import_service s left join import_queue q on q.import_id = "
                        "s.import_id where s.import_status in ($1, $2) order by s.import_id"
                      : "select import_id, import_type, import_status, true from import_service "
                        "where import_status in ($1, $2) order by import_id",
        {db::P(kStatusWaiting), db::P(kStatusRunning)});
    if (!open.ok()) return open.error();
    std::set<int64_t> unowned;
    if (open->empty()) {
        // With nothing open, no id may carry over to the next round as seen before.
        if (options.seen) options.seen->clear();
        return {};
    }
    // One connection for the whole sweep: a lock taken here is released on it.
    auto lease = db.Acquire();
    if (!lease.ok()) return lease.error();
    db::Connection& c = **lease;
    base::Error failed;
    for (int i = 0; i < open->size(); ++i) {
        const int64_t id = open->Int(i, 0);
        // The flag is false only for a queue row nobody has taken. A record without a queue row
        // reads as true and is examined like a taken one.
        if (!open->Bool(i, 3)) continue;  // waits in the database queue
        // The exclusive lock conflicts with every shared claim, from a job as well as from
        // QueueClaims. The try form answers at once, so a long import never holds up the sweep.
        auto mine = c.QueryRow("select pg_try_advisory_lock($1)", {db::P(id)});
        if (!mine.ok()) {
            failed = mine.error();
            break;
        }
        if (!mine->Bool(0, 0)) {
            base::Log().Debug(fmt::format("Import {} is owned by a running service", id));
            continue;
        }
        unowned.insert(id);
        // With `seen`, an import is closed only when the previous round found it unowned too. An
        // owner that lost its connection thus has one interval to claim again: at 60 s between
        // rounds, an import first found at one round is closed 60 s later. Without `seen` it is
        // closed at once.
        if (options.seen == nullptr || options.seen->count(id) > 0) {
            auto err = CloseUnowned(c, id, static_cast<int>(open->Int(i, 1)),
                                    static_cast<int>(open->Int(i, 2)), options);
            if (!err.ok()) {
                // A statement still runs on the staging table (a merge whose client is gone):
                // the next round tries again.
                base::Log()
                    .With("import", id)
                    .Info(fmt::format("Cannot close the unowned import yet: {}", err.text()));
                // A broken session has already lost its locks, so the sweep stops and reports the
                // error. Other failures are only logged, and the loop goes on to the unlock and
                // the next import.
                if (c.Broken()) {
                    lease->Discard();
                    failed = err;
                    break;
                }
            }
        }
        (void)c.Exec("select pg_advisory_unlock($1)", {db::P(id)});
    }
    // The set is replaced, not merged, so an import that was owned in this round loses its mark
    // and must again be found unowned twice in a row.
    if (options.seen) *options.seen = std::move(unowned);
    return failed;
}

base::Error SetErrorNotCompleted(db::Pool& db, const SweepOptions::Queue* queue) {
    SweepOptions options;
    options.queue = queue;
    return SweepImports(db, options);
}

// The detached thread loops until the process ends, so `db` and `queue` must live that long. It
// sleeps before its first sweep, and its `seen` set persists between rounds, so the earliest
// closing comes in the second one.
void StartSweep(db::Pool& db, std::chrono::seconds interval, const SweepOptions::Queue* queue) {
    if (interval.count() <= 0) return;
    std::thread([&db, interval, queue] {
        std::set<int64_t> seen;
        for (;;) {
            std::this_thread::sleep_for(interval);
            SweepOptions options;
            options.seen = &seen;
            options.queue = queue;
            if (auto err = SweepImports(db, options); !err.ok())
                base::Log().Error(fmt::format("Sweep of unfinished imports: {}", err.text()));
        }
    }).detach();
}

// ---------------------------------------------------------------------------------------------
// Ownership

base::Result<std::unique_ptr<ImportClaim>> ImportClaim::Take(const std::string& conninfo,
                                                             int64_t import_id,
                                                             std::optional<int64_t> run) {
    std::unique_ptr<ImportClaim> claim(new ImportClaim(conninfo, import_id, run));
    if (auto err = claim->Lock(); !err.ok()) return err;
    return claim;
}

// The lock belongs to the session, so the claim keeps a connection of its own; when the process
// dies, the server ends the session and frees the claim. The members are set only after every step
// succeeded.
base::Error ImportClaim::Lock() {
    auto c = db::Connection::Open(db::WithApplicationName(conninfo_, JobApplicationName(id_)));
    if (!c.ok()) return c.error();
    // Shared: the queue's claim on the same id may still be held while the job takes its own.
    auto r = (*c)->QueryRow("select pg_try_advisory_lock_shared($1)", {db::P(id_)});
    if (!r.ok()) return r.error();
    // A shared request is turned down only when someone holds the exclusive lock, as the sweep
    // does while it settles an import. Setting closed_ makes this final, so later Confirm calls do
    // not try again.
    if (!r->Bool(0, 0)) {
        closed_ = true;
        return base::Error("the import is being closed by another service instance");
    }
    // Read on the locking connection itself: this is the pid that owned writes look for in
    // pg_locks.
    auto pid = (*c)->QueryRow("select pg_backend_pid()");
    if (!pid.ok()) return pid.error();
    conn_ = std::move(c).value();
    pid_ = static_cast<int>(pid->Int(0, 0));
    return {};
}

base::Error ImportClaim::Confirm() {
    if (closed_) return base::Error(kErrClosedElsewhere);
    if (conn_ && conn_->LooksAlive() && conn_->Ping()) return {};
    // The old pid is cleared before locking anew. A successful reconnect brings a different pid,
    // so an Owner built from the earlier one no longer passes the write condition.
    conn_.reset();
    pid_ = 0;
    if (auto err = Lock(); !err.ok()) return err;
    // The lock was free for a while: a sweep may have closed the record meanwhile.
    auto r = conn_->QueryRow(RunStateSql(run_), {db::P(id_)});
    if (!r.ok()) return r.error();
    const int64_t status = r->Int(0, 0);
    // Also gives up when the record is open but belongs to another run. Resetting the connection
    // then frees the lock just taken.
    if ((status != kStatusWaiting && status != kStatusRunning) || !r->Bool(0, 1)) {
        closed_ = true;
        conn_.reset();
        pid_ = 0;
        return base::Error(kErrClosedElsewhere);
    }
    return {};
}

// Repeats Confirm while the failure may pass, such as a connection that cannot be opened. closed_
// ends the loop at once, because lost ownership does not come back.
base::Error ImportClaim::Confirm(WriteRetry retry) {
    const auto deadline = std::chrono::steady_clock::now() + retry.limit;
    auto pause = kFirstPause;
    for (;;) {
        base::Error err = Confirm();
        const auto now = std::chrono::steady_clock::now();
        if (err.ok() || closed_ || now >= deadline) return err;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// Until this is called with a non-empty string, Hold does nothing. A connection already open keeps
// running with the old settings until it is reopened.
void QueueClaims::SetConninfo(const std::string& conninfo) {
    std::lock_guard lk(mtx_);
    conninfo_ = db::WithApplicationName(conninfo, kAppQueue);
}

// Called with mtx_ held. One session carries the locks of all queued imports, so after a reconnect
// every id in held_ has to be locked again. `reopened` tells the caller that this was attempted.
bool QueueClaims::Ready(bool& reopened) {
    reopened = false;
    if (conninfo_.empty()) return false;
    if (conn_ && conn_->LooksAlive()) return true;
    reopened = true;
    conn_.reset();
    auto c = db::Connection::Open(conninfo_);
    if (!c.ok()) {
        base::Log().Error(fmt::format("Cannot claim queued imports: {}", c.error().text()));
        return false;
    }
    conn_ = std::move(c).value();
    for (int64_t id : held_) {
        auto r = conn_->Exec("select pg_advisory_lock_shared($1)", {db::P(id)});
        if (!r.ok()) {
            base::Log()
                .With("import", id)
                .Error(fmt::format("Cannot claim the queued import: {}", r.error().text()));
            // If one lock fails, the connection is dropped with the locks already taken. Keeping
            // it would make the next call report ready while some claims are missing.
            conn_.reset();
            return false;
        }
    }
    return true;
}

void QueueClaims::Hold(int64_t import_id) {
    std::lock_guard lk(mtx_);
    if (conninfo_.empty()) return;
    // Recorded before connecting, so the id is included when Ready() locks the held set, and is
    // taken up by a later Hold if the connection fails now.
    held_.insert(import_id);
    bool reopened = false;
    if (!Ready(reopened)) return;
    // Session advisory locks are counted, so a second lock here would survive the single unlock in
    // Release.
    if (reopened) return;  // Ready() took every held claim, this one included
    auto r = conn_->Exec("select pg_advisory_lock_shared($1)", {db::P(import_id)});
    if (!r.ok()) {
        base::Log()
            .With("import", import_id)
            .Error(fmt::format("Cannot claim the queued import: {}", r.error().text()));
        if (conn_->Broken()) conn_.reset();
    }
}

void QueueClaims::Release(int64_t import_id) {
    std::lock_guard lk(mtx_);
    auto it = held_.find(import_id);
    if (it == held_.end()) return;
    // Erased before the database is asked, so a later reconnect does not claim the import again
    // even if the unlock fails.
    held_.erase(it);
    if (!conn_ || conn_->Broken()) return;  // taken again without it on the next Hold
    // The shared form must match the shared lock; the plain unlock releases only an exclusive one.
    auto r = conn_->Exec("select pg_advisory_unlock_shared($1)", {db::P(import_id)});
    if (!r.ok() && conn_->Broken()) conn_.reset();
}

}  // namespace service

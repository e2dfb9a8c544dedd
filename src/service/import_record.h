#pragma once
// The import record (table import_service): codes, statements and the start-up sweep.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/pg.h"

namespace service {

enum ImportType : int {
    kImportContacts = 0,
    kImportCampaign = 1,
    kImportStopList = 2,
    kImportShortLinkBook = 3,
    kImportNumberLookup = 4,
};

enum ImportStatus : int {
    kStatusWaiting = 0,
    kStatusRunning = 1,
    kStatusDone = 2,
    kStatusFailed = 3,
    kStatusCancelled = 4,
};

// Shared error texts recorded with status 3.
inline constexpr const char* kErrUnknownPhoneMapping = "unknown mapping for phone_number";
inline constexpr const char* kErrUnknownUrlMapping = "unknown mapping for shortlink_url";
inline constexpr const char* kErrCannotCreateTemp = "cannot create temporary table";
inline constexpr const char* kErrNoValidRows = "there are no valid rows in the import data";
inline constexpr const char* kErrUnknownCountry = "unknown country";
inline constexpr const char* kErrCancelled = "cancelled";
// Recorded by the start-up sweep for imports that no running service instance owns.
inline constexpr const char* kErrServiceStopped = "the service stopped during the import";
inline constexpr const char* kErrServiceStoppedQueued =
    "the service stopped before the import started";
// A record write refused because the record is already final or its claim is lost.
inline constexpr const char* kErrClosedElsewhere =
    "the import was closed by another service instance";

// The application names the service's connections carry (pg_stat_activity shows them).
inline constexpr const char* kAppPool = "importer pool";
inline constexpr const char* kAppQueue = "importer queue";
// "importer job <id>": the connection that owns a running import.
std::string JobApplicationName(int64_t import_id);

using Mapping = std::map<std::string, int64_t>;

// The staging table prefix of an import type ("tmp_stop_list_"), empty for unknown types.
std::string StagingTablePrefix(int import_type);

base::Result<int64_t> CreateImport(db::Pool& db, int64_t user_id, ImportType import_type,
                                   int64_t skip, const std::optional<Mapping>& mapping);

// How long a status or counter write that cannot reach the database is retried, each try on a
// fresh connection with a growing pause. A statement the database refuses is not retried. The
// service's writes take the retry of its settings (IMPORT_STATUS_RETRY), which start-up hands to
// the queue, the pipeline and the routes.
struct WriteRetry {
    std::chrono::milliseconds limit{0};
    static WriteRetry Once() { return {}; }
};

// Who may write a record. Every status and counter write is conditional on the record still
// being open (status 0 or 1); with an owner, also on that backend (pg_backend_pid) holding the
// import's claim (the advisory lock on its id). A write the condition refuses changes nothing
// and returns kErrClosedElsewhere (not retried): a final status (2, 3, 4) never changes.
struct Owner {
    int pid = 0;  // 0: the record being open is the only condition
};

// The SQL condition (" and ...") every record write carries: the record is open and, with an
// owner, that backend holds the import's claim. `id` and `pid` are the numbers of the
// placeholders holding the import id and the owner's pid.
std::string RecordWriteCondition(int id, int pid, bool owned);

// A write that still fails is logged at error level with the import id and returned; the
// record is then left as it was (unfinished records are closed by the sweep).
base::Error UpdateImportStatus(db::Pool& db, int64_t import_id, ImportStatus status,
                               const std::string& error,
                               const std::vector<std::string>& last_errors, WriteRetry retry,
                               Owner owner = {});

struct ImportCounts {
    int64_t total = 0;
    int64_t skipped = 0;
    int64_t inserted = 0;
    int64_t errors = 0;
    int64_t duplicated = 0;
    int64_t total_segments = 0;
    double approximate_cost = 0;
};
base::Error UpdateImportCounts(db::Pool& db, int64_t import_id, const ImportCounts& c,
                               WriteRetry retry, Owner owner = {});

// The final record of an import inside the caller's transaction (`tx`, a db::Transaction's
// pool, e.g. RunTransaction's): the counters statement, then the status statement, committed
// with whatever else the transaction did (the merge), so that a reader never sees the final
// status beside interim counters, nor without what was merged. Outside a transaction it writes
// nothing and returns an error.
base::Error FinishImport(db::Pool& tx, int64_t import_id, ImportStatus status,
                         const std::string& error, const std::vector<std::string>& last_errors,
                         const ImportCounts& counts, Owner owner = {});

// Runs `work` in a transaction on a connection of its own (application name `app`) and commits
// it. A try that fails because the database could not be reached (the connection was lost,
// also while committing) is run again as a whole on a fresh connection, with a growing pause,
// for up to `retry.limit`; any other failure is returned at once. A COMMIT whose answer was
// lost counts as committed when `committed` (run on a fresh connection) says so.
base::Error RunTransaction(db::Pool& db, const std::string& app, WriteRetry retry,
                           const std::function<base::Error(db::Pool& tx)>& work,
                           const std::function<bool()>& committed = nullptr);

// Inside a transaction: holds import `import_id` against sweeps until the transaction ends (a
// shared transaction-level advisory lock) and checks that its record is still open. Returns
// the transaction's backend as the owner of the record writes that follow in it, or
// kErrClosedElsewhere.
// `run`: for an import of the database queue, the retries its queue row had when the worker
// took it; the record then also counts as closed once that row is no longer taken with that
// many retries (a sweep put the import back and another run may own it).
base::Result<Owner> HoldOpenRecord(db::Pool& tx, int64_t import_id,
                                   std::optional<int64_t> run = std::nullopt);

// The record's status as a job sees it: "select" text whose first column is the status and
// which is true in its second column while the run may go on (see HoldOpenRecord's `run`), with
// the import id as $1.
std::string RunStateSql(std::optional<int64_t> run);

// Closes an unfinished record with `status` and `error` (counters left as they are) and drops
// `staging` (a table name, empty for none) in one transaction, so that a cut at any point leaves
// either both done or neither. Retried as RunTransaction is; conditional as every record write.
base::Error CloseImport(db::Pool& db, int64_t import_id, ImportStatus status,
                        const std::string& error, const std::vector<std::string>& last_errors,
                        const std::string& staging, Owner owner, WriteRetry retry);

struct Customer {
    int64_t customer_id = 0;
    int64_t web_user_id = 0;
};
base::Result<Customer> GetCustomer(db::Pool& db, int64_t import_id);

// The sweep: closes records left waiting or running that no live service instance owns as
// failed (kErrServiceStopped, or kErrServiceStoppedQueued for a record never started),
// dropping each one's staging table in the same transaction. Records owned by a running
// instance are left alone. A record whose staging table cannot be locked within
// `lock_timeout` (a statement still runs on it) is left for the next round.
struct SweepOptions {
    std::chrono::milliseconds lock_timeout{2000};
    // Periodic rounds: a record is closed only when it was also found open and unowned in the
    // previous round (`seen`, updated here), so that a record just created, whose claim its
    // instance is about to take, is not closed under it. Null: close at once (start-up).
    std::set<int64_t>* seen = nullptr;
    // With the database queue (null: none): a record whose queue row no worker has taken is
    // queued, not unowned, and is left alone. An unowned record whose row was taken was cut by
    // a crash: it is put back in the queue (status 0, counters zero, the row free again and its
    // retries counted) when its retries are fewer than `retries` and `readable` says its source
    // can still be read; otherwise it is closed as above and its row removed. Either in one
    // transaction with its staging table's drop.
    struct Queue {
        int retries = 1;
        std::function<bool(const std::string& job)> readable;
    };
    const Queue* queue = nullptr;
};
base::Error SweepImports(db::Pool& db, const SweepOptions& options);
// The start-up sweep (SweepImports with the defaults, and `queue`).
base::Error SetErrorNotCompleted(db::Pool& db, const SweepOptions::Queue* queue = nullptr);
// Runs SweepImports every `interval` on a thread of its own for the life of the process;
// `queue` as in SweepOptions (null: none; it must live as long as the process).
void StartSweep(db::Pool& db, std::chrono::seconds interval,
                const SweepOptions::Queue* queue = nullptr);

// Ownership of imports among service instances on one database. An instance holds a shared
// advisory lock on the import id of every import it has queued or is running; the sweep takes
// the same lock exclusively, so it only closes records whose owner is gone. PostgreSQL releases
// the locks of a connection when it ends, also when the process is killed.

// The claim of one running import, held on a connection kept for the job ("importer job <id>").
class ImportClaim {
public:
    // `run` as for HoldOpenRecord: Confirm then also fails once a sweep put the import back.
    static base::Result<std::unique_ptr<ImportClaim>> Take(
        const std::string& conninfo, int64_t import_id, std::optional<int64_t> run = std::nullopt);
    // Checks that the claim still holds. A lost connection is replaced and the lock taken again,
    // unless another instance closed the record meanwhile; an error means the claim is lost.
    base::Error Confirm();
    // Confirm, tried again while the database cannot be reached, for up to `retry.limit`; not
    // when the record was closed (Closed()).
    base::Error Confirm(WriteRetry retry);
    // True once Confirm found the record closed or being closed by another instance.
    bool Closed() const { return closed_.load(); }
    // The record writes' owner: the claim session's backend (0 while it has none).
    Owner owner() const { return {pid_.load()}; }

private:
    ImportClaim(std::string conninfo, int64_t id, std::optional<int64_t> run)
        : conninfo_(std::move(conninfo)), id_(id), run_(run) {}
    base::Error Lock();
    std::string conninfo_;
    int64_t id_;
    std::optional<int64_t> run_;
    std::unique_ptr<db::Connection> conn_;
    std::atomic<int> pid_{0};
    std::atomic<bool> closed_{false};
};

// The claims of queued imports, all on one connection ("importer queue"). Inactive until a
// connection string is set. A lost connection is replaced, and the claims taken again, on the
// next Hold or Release. Failures are logged, never returned: a job runs without its claim.
class QueueClaims {
public:
    void SetConninfo(const std::string& conninfo);
    void Hold(int64_t import_id);
    void Release(int64_t import_id);

private:
    // With mtx_ held: a live connection holding every claim; `reopened` when it is new.
    bool Ready(bool& reopened);
    std::mutex mtx_;
    std::string conninfo_;
    std::unique_ptr<db::Connection> conn_;
    std::multiset<int64_t> held_;
};

}  // namespace service

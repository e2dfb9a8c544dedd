#pragma once
// The import pipeline shared by every list import (stop lists, contacts, short link books,
// number-lookup tasks, campaign messages).
//
// How a job runs (RunPipeline):
//   1. Job frame: the wait group and the job logger (with the kind's log field).
//   2. Status 1 (running), the kind's preparation (its plan), then its staging table.
//   3. Error file <errors_dir>/import_<id>.errors with the kind's header.
//   4. IMPORT_PARALLEL_WORKERS row workers start; each gets its own RowWorker (NewRowWorker).
//   5. Reading loop on the job's own task: rows within `skip` and empty rows are counted as
//      skipped; the others go onto a bounded line queue (100000 records) as QueuedRow.
//   6. Row workers take records, reject rows that are not valid UTF-8 or hold a NUL byte, then
//      call RowWorker::Check, which either appends one COPY text line to the worker's batch or
//      rejects the row with a value and a message (one error line each). Full batches (100000
//      rows or 32 MiB of COPY text) and the last partial batch are copied into the staging
//      table over connections of their own (PipelineOptions::copy).
//   7. When every worker has ended: the error file is flushed, the counters written, and the
//      outcome recorded: the stop status of a cancelled job (4 for a caller's cancel, 3 with
//      the text for a failed copy or a fault), else the kind's merge (status 2 with its
//      counters, then its follow-up) when any row was accepted, else status 3 "there are no
//      valid rows in the import data". Every outcome is one transaction: the merge's
//      statements, the staging table's drop and the final record (status 2 and the counters) commit
//      together, or none of them does; status 3 or 4 commits together with the drop. A
//      transaction cut by a lost connection is run again as a whole while the database cannot
//      be reached (IMPORT_STATUS_RETRY).
//
// Ownership: the job holds its import's claim (service::ImportClaim) from before Prepare to its
// end, and does not run at all when its record is already closed or being closed by another
// instance. Every record write is conditional on the record still being open and the claim
// still held (service::Owner), the merge transaction's on its own hold of the record
// (service::HoldOpenRecord), so no fault moves a record out of a final status.
//
// A kind (derive from Kind<Plan>; NewJob makes the queued job that runs it) is a plain
// description, KindInfo, and three behaviours:
//   Prepare(ctx) -> Plan runs on the job's task before any row, once the pipeline has set the
//                        record to kStatusRunning: checks mappings and loads what the row checks
//                        need. The plan (settings, mapped column indexes, reference data) is
//                        held by the pipeline for the job's life and immutable from then on; row
//                        workers and the merge read it through a const reference. An error ends
//                        the job with kStatusFailed and that text and no counters. The pipeline
//                        then creates the kind's staging table ("cannot create temporary table"
//                        when it cannot), copies every accepted batch into it and drops it with
//                        the outcome.
//   NewRowWorker(ctx, plan) one per row worker, used by that worker's thread only: keep scratch
//                        buffers in it so that Check allocates nothing per row. State shared by
//                        workers (the plan's detector, ctx.seen, ctx.counters) must be safe from
//                        many threads.
//   RowWorker::LookAhead(row) optional: called kLookAheadRows rows before the row's Check, to
//                        prefetch what Check will look up (the duplicate set's slot).
//   RowWorker::Check     validates and normalises one row (valid UTF-8, no NUL byte, not empty).
//                        Accept: append exactly one COPY text line (fields escaped with
//                        db::AppendCopyField or db::AppendCopyNull, separated by tabs, ending
//                        "\n") to `batch` and return kAccepted. Reject: return kRejected or
//                        kDuplicate with `err.value` (the value shown in the error line) and
//                        `err.message`; anything appended to `batch` is discarded. Every cell
//                        the kind copies must be valid for its column type: a batch the
//                        database refuses fails the whole job. A thrown exception is a fault:
//                        the job ends with status 3 and the exception's text.
//   Merge(ctx, tx, plan, counts) runs when rows were accepted and the job was not stopped: the
//                        set-based statements from staging into the platform tables, every one
//                        on `tx`, the merge transaction (which the staging table's drop and the
//                        final record join). Returns the final counters to record (`counts`
//                        holds the row-phase counters with inserted 0) and, optionally, a
//                        follow-up run once the transaction committed (a request to another
//                        service, bookkeeping outside the platform tables); or an error recorded
//                        with kStatusFailed. May run again after a try whose connection was lost
//                        (rolled back as a whole).
//
// Duplicate detection: ctx.seen is shared by all workers of the job; InsertPhoneKey gives a
// normalised telephone number its key (the number as a signed 64-bit integer, so leading zeros
// do not matter; the canonical text for numbers beyond that range) and InsertText takes any
// other key (URLs).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "db/pg.h"
#include "imports/error_writer.h"
#include "imports/line_queue.h"
#include "imports/seen_keys.h"
#include "imports/staging.h"
#include "queue/job.h"
#include "service/import_record.h"
#include "sources/row_source.h"

namespace imports {

// Rows per batch copy, line records in the line queue.
inline constexpr size_t kBatchRows = 100000;
// A batch is also copied once its COPY text reaches this size (long rendered messages).
inline constexpr size_t kBatchBytes = size_t{32} << 20;
// The reading loop hands rows to the queue in runs of this many (the queue's lock is taken once
// a run); the rest of a run goes in when the rows end.
inline constexpr size_t kReaderRunRows = 128;
// How many rows ahead of its Check a worker calls RowWorker::LookAhead.
inline constexpr size_t kLookAheadRows = 16;
// How many rows ahead of its LookAhead a worker starts fetching a row's buffers, and the reading
// loop the buffers it fills next (sources::CellRow::Prefetch).
inline constexpr size_t kPrefetchRows = 8;
// Interim counters are written every this many processed rows.
inline constexpr uint64_t kProgressEvery = 100000;

inline constexpr const char* kErrUtf8 = "unable to decode line as UTF-8";
// PostgreSQL text cannot hold a NUL byte: such a row would fail its whole batch.
inline constexpr const char* kErrNulByte = "line holds a NUL character";
inline constexpr const char* kErrPhoneRequired = "phone number is required";

// Phone number normalisation: `add` unchanged, then every ASCII digit of `cell` after its first
// `cut` bytes (a cut beyond the cell leaves nothing). Replaces `out`.
void NormalizePhone(std::string_view cell, int64_t cut, std::string_view add, std::string& out);

// What a row worker's LookAhead worked out for the rows it saw, kept for their Check. LookAhead
// runs at most kLookAheadRows rows ahead of Check, so a ring of twice that holds every row not yet
// checked; a slot is reused in turn, whether or not it was taken.
//
//   LookAhead: ring_.Put(row.number) = HashOf(url);
//   Check:     const uint64_t* h = ring_.Take(row.number);  // null: LookAhead did not see it
template <class T>
class LookAheadRing {
public:
    // The slot that keeps `row`'s value (row numbers count from 1).
    T& Put(uint64_t row) {
        Slot& s = slots_[next_++ % slots_.size()];
        s.row = row;
        return s.value;
    }
    // The value kept for `row`, no longer kept for it, or null when there is none. The value
    // stays readable until Put has been called 2 * kLookAheadRows times more.
    T* Take(uint64_t row) {
        // Rows are mostly taken in the order they were looked at: the search starts after the
        // last one taken.
        const size_t n = slots_.size();
        for (size_t j = 0; j < n; ++j) {
            Slot& s = slots_[(taken_ + j) % n];
            if (s.row == row) {
                s.row = 0;
                taken_ += j + 1;
                return &s.value;
            }
        }
        return nullptr;
    }

private:
    struct Slot {
        uint64_t row = 0;  // the row's number; 0: free
        T value{};
    };
    std::array<Slot, 2 * kLookAheadRows> slots_{};
    size_t next_ = 0;   // where Put keeps the next value
    size_t taken_ = 0;  // after the slot Take found last
};

// For a kind keyed by telephone number: the numbers its LookAhead normalised, kept for its Check,
// so that a number is normalised once.
//
//   void LookAhead(const QueuedRow& row) override { ahead_.Look(seen_, row, cell, cut, add); }
//   Check: number_ = ahead_.Take(row, cell, cut, add);  // as NormalizePhone(cell, cut, add, ...)
//          if (!ahead_.InsertTaken(seen_)) ...             // as seen_.InsertPhoneKey(number_)
class PhoneAhead {
public:
    // Normalises the row's number (NormalizePhone), keeps it and starts fetching the duplicate
    // set's slot of that number.
    void Look(const SeenKeys& seen, const QueuedRow& row, std::string_view cell, int64_t cut,
              std::string_view add);
    // The row's normalised number into `out`: the one kept when Look saw this row, else
    // NormalizePhone now.
    void Take(const QueuedRow& row, std::string_view cell, int64_t cut, std::string_view add,
              std::string& out);
    // The same number, not copied: valid until this PhoneAhead's next Take, or until Look has
    // been called 2 * kLookAheadRows times more.
    std::string_view Take(const QueuedRow& row, std::string_view cell, int64_t cut,
                          std::string_view add);
    // seen.InsertPhoneKey of the number the last Take gave, with the integer key Look read
    // from it (the number is not read again).
    bool InsertTaken(SeenKeys& seen);

private:
    struct Kept {
        std::string number;
        bool integer = false;  // `number` reads as the integer `key` (ParsePhoneKey)
        int64_t key = 0;
    };
    LookAheadRing<Kept> kept_;
    std::string now_;  // a number Take normalised itself
    // What the last Take gave: the number, and its integer key when Look read one.
    std::string_view taken_number_;
    bool taken_integer_ = false;
    int64_t taken_key_ = 0;
};

// The cell at `index` of a row, empty when the row is shorter or the index negative.
std::string_view Cell(const sources::Row& row, int64_t index);
std::string_view Cell(const sources::CellRow& row, int64_t index);

// The mapped column index of `role`, or -1 when the mapping lacks it or holds a negative index.
int MappedIndex(const std::optional<sources::Mapping>& mapping, const std::string& role);

// Counters of one job.
// The reading loop's counters and the row workers' sit on cache lines of their own, so that
// counting a row on one core does not take the line from the others. Row workers add their
// counts a run of records at a time.
struct JobCounters {
    alignas(64) std::atomic<uint64_t> total{0};  // written by the reading loop only
    std::atomic<uint64_t> skipped{0};            // written by the reading loop only
    alignas(64) std::atomic<uint64_t> prepared{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> processed{0};
    std::atomic<uint64_t> segments{0};  // message segments of the accepted rows (campaigns)
};

// What a job's hooks share with the pipeline.
struct JobContext {
    JobContext(queue::Job& job, db::Pool& db, base::Logger log, service::WriteRetry status_retry)
        : job(job), db(db), log(std::move(log)), status_retry(status_retry) {}

    int64_t import_id() const { return job.import_id(); }
    const queue::JobInput& input() const { return job.input(); }

    queue::Job& job;
    db::Pool& db;
    base::Logger log;  // the job logger
    // How long the job's record writes are retried while the database cannot be reached.
    service::WriteRetry status_retry;
    // The job's claim on its import (set by the pipeline before Prepare).
    service::ImportClaim* claim = nullptr;
    SeenKeys seen;
    JobCounters counters;
    ErrorWriter* errors = nullptr;  // set for the row phase

    void SetStatus(service::ImportStatus status, const std::string& error = "") const;
    // The owner of the job's record writes: the claim's session.
    service::Owner owner() const { return claim ? claim->owner() : service::Owner{}; }
    // The row-phase counters (inserted 0) as they stand.
    service::ImportCounts Counts() const;
};

enum class RowVerdict { kAccepted, kRejected, kDuplicate };

struct RowError {
    std::string value;
    std::string message;
};

// The row work of one row worker (see the hook contract above).
class RowWorker {
public:
    virtual ~RowWorker() = default;
    virtual RowVerdict Check(const QueuedRow& row, std::string& batch, RowError& err) = 0;
    // Called for a row a few rows before its Check (rows not checked yet, of any content), so
    // that the worker can start fetching what Check will read at random (the duplicate set's
    // slot). Must not change anything Check relies on.
    virtual void LookAhead(const QueuedRow& row) {}
};

// What the pipeline knows of a kind besides its behaviours.
struct KindInfo {
    // Created after preparation, filled with the accepted rows, merged from, dropped with the
    // outcome.
    const StagingTable* staging = nullptr;
    std::string error_header;  // the error file's first line ("Line #,Phone number,Error")
    // A field of the job logger besides `import` ("importType" "stop-list"); none when empty.
    std::string log_key;
    std::string log_value;
    bool log_error_file = false;     // the error file's path is logged
    bool counts_after_copy = false;  // interim counters are written after every batch copy too
};

// What a merge leaves: the final counters, and what to do once they are committed.
struct Merged {
    service::ImportCounts counts;
    std::function<void(JobContext&)> follow_up;  // optional
};

// A kind with the plan its preparation made, as the pipeline runs it.
class PlannedKind {
public:
    virtual ~PlannedKind() = default;
    virtual std::unique_ptr<RowWorker> NewRowWorker(JobContext& ctx) const = 0;
    virtual base::Result<Merged> Merge(JobContext& ctx, db::Pool& tx,
                                       const service::ImportCounts& counts) const = 0;
};

// The pipeline's handle on a kind (see Kind).
class ImportKind {
public:
    virtual ~ImportKind() = default;
    virtual KindInfo Info() const = 0;
    // Prepares the job; the result holds the plan.
    virtual base::Result<std::unique_ptr<PlannedKind>> Start(JobContext& ctx) const = 0;
};

// An import kind whose preparation makes a `PlanT` (see the contract above).
template <class PlanT>
class Kind : public ImportKind {
public:
    using Plan = PlanT;

    virtual base::Result<Plan> Prepare(JobContext& ctx) const = 0;
    virtual std::unique_ptr<RowWorker> NewRowWorker(JobContext& ctx, const Plan& plan) const = 0;
    virtual base::Result<Merged> Merge(JobContext& ctx, db::Pool& tx, const Plan& plan,
                                       const service::ImportCounts& counts) const = 0;

    base::Result<std::unique_ptr<PlannedKind>> Start(JobContext& ctx) const final {
        auto plan = Prepare(ctx);
        if (!plan.ok()) return plan.error();
        return std::unique_ptr<PlannedKind>(new Planned(*this, std::move(plan).value()));
    }

private:
    class Planned final : public PlannedKind {
    public:
        Planned(const Kind& kind, Plan plan) : kind_(kind), plan_(std::move(plan)) {}
        std::unique_ptr<RowWorker> NewRowWorker(JobContext& ctx) const override {
            return kind_.NewRowWorker(ctx, plan_);
        }
        base::Result<Merged> Merge(JobContext& ctx, db::Pool& tx,
                                   const service::ImportCounts& counts) const override {
            return kind_.Merge(ctx, tx, plan_, counts);
        }

    private:
        const Kind& kind_;
        const Plan plan_;
    };
};

// Copies one batch of COPY text over a dedicated connection from `db`; a connection that cannot
// be had is logged through `log` and returned as the error.
base::Error CopyToStaging(db::Pool& db, std::string_view copy_sql, std::string_view data,
                          const base::Logger& log);

// What a job takes from the process: the database it runs on and its number of row workers.
struct PipelineOptions {
    db::Pool& db;
    int workers = 1;         // IMPORT_PARALLEL_WORKERS; fewer than 1 runs one
    std::string errors_dir;  // IMPORT_ERRORS_DIR: where the job writes its error file
    // IMPORT_NICE: above 0, the job runs on a thread of its own at this nice value, and so do
    // its row workers (they inherit it), so that requests come first for the processors. The
    // calling thread's own priority is left as it was.
    int nice = 0;
    // IMPORT_STATUS_RETRY: how long a record write, or the final transaction, that cannot reach
    // the database is tried again (unset: once).
    service::WriteRetry status_retry;
    // How a batch of COPY text reaches the staging table (`copy_sql`): CopyToStaging. Tests put
    // a probe in between.
    std::function<base::Error(db::Pool& db, std::string_view copy_sql, std::string_view data,
                              const base::Logger& log)>
        copy = CopyToStaging;
};

// The queued job that runs `kind` on the pipeline.
std::shared_ptr<queue::Job> NewJob(queue::JobInput input,
                                   const std::shared_ptr<const ImportKind>& kind,
                                   const PipelineOptions& options);

// Runs the whole job (on a thread of its own when options.nice is above 0, and returns once it
// has ended). Catches every fault: nothing escapes to the import worker.
void RunPipeline(queue::Job& job, const ImportKind& kind, const PipelineOptions& options);

}  // namespace imports

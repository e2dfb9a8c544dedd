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
inline constexpr size_t kLineQueueSize = 100000;
// With more than one row worker, each takes this many consecutive records at a time: every
// worker's batch then holds runs of neighbouring rows, so that the staging table stays close to
// source order (the merges' index inserts stay local), and the queue's lock is taken once a run.
// A worker's run is lent to it in the queue's own slots (LineQueue::Lend) until it takes the
// next one.
inline constexpr size_t kWorkerRunRows = 1000;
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

// One source row on its way from the reading loop to a row worker.
struct QueuedRow {
    uint64_t number = 0;     // row number in the source, counted from 1, skipped rows included
    sources::CellRow cells;  // the cells as the source returned them
};

// Records a row worker reads where they lie in the line queue's slots (LineQueue::Lend).
struct LentRun {
    const QueuedRow* rows = nullptr;  // rows[0], ... rows[n - 1]
    size_t n = 0;
    size_t slot = 0;  // the ring slot of rows[0]
};

// The bounded first-in first-out queue between the reading loop and the row workers. Its slots
// are allocated once; records move in by swapping, so row buffers are reused, and go out by
// swapping (Pop, PopRun) or are lent in place (Lend): a worker then reads the reading loop's
// buffers without writing to them, and the queue's lock is not held while it takes them.
class LineQueue {
public:
    explicit LineQueue(size_t capacity);
    // Moves rows[0], rows[1], ... rows[n - 1] in, in that order (leaving each with a spare
    // buffer); the lock is taken once for as many as there is room for. Once the queue is full
    // it waits until several thousand records (or the whole queue, when it holds fewer) have
    // been taken, checking every 100 milliseconds. Returns false when `stop()` turns true while
    // waiting for room (checked every 100 milliseconds and on WakeAll); the rows already in stay.
    bool PushRun(std::vector<QueuedRow>& rows, size_t n, const std::function<bool()>& stop);
    // The reading loop's way around PushRun's swaps: the `n` free slots that follow the last
    // record, to be filled in place, or null when fewer than `n` are free there (the ring's end
    // included; PushRun then). Nobody else touches them until Commit. One reservation at a
    // time, and no PushRun while it is open.
    QueuedRow* Reserve(size_t n);
    // Makes the first `n` reserved slots records, in order, and closes the reservation (the rest
    // stay free); workers are woken as PushRun wakes them.
    void Commit(size_t n);
    // Takes the oldest record into `out`, waiting up to `wait` for one. False when none came.
    // Waiters are woken when a thousand records are ready (or by WakeAll), so a record pushed
    // alone may wait until the end of `wait`.
    bool Pop(QueuedRow& out, std::chrono::milliseconds wait);
    // Takes up to `out.size()` of the oldest records at once into out[0], out[1], ... (by
    // swapping), waiting as Pop does. Returns how many it took (0 when none came).
    size_t PopRun(std::vector<QueuedRow>& out, std::chrono::milliseconds wait);
    // Hands `run` back (Return) when it holds records, then lends up to `max` of the oldest
    // records in place, waiting as Pop does, and returns how many (0 when none came). A lent run
    // ends at the end of the ring. Its slots stay taken until the run is handed back: PushRun
    // counts them as records, and fills them again only afterwards. Runs may be handed back in
    // any order; a slot is free once every run lent before it has been handed back too.
    size_t Lend(LentRun& run, size_t max, std::chrono::milliseconds wait);
    // Hands a lent run back (none: nothing happens) and leaves `run` empty.
    void Return(LentRun& run);
    // Wakes every waiting Push and Pop (end of reading, cancellation).
    void WakeAll();
    // Records waiting to be taken (lent ones not included).
    size_t size() const;
    size_t capacity() const { return slots_.size(); }

    // Empties the queue for its next use, while nobody waits on it: the records are dropped,
    // and the slots keep their row buffers, except those of more than `row_bytes` and those
    // past a total of `total_bytes`, which are freed.
    void Recycle(size_t row_bytes, size_t total_bytes);

private:
    // Pop and PopRun: up to `max` records swapped into out[0], out[1], ...
    size_t SwapOut(QueuedRow* out, size_t max, std::chrono::milliseconds wait);
    // A PushRun waits and the room it waits for is free (under the lock).
    bool RoomForPusher() const;
    // Records waiting to be taken, and the slot of the oldest (under the lock).
    size_t Ready() const { return count_ - lent_; }
    size_t ReadySlot() const { return (head_ + lent_) % slots_.size(); }
    // Marks the `n` slots from `slot` on as handed back and frees every slot from the oldest on
    // that is (under the lock).
    void Reclaim(size_t slot, size_t n);

    mutable std::mutex mtx_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    // A waiting worker is woken once a worker's run of records is ready; the reading loop,
    // waiting for room, once there is room for several of its runs (or as much as the queue
    // holds): each wake costs both threads more than the rows it would let them go on with.
    static constexpr size_t kWakeRows = kWorkerRunRows;
    static constexpr size_t kRoomRows = 8 * kWorkerRunRows;
    std::vector<QueuedRow> slots_;
    // Slot head_ holds the oldest record; count_ slots from it on are taken: lent_ of them
    // lent (or handed back out of order, not yet freed), then the records waiting.
    size_t head_ = 0;
    size_t count_ = 0;
    size_t lent_ = 0;
    size_t reserved_ = 0;  // slots after the records held by an open Reserve
    // Runs handed back before an older one: first slot and length (at most a few, one or two
    // a worker).
    std::vector<std::pair<size_t, size_t>> returned_;
    size_t waiting_ = 0;       // Pop calls waiting for a record
    size_t push_waiting_ = 0;  // PushRun calls waiting for room
};

// Line queues kept from one import to the next with their row buffers, so that an import does
// not fault in its queue's memory again (the heap is handed back to the system after each
// import). At most `keep` queues are kept, each recycled with the given bounds on its buffers
// (LineQueue::Recycle).
class LineQueueShelf {
public:
    struct Limits {
        size_t capacity = 0;     // records of a queue
        size_t keep = 0;         // queues kept
        size_t row_bytes = 0;    // a row buffer larger than this is freed
        size_t total_bytes = 0;  // a queue keeps at most this much of row buffers
    };
    explicit LineQueueShelf(Limits limits) : limits_(limits) {}
    // A kept queue (empty), or a new one.
    std::unique_ptr<LineQueue> Take();
    // Keeps `queue` for a later Take (recycled), or frees it when enough are kept.
    void Put(std::unique_ptr<LineQueue> queue);

private:
    const Limits limits_;
    std::mutex mtx_;
    std::vector<std::unique_ptr<LineQueue>> kept_;
};

// The process's shelf, which every job's line queue comes from and goes back to: one queue
// kept, with up to 4 KiB a row buffer and 16 MiB of buffers in all (besides its slots, 72 bytes
// each), so that an idle service holds at most about 24 MiB for it.
LineQueueShelf& KeptLineQueues();

// Phone number normalisation: `add` unchanged, then every ASCII digit of `cell` after its first
// `cut` bytes (a cut beyond the cell leaves nothing). Replaces `out`.
void NormalizePhone(std::string_view cell, int64_t cut, std::string_view add, std::string& out);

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
        uint64_t row = 0;  // the row's number; 0: free
        std::string number;
        bool integer = false;  // `number` reads as the integer `key` (ParsePhoneKey)
        int64_t key = 0;
    };
    // Look runs at most kLookAheadRows rows ahead of Take.
    std::array<Kept, 2 * kLookAheadRows> kept_;
    size_t next_ = 0;   // where Look keeps the next number
    size_t taken_ = 0;  // after the slot Take found last
    std::string now_;   // a number Take normalised itself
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

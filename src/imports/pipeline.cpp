#include "imports/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>

#include "base/thread_priority.h"
#include "imports/progress_hooks.h"
#include "metrics/hooks.h"
#include "service/job_queue.h"

namespace imports {
namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(500);

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row helpers

void NormalizePhone(std::string_view cell, int64_t cut, std::string_view add, std::string& out) {
    if (cut > 0) cell.remove_prefix(std::min<size_t>(static_cast<uint64_t>(cut), cell.size()));
    // Written into room for every byte, each byte stored and kept only when it is a digit: no
    // branch on the mix of digits and punctuation of a number typed by hand.
    out.resize(add.size() + cell.size());
    char* const start = out.data();
    char* p = std::copy(add.begin(), add.end(), start);
    for (char c : cell) {
        *p = c;
        p += static_cast<unsigned>(static_cast<unsigned char>(c) - '0') < 10u ? 1 : 0;
    }
    out.resize(static_cast<size_t>(p - start));
}

void PhoneAhead::Look(const SeenKeys& seen, const QueuedRow& row, std::string_view cell,
                      int64_t cut, std::string_view add) {
    Kept& k = kept_.Put(row.number);
    NormalizePhone(cell, cut, add, k.number);
    k.integer = ParsePhoneKey(k.number, k.key);
    if (k.integer) seen.PrefetchKey(k.key);
}

void PhoneAhead::Take(const QueuedRow& row, std::string_view cell, int64_t cut,
                      std::string_view add, std::string& out) {
    out.assign(Take(row, cell, cut, add));
}

std::string_view PhoneAhead::Take(const QueuedRow& row, std::string_view cell, int64_t cut,
                                  std::string_view add) {
    if (const Kept* k = kept_.Take(row.number)) {
        taken_number_ = k->number;
        taken_integer_ = k->integer;
        taken_key_ = k->key;
        return k->number;
    }
    NormalizePhone(cell, cut, add, now_);
    taken_number_ = now_;
    taken_integer_ = false;  // InsertPhoneKey reads it
    return now_;
}

bool PhoneAhead::InsertTaken(SeenKeys& seen) {
    return taken_integer_ ? seen.Insert(taken_key_) : seen.InsertPhoneKey(taken_number_);
}

std::string_view Cell(const sources::Row& row, int64_t index) {
    if (index < 0 || static_cast<uint64_t>(index) >= row.size()) return {};
    return row[static_cast<size_t>(index)];
}

std::string_view Cell(const sources::CellRow& row, int64_t index) {
    if (index < 0 || static_cast<uint64_t>(index) >= row.size()) return {};
    return row[static_cast<size_t>(index)];
}

int MappedIndex(const std::optional<sources::Mapping>& mapping, const std::string& role) {
    if (!mapping) return -1;
    auto it = mapping->find(role);
    if (it == mapping->end() || it->second < 0) return -1;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Job context and hooks

void JobContext::SetStatus(service::ImportStatus status, const std::string& error) const {
    // A write that cannot reach the database is retried for a while, then logged with the
    // import id; the record is then left for the start-up sweep.
    (void)service::UpdateImportStatus(db, import_id(), status, error,
                                      errors ? errors->LastErrors() : std::vector<std::string>{},
                                      status_retry, owner());
}

service::ImportCounts JobContext::Counts() const {
    service::ImportCounts c;
    c.total = static_cast<int64_t>(counters.total.load());
    c.skipped = static_cast<int64_t>(counters.skipped.load());
    c.errors = static_cast<int64_t>(counters.errors.load());
    c.duplicated = static_cast<int64_t>(counters.duplicated.load());
    c.total_segments = static_cast<int64_t>(counters.segments.load());
    return c;
}

base::Error CopyToStaging(db::Pool& db, std::string_view copy_sql, std::string_view data,
                          const base::Logger& log) {
    auto lease = db.Acquire();
    if (!lease.ok()) {
        log.Error(lease.error().text());
        return lease.error();
    }
    auto copied = (*lease)->CopyText(copy_sql, data);
    if (!copied.ok()) return copied.error();
    return {};
}

std::shared_ptr<queue::Job> NewJob(queue::JobInput input,
                                   const std::shared_ptr<const ImportKind>& kind,
                                   const PipelineOptions& options) {
    return std::make_shared<queue::Job>(
        std::move(input), [kind, options](queue::Job& job) { RunPipeline(job, *kind, options); });
}

// ---------------------------------------------------------------------------------------------
// The pipeline

namespace {

// How often, and how far apart, a job tries to take its claim.
constexpr int kClaimTries = 5;
constexpr auto kClaimPause = std::chrono::milliseconds(200);

std::string FaultText(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown fault";
    }
}

// A line queue taken from a shelf for one job, and handed back when the job ends.
class ShelvedQueue {
public:
    explicit ShelvedQueue(LineQueueShelf& shelf) : shelf_(shelf), queue_(shelf.Take()) {}
    ~ShelvedQueue() {
        try {
            shelf_.Put(std::move(queue_));
        } catch (...) {
            // Not kept (no memory to keep it in): the queue is freed.
        }
    }
    ShelvedQueue(const ShelvedQueue&) = delete;
    ShelvedQueue& operator=(const ShelvedQueue&) = delete;
    LineQueue* operator->() { return queue_.get(); }

private:
    LineQueueShelf& shelf_;
    std::unique_ptr<LineQueue> queue_;
};

class Run {
public:
    Run(queue::Job& job, const KindInfo& info, const PlannedKind& kind, JobContext& ctx,
        service::ImportClaim* claim, const PipelineOptions& options)
        : job_(job),
          info_(info),
          kind_(kind),
          ctx_(ctx),
          claim_(claim),
          options_(options),
          copy_sql_(info.staging->CopyStatement(job.import_id())),
          workers_(std::max(1, options.workers)),
          queue_(KeptLineQueues()) {}

    void RowPhase();
    // Database queue: checks the claim once a second while rows are read (see the definition).
    void ConfirmRun();
    void Outcome();

private:
    // Closes the record with a stop status and drops the staging table, in one transaction.
    void Close(service::ImportStatus status, const std::string& error);
    // The merge, the staging table's drop and the final record in one transaction.
    base::Result<Merged> MergeAndRecord(const service::ImportCounts& counts);
    std::vector<std::string> LastErrors() const {
        return ctx_.errors ? ctx_.errors->LastErrors() : std::vector<std::string>{};
    }
    void Worker(int n);
    // A row worker's counts not yet added to the job's counters.
    struct RowTally {
        uint64_t prepared = 0;
        uint64_t errors = 0;
        uint64_t duplicated = 0;
    };
    void PublishCounts(RowTally& tally);
    // Counts records taken from the line queue as processed.
    void CountTaken(size_t records);
    void WriteProgress();
    // True when the job was stopped (cancelled, failed copy, fault).
    bool Stopped() const { return job_.IsStopped(); }

    queue::Job& job_;
    const KindInfo& info_;
    const PlannedKind& kind_;
    JobContext& ctx_;
    service::ImportClaim* claim_;  // null when the claim could not be taken
    const PipelineOptions& options_;
    const std::string copy_sql_;
    std::chrono::steady_clock::time_point next_confirm_{};
    const int workers_;
    ShelvedQueue queue_;
    std::atomic<bool> done_{false};  // the reading loop has finished
};

void Run::PublishCounts(RowTally& tally) {
    if (tally.prepared > 0) ctx_.counters.prepared.fetch_add(tally.prepared);
    if (tally.errors > 0) ctx_.counters.errors.fetch_add(tally.errors);
    if (tally.duplicated > 0) ctx_.counters.duplicated.fetch_add(tally.duplicated);
    tally = {};
    const auto& guard = job_.input().guard;
    if (guard.IsSet())
        if (auto over = GuardStop(guard, ctx_.counters.errors, ctx_.counters.processed))
            job_.Stop(service::kStatusFailed, *over);
}

void Run::CountTaken(size_t records) {
    const uint64_t before = ctx_.counters.processed.fetch_add(records);
    // The interim counters go out every kProgressEvery records taken, before those are checked.
    if ((before + records) / kProgressEvery != before / kProgressEvery) WriteProgress();
}

void Run::WriteProgress() {
    const service::ImportCounts c = ctx_.Counts();
    // Progress only: a failed write is logged and the next one catches up.
    (void)service::UpdateImportCounts(ctx_.db, job_.import_id(), c, service::WriteRetry::Once(),
                                      ctx_.owner());
}

void Run::Worker(int n) {
    const base::Logger log = ctx_.log.With("worker", n);
    log.Debug("Run worker");
    // Counted here and added to the job's counters when a run is used up, before a copy and at
    // the end: counting every row on the shared counters would pass their cache line from core
    // to core.
    RowTally tally;
    LentRun lent;
    try {
        std::unique_ptr<RowWorker> rows = kind_.NewRowWorker(ctx_);
        std::string batch;
        size_t batchRows = 0;
        // Records are lent a run at a time (one at a time when this worker is the only one) and
        // read in the queue's slots; a run goes back when the next one is asked for.
        const size_t runMax = workers_ > 1 ? kWorkerRunRows : 1;
        const QueuedRow* run = nullptr;
        size_t runNext = 0;
        size_t runSize = 0;
        RowError err;
        for (;;) {
            const bool done = done_.load(std::memory_order_acquire);
            if (runNext == runSize) {
                PublishCounts(tally);
                runSize =
                    queue_->Lend(lent, runMax, done ? std::chrono::milliseconds(0) : kIdleWait);
                run = lent.rows;
                runNext = 0;
                if (runSize > 0) CountTaken(runSize);
                for (size_t i = 0; i < std::min(runSize, kLookAheadRows + kPrefetchRows); ++i)
                    run[i].cells.Prefetch(false);
                for (size_t i = 0; i < std::min(runSize, kLookAheadRows); ++i)
                    rows->LookAhead(run[i]);
            }
            const bool took = runNext < runSize;
            if (took) ++runNext;
            if (took && runNext - 1 + kLookAheadRows + kPrefetchRows < runSize)
                run[runNext - 1 + kLookAheadRows + kPrefetchRows].cells.Prefetch(false);
            if (took && runNext - 1 + kLookAheadRows < runSize)
                rows->LookAhead(run[runNext - 1 + kLookAheadRows]);
            if (took) {
                const QueuedRow& rec = run[runNext - 1];
                const sources::RowText text = sources::CheckRowText(rec.cells);
                if (text != sources::RowText::kValid) {
                    ++tally.errors;
                    ctx_.errors->Add(
                        static_cast<int64_t>(rec.number), "",
                        text == sources::RowText::kInvalidUtf8 ? kErrUtf8 : kErrNulByte);
                } else {
                    const size_t mark = batch.size();
                    err.value.clear();
                    err.message.clear();
                    switch (rows->Check(rec, batch, err)) {
                        case RowVerdict::kAccepted:
                            ++batchRows;
                            ++tally.prepared;
                            break;
                        case RowVerdict::kRejected:
                            batch.resize(mark);
                            ++tally.errors;
                            ctx_.errors->Add(static_cast<int64_t>(rec.number), err.value,
                                             err.message);
                            break;
                        case RowVerdict::kDuplicate:
                            batch.resize(mark);
                            ++tally.duplicated;
                            ctx_.errors->Add(static_cast<int64_t>(rec.number), err.value,
                                             err.message);
                            break;
                    }
                }
            }
            if (Stopped()) break;  // a stopped worker leaves its partial batch uncopied
            if (batchRows >= kBatchRows || batch.size() >= kBatchBytes ||
                (!took && done && batchRows > 0)) {
                PublishCounts(tally);
                const auto start = std::chrono::steady_clock::now();
                const base::Error copyErr = options_.copy(ctx_.db, copy_sql_, batch, ctx_.log);
                if (!copyErr.ok()) {
                    // The rows of a refused batch would be lost: the job fails instead.
                    ctx_.log.Error(fmt::format("Cannot copy rows: {}", copyErr.text()));
                    job_.Stop(service::kStatusFailed, "cannot copy rows: " + copyErr.text());
                    break;
                }
                if (info_.counts_after_copy) WriteProgress();
                log.Debug(fmt::format("Copied: {} in {}, total: {}, errors: {}", batchRows,
                                      base::FormatDuration(SecondsSince(start)),
                                      ctx_.counters.total.load(), ctx_.counters.errors.load()));
                batch.clear();
                batchRows = 0;
            }
            if (!took && done) break;
        }
    } catch (...) {
        std::string what = FaultText(std::current_exception());
        log.Error(fmt::format("PANIC: {}", what));
        job_.Stop(service::kStatusFailed, what);
    }
    try {
        queue_->Return(lent);  // the reading loop may wait for this run's room
    } catch (...) {
        // Only the queue's lock could throw here; the queue is recycled with the job anyway.
    }
    PublishCounts(tally);
    if (Stopped()) queue_->WakeAll();
    log.Debug("Exit worker");
}

void Run::ConfirmRun() {
    // Database queue: a claim lost for a while (its session cut) may let a sweep put the import
    // back for another run. The claim is taken again at once (then no sweep can), or this run
    // learns that it has been replaced and stops without writing anything more.
    if (!claim_ || !job_.input().queue_run) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_confirm_) return;
    next_confirm_ = now + std::chrono::seconds(1);
    if (!claim_->Confirm().ok() && claim_->Closed()) {
        ctx_.log.Error(fmt::format("Import stopped: {}", service::kErrClosedElsewhere));
        job_.Stop(service::kStatusFailed, service::kErrClosedElsewhere);
    }
}

void Run::RowPhase() {
    const int workers = workers_;
    const metrics::RowRate rate(job_.import_id(), ctx_.counters.total);
    const progress::RowWatch watch(job_.import_id(), ctx_.counters.total,
                                   PositionOf(job_.input().reader), ctx_.errors->Reasons());
    queue::WaitGroup& wg = job_.BeginWorkers();
    wg.Add(workers);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers));

    // Starting the workers and the reading loop: a fault here stops the job like a failing
    // worker would.
    try {
        for (int n = 0; n < workers; ++n) {
            threads.emplace_back([this, n, &wg] {
                Worker(n);
                wg.Done();
            });
        }
        auto& reader = *job_.input().reader;
        const int64_t skip = job_.input().skip;
        // The source fills a run of records in the queue's own free slots (Reserve, Commit), so
        // that a row's buffers stay where they are; when the queue lacks that room it fills a
        // spare run, which PushRun swaps in. No row is copied on its way to the workers.
        std::vector<QueuedRow> spare(kReaderRunRows);
        QueuedRow* run = nullptr;
        bool inPlace = false;
        const auto nextRun = [&] {
            run = queue_->Reserve(kReaderRunRows);
            inPlace = run != nullptr;
            if (!inPlace) run = spare.data();
        };
        nextRun();
        size_t held = 0;  // records of `run` filled and not yet queued
        const std::function<bool()> stop = [this] { return Stopped(); };
        sources::Row scratch;  // for sources that deliver rows of separate cells
        // Only this loop writes `total` and `skipped`: a plain store of the next count lets the
        // row's own writes go on draining, where an atomic add would wait for every one of them.
        const auto bump = [](std::atomic<uint64_t>& count) {
            const uint64_t next = count.load(std::memory_order_relaxed) + 1;
            count.store(next, std::memory_order_relaxed);
            return next;
        };
        for (size_t i = 0; i < kPrefetchRows; ++i) run[i].cells.Prefetch(true);
        while (!Stopped() && reader.NextCells(run[held].cells, scratch)) {
            QueuedRow& rec = run[held];
            // The buffers a worker last used (PushRun swaps them in): fetched before they are
            // filled.
            if (held + kPrefetchRows < kReaderRunRows)
                run[held + kPrefetchRows].cells.Prefetch(true);
            const uint64_t total = bump(ctx_.counters.total);
            if (static_cast<int64_t>(total) <= skip) {
                bump(ctx_.counters.skipped);
                continue;
            }
            rec.number = total;
            if (auto dropped = reader.RowError(); !dropped.ok()) {
                // A row the source could not deliver (a line past the length cap): one error
                // line, and reading goes on.
                ctx_.counters.errors.fetch_add(1);
                ctx_.errors->Add(static_cast<int64_t>(total), "", dropped.text());
                continue;
            }
            if (sources::LineIsEmpty(rec.cells)) {
                bump(ctx_.counters.skipped);
                continue;
            }
            if (total % kProgressEvery == 0) ctx_.log.Debug(fmt::format("Read: {}", total));
            if (++held == kReaderRunRows) {
                ConfirmRun();
                if (inPlace) {
                    queue_->Commit(held);
                } else if (!queue_->PushRun(spare, held, stop)) {
                    break;  // stopped while the queue was full
                }
                held = 0;
                nextRun();
                for (size_t i = 0; i < kPrefetchRows; ++i) run[i].cells.Prefetch(true);
            }
        }
        if (inPlace) {
            queue_->Commit(Stopped() ? 0 : held);
        } else if (held > 0 && !Stopped()) {
            (void)queue_->PushRun(spare, held, stop);
        }
        // Next() is false at the end of the rows and after a failed read: only the source can
        // tell them apart. Rows not read must not pass for an import of the whole source.
        if (!Stopped()) {
            if (auto readErr = reader.ReadError(); !readErr.ok()) {
                ctx_.log.Error(fmt::format("Cannot read the source: {}", readErr.text()));
                job_.Stop(service::kStatusFailed, readErr.text());
            }
        }
    } catch (...) {
        std::string what = FaultText(std::current_exception());
        ctx_.log.Error(fmt::format("PANIC: {}", what));
        job_.Stop(service::kStatusFailed, what);
        // Workers that never started will not leave the wait group themselves.
        wg.Add(static_cast<int>(threads.size()) - workers);
    }

    ctx_.log.Debug("reading is complete");
    done_.store(true, std::memory_order_release);
    queue_->WakeAll();
    wg.Wait();
    for (auto& t : threads) t.join();
    ctx_.errors->Flush();
}

void Run::Close(service::ImportStatus status, const std::string& error) {
    const int64_t id = job_.import_id();
    const service::WriteRetry retry = options_.status_retry;
    if (auto lost = claim_ ? claim_->Confirm(retry) : base::Error("the import has no claim");
        !lost.ok()) {
        // Not ours to write any more: another instance closed it, or the sweep will.
        ctx_.log.Error(fmt::format("Cannot record the import status: {}", lost.text()));
        return;
    }
    const service::Owner owner = claim_->owner();
    const std::vector<std::string> lastErrors = LastErrors();
    // Status 0: the database queue's import goes back to the queue (the instance stops).
    const bool requeue = status == service::kStatusWaiting;
    auto err = service::RunTransaction(
        ctx_.db, service::JobApplicationName(id), retry, [&](db::Pool& tx) -> base::Error {
            info_.staging->Drop(tx, id);
            if (requeue) {
                auto lease = tx.Acquire();
                if (!lease.ok()) return lease.error();
                return service::RequeueImport(**lease, id, owner, service::RunCount::kKept);
            }
            return service::UpdateImportStatus(tx, id, status, error, lastErrors,
                                               service::WriteRetry::Once(), owner);
        });
    if (!err.ok())
        ctx_.log.Error(fmt::format(
            "{}: {}",
            requeue ? "Cannot put the import back in the queue" : "Cannot record the import status",
            err.text()));
    else if (requeue)
        ctx_.log.Info("Import put back in the queue");
}

base::Result<Merged> Run::MergeAndRecord(const service::ImportCounts& counts) {
    const int64_t id = job_.import_id();
    const std::vector<std::string> lastErrors = LastErrors();
    Merged out;
    auto err = service::RunTransaction(
        ctx_.db, service::JobApplicationName(id), options_.status_retry,
        [&](db::Pool& tx) -> base::Error {
            // Held until the commit: no sweep closes the record under the merge, and a record
            // closed meanwhile is not merged into.
            auto owner = service::HoldOpenRecord(tx, id, job_.input().queue_run);
            if (!owner.ok()) return owner.error();
            auto merged = kind_.Merge(ctx_, tx, counts);
            if (!merged.ok()) return merged.error();
            info_.staging->Drop(tx, id);
            // Status and counters with the merge: whoever sees status 2 sees what was merged,
            // and a merge that did not commit leaves the record open.
            if (auto e = service::FinishImport(tx, id, service::kStatusDone, "", lastErrors,
                                               merged->counts, *owner);
                !e.ok())
                return e;
            out = std::move(merged).value();
            return {};
        },
        [&] {
            // The answer to COMMIT was lost: only this transaction writes status 2.
            auto rec = ctx_.db.QueryRow(
                "select import_status from import_service where import_id = $1", {db::P(id)});
            return rec.ok() && rec->Int(0, 0) == service::kStatusDone;
        });
    if (!err.ok()) return err;
    return out;
}

void Run::Outcome() {
    // Every row has been read: the staged upload has served its one import and is removed before
    // the record says how the import ended (the database queue's worker keeps it instead).
    job_.RemoveUpload();
    const service::ImportCounts counts = ctx_.Counts();
    ctx_.log.Debug(fmt::format("Status: total: {}, skipped: {}, prepared: {}, errors: {}",
                               counts.total, counts.skipped, ctx_.counters.prepared.load(),
                               counts.errors));
    (void)service::UpdateImportCounts(ctx_.db, job_.import_id(), counts, options_.status_retry,
                                      ctx_.owner());
    metrics::ImportRows(job_.import_id(), counts.total, counts.errors + counts.duplicated);

    // From here on the job cannot be stopped: a cancel that comes later is refused, so that
    // its answer and the record agree.
    if (!job_.BeginCompletion()) {
        const service::ImportStatus status = job_.StopStatus();
        Close(status, job_.StopError());
        if (status != service::kStatusWaiting)
            ctx_.log.Error(status == service::kStatusCancelled ? std::string(service::kErrCancelled)
                                                               : job_.StopError());
        return;
    }
    // The merge runs only while this instance still owns the import.
    if (auto lost = claim_ ? claim_->Confirm(options_.status_retry)
                           : base::Error("the import has no claim");
        !lost.ok()) {
        Close(service::kStatusFailed, lost.text());
        ctx_.log.Error(lost.text());
        return;
    }
    if (ctx_.counters.prepared.load() == 0) {
        Close(service::kStatusFailed, service::kErrNoValidRows);
        ctx_.log.Error(service::kErrNoValidRows);
        return;
    }
    progress::Process().SetPhase(job_.import_id(), progress::Phase::kMerging);
    auto merged = MergeAndRecord(counts);
    if (!merged.ok()) {
        // Nothing of the merge stayed: the record says why, with the staging table's drop.
        ctx_.log.Error(merged.error().text());
        Close(service::kStatusFailed, merged.error().text());
        return;
    }
    metrics::ImportMerged(job_.import_id(), merged->counts.inserted);
    metrics::ImportStatus(job_.import_id(), service::kStatusDone);
    progress::Process().SetPhase(job_.import_id(), progress::Phase::kFollowingUp);
    if (merged->follow_up) merged->follow_up(ctx_);
}

// The whole job on the calling thread.
void RunJob(queue::Job& job, const ImportKind& kind, const PipelineOptions& options) {
    db::Pool& db = options.db;
    const int64_t id = job.import_id();
    const std::shared_ptr<sources::RowSource>& reader = job.input().reader;
    const KindInfo info = kind.Info();
    base::Logger log = base::Log().With("import", id);
    if (!info.log_key.empty()) log = log.With(info.log_key, info.log_value);
    JobContext ctx(job, db, std::move(log), options.status_retry);
    bool staged = false;
    std::unique_ptr<ErrorWriter> errors;
    std::unique_ptr<service::ImportClaim> claim;
    try {
        job.BeginWorkers();
        // The job's own connection holds the import for this instance while it runs. A record
        // that another instance closed, or is closing, is not run: its status is final.
        // A sweep checking the record holds its lock for a moment: a busy lock is tried again
        // a few times before the job gives up.
        for (int tries = 1; !claim; ++tries) {
            auto taken = service::ImportClaim::Take(db.conninfo(), id, job.input().queue_run);
            if (taken.ok()) {
                claim = std::move(taken).value();
                break;
            }
            if (tries == kClaimTries) {
                ctx.log.Error(
                    fmt::format("Import not run: cannot claim it: {}", taken.error().text()));
                if (reader) reader->Close();
                return;
            }
            std::this_thread::sleep_for(kClaimPause);
        }
        auto open = db.QueryRow(service::RunStateSql(job.input().queue_run), {db::P(id)});
        if (!open.ok() ||
            (open->Int(0, 0) != service::kStatusWaiting &&
             open->Int(0, 0) != service::kStatusRunning) ||
            !open->Bool(0, 1)) {
            ctx.log.Info(fmt::format(
                "Import not run: {}",
                open.ok() ? std::string(service::kErrClosedElsewhere) : open.error().text()));
            if (reader) reader->Close();
            return;
        }
        ctx.claim = claim.get();
        ctx.SetStatus(service::kStatusRunning);
        auto planned = kind.Start(ctx);
        base::Error prepared = planned.ok() ? base::Error() : planned.error();
        if (prepared.ok()) {
            if (auto err = info.staging->Create(db, id); !err.ok()) {
                ctx.log.Error(err.text());
                prepared = base::Error(service::kErrCannotCreateTemp);
            }
        }
        if (!prepared.ok()) {
            job.RemoveUpload();
            (void)service::UpdateImportStatus(db, id, service::kStatusFailed, prepared.text(), {},
                                              options.status_retry, ctx.owner());
            if (reader) reader->Close();
            return;
        }
        staged = true;

        const std::string path = ErrorFilePath(options.errors_dir, id);
        if (info.log_error_file) ctx.log.Debug(fmt::format("Error file: {}", path));
        errors = std::make_unique<ErrorWriter>(path, info.error_header);
        ctx.errors = errors.get();

        if (!reader) throw std::runtime_error("the import has no row source");
        Run run(job, info, **planned, ctx, claim.get(), options);
        run.RowPhase();
        run.Outcome();
    } catch (...) {
        // A fault of the job's own task (the row workers catch their own).
        std::string what = FaultText(std::current_exception());
        ctx.log.Error(fmt::format("PANIC: {}", what));
        try {
            (void)service::UpdateImportStatus(db, id, service::kStatusFailed, what, {},
                                              options.status_retry, ctx.owner());
            if (staged) info.staging->Drop(db, id);
        } catch (...) {
        }
    }
    if (reader) reader->Close();
}

}  // namespace

void RunPipeline(queue::Job& job, const ImportKind& kind, const PipelineOptions& options) {
    if (options.nice <= 0) {
        RunJob(job, kind, options);
        return;
    }
    // A thread that has lowered its priority cannot raise it again without privilege, so the
    // job gets a thread of its own rather than lowering the import worker's. The row workers it
    // starts inherit the priority.
    std::thread lowered;
    try {
        lowered = std::thread([&] {
            if (auto err = base::LowerThreadPriority(options.nice); !err.ok())
                base::Log().With("import", job.import_id()).Error(err.text());
            RunJob(job, kind, options);
        });
    } catch (const std::system_error& e) {
        base::Log().With("import", job.import_id()).Error(e.what());
        RunJob(job, kind, options);  // no thread to be had: the job runs at the worker's priority
        return;
    }
    lowered.join();
}

}  // namespace imports

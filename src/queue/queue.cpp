#include "queue/queue.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/heap.h"
#include "base/log.h"
#include "metrics/hooks.h"
#include "progress/registry.h"

namespace queue {

void Queue::Push(std::shared_ptr<Job> job) {
    const int64_t id = job->import_id();
    // The claim and the queued report come before the job enters the list: once it is there, a
    // worker may take it and report its phases at any moment.
    claims_.Hold(id);
    progress::Process().Queued(id, job->input().user_id, job->input().source.name);
    {
        std::lock_guard lk(mtx_);
        list_.emplace_back(id, std::move(job));
    }
    cv_.notify_all();
}

// Scans from the front, so the oldest untaken job goes first. The id is marked active under the
// same lock as the scan, so two workers cannot get the same entry. Shutdown does not end this
// wait; it removes the untaken entries instead.
std::shared_ptr<Job> Queue::Wait() {
    std::unique_lock lk(mtx_);
    for (;;) {
        // An id counts as taken as often as it is in `active_` (repeated ids are accepted).
        std::multiset<int64_t> taken = active_;
        // With 7, 7, 9 in the list and one 7 active, the first 7 uses up the copy's only 7 and the
        // second 7 is returned.
        for (auto& [id, job] : list_) {
            auto it = taken.find(id);
            if (it != taken.end()) {
                taken.erase(it);
                continue;
            }
            active_.insert(id);
            return job;
        }
        cv_.wait_for(lk, std::chrono::seconds(1));
    }
}

// Called once for each taken job, when its run is over. The list entry and the active id go in one
// locked step, so Count and Shutdown never see one without the other.
void Queue::Done(int64_t id) {
    {
        std::lock_guard lk(mtx_);
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (it->first == id) {
                list_.erase(it);
                break;
            }
        }
        // Erases by iterator: erasing by value would remove every equal id from the multiset,
        // including those of repeated imports still running.
        if (auto a = active_.find(id); a != active_.end()) active_.erase(a);
    }
    cv_.notify_all();
    claims_.Release(id);
}

std::shared_ptr<Job> Queue::Get(int64_t id) {
    std::lock_guard lk(mtx_);
    for (auto& [i, job] : list_)
        if (i == id) return job;
    return nullptr;
}

Queue::Lengths Queue::Count() {
    std::lock_guard lk(mtx_);
    Lengths n;
    n.running = active_.size();
    // Running jobs are still in the list: 5 entries with 2 active give 3 queued. The comparison
    // keeps the unsigned subtraction from wrapping.
    n.queued = list_.size() > n.running ? list_.size() - n.running : 0;
    return n;
}

// Works in stages: drop untaken jobs, wait `grace`, stop the rest, wait `drain`, then wait without
// limit for merging jobs. It returns as soon as a timed wait finds `active_` empty, which Done's
// signal makes it check.
Queue::ShutdownResult Queue::Shutdown(std::chrono::milliseconds grace,
                                      std::chrono::milliseconds drain, service::ImportStatus status,
                                      const std::string& text) {
    ShutdownResult out;
    std::unique_lock lk(mtx_);
    stopping_ = true;
    cv_.notify_all();
    std::multiset<int64_t> running = active_;
    // Uses the same matching as Wait, so of repeated ids the earliest entries count as the running
    // ones and the later ones are dropped.
    for (auto it = list_.begin(); it != list_.end();) {
        if (auto r = running.find(it->first); r != running.end()) {
            running.erase(r);
            ++it;
            continue;
        }
        out.dropped.push_back(std::move(it->second));
        it = list_.erase(it);
    }
    if (cv_.wait_for(lk, grace, [&] { return active_.empty(); })) return out;

    std::vector<std::shared_ptr<Job>> late;
    for (auto& item : list_) late.push_back(item.second);
    // Stop is called on a copy of the list without the lock, so workers can meanwhile get through
    // Done, which needs it.
    lk.unlock();
    for (auto& job : late) {
        base::Log().With("import", job->import_id()).Info("Stopping import");
        job->Stop(status, text);
    }
    lk.lock();
    if (cv_.wait_for(lk, drain, [&] { return active_.empty(); })) return out;
    // A job already merging cannot be stopped: a record closed under it could later say
    // "failed" for rows that did land. Its merge ends by itself; wait for it.
    cv_.wait(lk, [&] {
        for (auto& item : list_)
            if (item.second->IsCompleting()) return false;
        return true;
    });
    for (auto& item : list_) out.stuck.push_back(item.second);
    return out;
}

void Queue::Wake() {
    {
        std::lock_guard lk(mtx_);
        // Counted under the lock, so a waiter in WaitForWork can tell a real Wake from the signals
        // that Done and Push send on the same condition variable.
        ++wakes_;
    }
    cv_.notify_all();
}

void Queue::WaitForWork(std::chrono::milliseconds limit) {
    std::unique_lock lk(mtx_);
    // Only a Wake after this read ends the wait early; for an earlier one `limit` bounds the
    // delay.
    const uint64_t seen = wakes_;
    cv_.wait_for(lk, limit, [&] { return stopping_ || wakes_ != seen; });
}

bool Queue::Stopping() {
    std::lock_guard lk(mtx_);
    return stopping_;
}

bool Queue::AddTaken(const std::shared_ptr<Job>& job) {
    {
        std::lock_guard lk(mtx_);
        // Checked under the same lock as the registration: either Shutdown finds the job among the
        // active ones and waits for it, or the job is refused here.
        if (stopping_) return false;
        list_.emplace_back(job->import_id(), job);
        active_.insert(job->import_id());
    }
    progress::Process().Queued(job->import_id(), job->input().user_id, job->input().source.name);
    return true;
}

// Keeps one connection across imports and reopens it when it no longer looks alive. After an
// import it claims again at once; it pauses only when there was nothing to take or a database step
// failed, which keeps an outage from becoming a busy loop.
void Queue::DatabaseWorker(int w) {
    std::unique_ptr<db::Connection> conn;
    while (!Stopping()) {
        if (!conn || !conn->LooksAlive()) {
            conn.reset();
            auto c =
                db::Connection::Open(db::WithApplicationName(db_->conninfo(), service::kAppQueue));
            if (!c.ok()) {
                base::Log().Error(fmt::format("Cannot take queued imports: {}", c.error().text()));
                WaitForWork(kDatabasePoll);
                continue;
            }
            conn = std::move(c).value();
        }
        auto taken = service::ClaimQueuedImport(*conn);
        if (!taken.ok()) {
            base::Log().Error(fmt::format("Cannot take queued imports: {}", taken.error().text()));
            if (conn->Broken()) conn.reset();
            WaitForWork(kDatabasePoll);
            continue;
        }
        if (!*taken) {
            WaitForWork(kDatabasePoll);
            continue;
        }
        RunTaken(w, *conn, **taken);
        // What the import freed goes back to the system, not only to the allocator.
        base::ReturnFreeHeap();
    }
}

void Queue::RunTaken(int w, db::Connection& conn, const service::ClaimedImport& taken) {
    const int64_t id = taken.import_id;
    db::Pool& db = *db_;
    auto log = base::Log().With("import", id);
    metrics::ImportCreated(id, taken.import_type);  // the kind, for the metrics of this instance
    base::Result<std::shared_ptr<Job>> built =
        build_ ? build_(taken) : base::Result<std::shared_ptr<Job>>(base::Error("no job builder"));
    if (!built.ok()) {
        // Its source is gone, or its settings no longer bind: it cannot run anywhere.
        log.Error(fmt::format("Import not run: {}", built.error().text()));
        (void)service::CloseImport(db, id, service::kStatusFailed, built.error().text(), {}, "", {},
                                   retry_);
        (void)service::RemoveEndedImport(db, id);
        service::ReleaseClaimedImport(conn, id);
        return;
    }
    std::shared_ptr<Job> job = std::move(built).value();
    // The import may be put back and run again from its upload: the worker, not the job, decides
    // the file's fate once it knows the record's.
    uploads::StagedUpload upload = job->TakeUpload();
    job->input().queue_run = taken.retries;
    auto requeue = [&] {
        auto err = service::RunTransaction(
            db, service::JobApplicationName(id), retry_, [&](db::Pool& tx) -> base::Error {
                auto lease = tx.Acquire();
                if (!lease.ok()) return lease.error();
                return service::RequeueImport(**lease, id, {}, service::RunCount::kKept);
            });
        if (!err.ok())
            log.Error(fmt::format("Cannot put the import back in the queue: {}", err.text()));
        else
            log.Info("Import put back in the queue");
    };
    if (!AddTaken(job)) {
        requeue();  // the instance is stopping: left for the others, as it was
        upload.Release();
        service::ReleaseClaimedImport(conn, id);
        return;
    }
    base::Log().Debug(fmt::format("Worker #{} got import #{}", w, id));
    auto start = std::chrono::steady_clock::now();
    const bool started = job->Start();
    if (started) {
        metrics::ImportStarted(id);
        progress::Process().SetPhase(id, progress::Phase::kPreparing);
        job->Import();
    }
    if (job->IsStopped() && job->StopStatus() == service::kStatusWaiting) {
        // Stopped for the instance's stop before its merge: the pipeline put a started one back.
        if (!started) requeue();
    } else if (!started) {
        log.Info("Import cancelled before it started");
    }
    // The upload goes once the record is final; a record still open (put back, or a final
    // write that failed) keeps it, with its queue row, for the next run.
    auto ended = service::RemoveEndedImport(db, id);
    if (ended.ok() && *ended)
        upload.Remove();
    else
        upload.Release();
    progress::Process().Ended(id);
    Done(id);
    service::ReleaseClaimedImport(conn, id);
    job.reset();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    base::Log().Debug(
        fmt::format("Worker #{} complete #{} in {}", w, id, base::FormatDuration(took.count())));
}

void StartImportWorkers(Queue& q, int n, const std::string& claim_conninfo) {
    if (!claim_conninfo.empty()) q.ClaimOn(claim_conninfo);
    for (int w = 0; w < n; ++w) {
        if (q.InDatabase()) {
            std::thread([&q, w] { q.DatabaseWorker(w); }).detach();
            continue;
        }
        std::thread([&q, w] {
            for (;;) {
                auto job = q.Wait();
                int64_t id = job->import_id();
                base::Log().Debug(fmt::format("Worker #{} got import #{}", w, id));
                auto start = std::chrono::steady_clock::now();
                if (job->Start()) {
                    metrics::ImportStarted(id);
                    progress::Process().SetPhase(id, progress::Phase::kPreparing);
                    job->Import();
                } else {
                    // Its cancel recorded status 4 already.
                    base::Log().With("import", id).Info("Import cancelled before it started");
                }
                // The job ended: its record is final (or left to the sweep), and the import
                // never runs again.
                job->RemoveUpload();
                progress::Process().Ended(id);
                q.Done(id);
                job.reset();
                // What the import freed goes back to the system, not only to the allocator.
                base::ReturnFreeHeap();
                std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                base::Log().Debug(fmt::format("Worker #{} complete #{} in {}", w, id,
                                              base::FormatDuration(took.count())));
            }
        }).detach();
    }
}

}  // namespace queue

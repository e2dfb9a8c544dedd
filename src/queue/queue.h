#pragma once
// The process-wide import queue and its import workers. Jobs run in arrival order, at most
// IMPORT_JOBS at once; a job can be found by its import id while it is queued or running.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/pg.h"
#include "queue/job.h"
#include "service/import_record.h"
#include "service/job_queue.h"

namespace queue {

class Queue {
public:
    void Push(std::shared_ptr<Job> job);
    // Takes the first job that no worker has taken yet, waiting until there is one.
    std::shared_ptr<Job> Wait();
    void Done(int64_t id);
    std::shared_ptr<Job> Get(int64_t id);

    // Queued and running imports are claimed on the database once this is set (see
    // service::QueueClaims), so that another instance's start-up sweep leaves them alone.
    void ClaimOn(const std::string& conninfo) { claims_.SetConninfo(conninfo); }

    // The database queue (IMPORT_QUEUE: database), chosen before the routes and workers start.
    // Import requests then add a row to the table import_queue (service/job_queue.h) instead
    // of pushing a job, and every worker takes the oldest row of the table (Push is not used),
    // looking every kDatabasePoll and whenever a request of this instance queued one (Wake).
    // A taken import's job is made by the builder; an error closes the import with status 3
    // and that text. Get, Count and Shutdown see the jobs this instance's workers took. The
    // workers' own record writes (putting an import back, closing one whose job cannot be made)
    // are retried for `retry` (IMPORT_STATUS_RETRY) while the database cannot be reached.
    using JobBuilder =
        std::function<base::Result<std::shared_ptr<Job>>(const service::ClaimedImport&)>;
    static constexpr std::chrono::milliseconds kDatabasePoll{1000};
    void UseDatabase(db::Pool& db, service::WriteRetry retry) {
        db_ = &db;
        retry_ = retry;
    }
    void SetJobBuilder(JobBuilder build) { build_ = std::move(build); }
    bool InDatabase() const { return db_ != nullptr; }
    void Wake();

    // Jobs waiting for a worker and jobs running, right now.
    struct Lengths {
        size_t queued = 0;
        size_t running = 0;
    };
    Lengths Count();

    // Stops the queue for a clean exit (call once nothing pushes any more). Queued jobs are taken
    // off at once, so that no worker starts them, and returned in `dropped`. Running jobs get
    // `grace` to end on their own; those still running then are stopped with `status` and
    // `text` (Job::Stop) and get `drain` more to end. Jobs still running after that are
    // returned in `stuck`.
    struct ShutdownResult {
        std::vector<std::shared_ptr<Job>> dropped;
        std::vector<std::shared_ptr<Job>> stuck;
    };
    // With the database queue, workers stop taking imports at once, and a running import
    // stopped with kStatusWaiting is put back in the queue (see imports/pipeline.h).
    ShutdownResult Shutdown(std::chrono::milliseconds grace, std::chrono::milliseconds drain,
                            service::ImportStatus status, const std::string& text);

    // Database queue: one worker's loop (StartImportWorkers runs it).
    void DatabaseWorker(int w);

private:
    // Database queue: registers a taken job as running; false once the queue is stopping.
    bool AddTaken(const std::shared_ptr<Job>& job);
    // Waits up to `limit` for Wake or Shutdown.
    void WaitForWork(std::chrono::milliseconds limit);
    bool Stopping();
    void RunTaken(int w, db::Connection& conn, const service::ClaimedImport& taken);

    db::Pool* db_ = nullptr;
    service::WriteRetry retry_;
    JobBuilder build_;
    bool stopping_ = false;
    uint64_t wakes_ = 0;
    service::QueueClaims claims_;
    std::mutex mtx_;
    std::condition_variable cv_;
    std::list<std::pair<int64_t, std::shared_ptr<Job>>> list_;
    std::multiset<int64_t> active_;
};

// Starts `n` import workers, numbered from 0, for the life of the process. Queued and running
// imports are claimed on the database of `claim_conninfo` (Queue::ClaimOn); empty: no claims.
void StartImportWorkers(Queue& q, int n, const std::string& claim_conninfo);

}  // namespace queue

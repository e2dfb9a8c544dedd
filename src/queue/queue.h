#pragma once
// The process-wide import queue and its import workers. Jobs run in arrival order, at most
// IMPORT_JOBS at once; a job can be found by its import id while it is queued or running.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "queue/job.h"
#include "service/import_record.h"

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
    ShutdownResult Shutdown(std::chrono::milliseconds grace, std::chrono::milliseconds drain,
                            service::ImportStatus status, const std::string& text);

private:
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

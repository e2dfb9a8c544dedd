// The clean stop: SIGTERM or SIGINT closes the listener, requests in flight finish, imports end
// with a record that says so.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "ops/ops.h"
#include "queue/job.h"
#include "service/import_record.h"

namespace ops {
namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Closes the record with its final status and drops the import's staging table (whatever its
// kind) in one transaction; a record already final is left as it is.
void CloseRecord(db::Pool& pool, int64_t id, service::ImportStatus status, const std::string& text,
                 service::WriteRetry retry) {
    auto r =
        pool.QueryRow("select import_type from import_service where import_id = $1", {db::P(id)});
    std::string staging;
    if (r.ok()) {
        const std::string prefix = service::StagingTablePrefix(static_cast<int>(r->Int(0, 0)));
        if (!prefix.empty()) staging = fmt::format("{}{}", prefix, id);
    }
    (void)service::CloseImport(pool, id, status, text, {}, staging, {}, retry);
}

}  // namespace

void BlockStopSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopServerOnSignal(std::function<bool()> running, std::function<void()> stop) {
    std::thread([running = std::move(running), stop = std::move(stop)] {
        sigset_t set = StopSignals();
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        base::Log().With("signal", sig == SIGTERM ? "SIGTERM" : "SIGINT").Info("Stopping");
        // The listener may not be serving yet (a signal during start-up): wait until it is.
        // One stop only: the server closes its socket once.
        while (!running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop();
    }).detach();
}

void FinishImports(queue::Queue& q, db::Pool& pool, std::chrono::seconds grace,
                   service::WriteRetry retry) {
    const auto n = q.Count();
    base::Log()
        .With("queued", n.queued)
        .With("running", n.running)
        .With("grace", base::FormatDuration(static_cast<double>(grace.count())))
        .Info("Finishing imports");
    // With the database queue a stopped import goes back to the queue for the other instances
    // (status 0); queued ones are not this instance's to close.
    const bool shared = q.InDatabase();
    auto result = shared ? q.Shutdown(grace, kDrain, service::kStatusWaiting, "")
                         : q.Shutdown(grace, kDrain, service::kStatusFailed, kErrServiceStopped);
    for (auto& job : result.dropped) {
        const int64_t id = job->import_id();
        // A job its caller cancelled while it waited was recorded as cancelled by the cancel.
        if (!job->IsStopped())
            CloseRecord(pool, id, service::kStatusFailed, kErrServiceStopped, retry);
        job->RemoveUpload();
        base::Log().With("import", id).Info("Queued import closed");
    }
    for (auto& job : result.stuck) {
        const int64_t id = job->import_id();
        if (shared) {
            // Its job still holds the record: once this process is gone, a sweep of another
            // instance finds it unowned and starts it again (or closes it, see IMPORT_RETRIES).
            base::Log()
                .With("import", id)
                .Error("Import did not stop in time; it is left to the other instances' sweep");
            continue;
        }
        CloseRecord(pool, id, service::kStatusFailed, kErrServiceStopped, retry);
        base::Log().With("import", id).Error("Import did not stop in time; its record was closed");
    }
    base::Log().Info("Stopped");
}

}  // namespace ops

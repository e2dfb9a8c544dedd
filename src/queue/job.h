#pragma once
// An import job: what it imports (its input, set by the import request before the job is
// queued) and its running state (cancel, stop, completion, the wait for its row workers). What
// the job does is its work, given by whoever made it (imports::NewJob runs an import kind on
// the pipeline).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/import_record.h"
#include "sources/row_source.h"
#include "uploads/uploads.h"

namespace queue {

// What a cancel achieved.
enum class CancelResult {
    kStopped,        // the import stops and records kStatusCancelled (also for a repeated cancel)
    kStoppedQueued,  // no worker had started the import: the canceller records kStatusCancelled
                     // now, and the worker that takes the job later does nothing
    kTooLate,        // the import is already completing (merging) and ends as its record says
    kAlreadyFailed,  // the import was already stopped by a failure and records kStatusFailed
};

// Counts a job's running row workers.
class WaitGroup {
public:
    void Add(int n);
    void Done();
    void Wait();
    bool WaitFor(std::chrono::milliseconds limit);

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Limits on a job's invalid rows (the request's max_error_rate and max_errors); unset: none.
struct ErrorGuard {
    std::optional<double> max_error_rate;  // 0 to 1
    std::optional<int64_t> max_errors;
    bool IsSet() const { return max_error_rate || max_errors; }
};

// What a job imports.
struct JobInput {
    int64_t import_id = 0;
    int64_t user_id = 0;
    int64_t skip = 0;  // rows at the start of the source that are counted as skipped
    std::optional<sources::Mapping> mapping;
    // The rows of the import, and what is known about their source (name, file, own mapping).
    std::shared_ptr<sources::RowSource> reader;
    sources::SourceInfo source;
    ErrorGuard guard;
    // Database queue: the retries of the import's queue row when this instance took it (the
    // run's fence: service::HoldOpenRecord); unset for the memory queue.
    std::optional<int64_t> queue_run;
};

class Job {
public:
    // The job's work; runs on an import worker and must not throw.
    using Work = std::function<void(Job&)>;

    Job(JobInput input, Work work)
        : input_(std::move(input)),
          work_(std::move(work)),
          upload_(sources::StagedFilePath(input_.source)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    int64_t import_id() const { return input_.import_id; }
    const JobInput& input() const { return input_; }
    // Changed only by the job's own task (an import kind may wrap the row source).
    JobInput& input() { return input_; }

    // Runs the work.
    void Import() { work_(*this); }
    // Called by the import worker that takes the job, before Import(): false when the job was
    // cancelled while it waited (it is then not run).
    bool Start();
    // The file of the upload folder that the source reads (an uploaded file, pasted text), if
    // any, is the job's from its making: it is removed once, by RemoveUpload() or with the job,
    // unless TakeUpload() handed it on.
    // Removes it now: the import reads it no more and cannot run again from it (the work, before
    // it records how the import ended; the memory queue's worker, once the job ended). Later
    // calls, and the job's end, do nothing more.
    void RemoveUpload();
    // Hands the file to the caller; the job then holds none. The database queue's worker takes
    // it: an import put back in the queue runs again from it.
    uploads::StagedUpload TakeUpload();

    // A caller's cancel: stops the job with kStatusCancelled unless it is completing or failed.
    CancelResult Cancel();
    // Stops the job with a status and error text (kStatusCancelled and "" for a caller's cancel,
    // kStatusFailed and the fault's text for a failing row worker or a read error). The first
    // stop wins, and no stop is taken once the job began completing; false when this stop was
    // not taken.
    bool Stop(service::ImportStatus status, const std::string& error);
    // True once the job was stopped (cancelled or failed).
    bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }
    service::ImportStatus StopStatus() const;
    std::string StopError() const;

    // Called by the job when it starts completing (merging): from then on it cannot be stopped.
    // False when it was stopped before; the job then records its stop status instead.
    bool BeginCompletion();
    // True once the job began completing (no stop can be taken any more).
    bool IsCompleting() const;

    // Called by the work before it starts row workers: makes Wait() block on them.
    WaitGroup& BeginWorkers();
    // Blocks until the job's row workers are done, once its work has begun them.
    void Wait();
    // Wait() for at most `limit`; false when the row workers were still running then.
    bool WaitFor(std::chrono::milliseconds limit);

private:
    JobInput input_;
    Work work_;
    std::mutex upload_mtx_;
    uploads::StagedUpload upload_;
    std::atomic<bool> stopped_{false};
    mutable std::mutex stop_mtx_;
    bool completing_ = false;
    bool started_ = false;
    service::ImportStatus stop_status_ = service::kStatusWaiting;
    std::string stop_error_;
    std::mutex wg_mtx_;
    std::shared_ptr<WaitGroup> wg_;
};

}  // namespace queue

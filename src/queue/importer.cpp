/*
 * Holds the stop and wait logic shared by import jobs. Stopping and completing exclude each other:
 * both are decided under stop_mtx_, and whichever comes first makes the other fail. Waiting goes
 * through a worker count that exists only once BeginWorkers has been called.
 */
#include "queue/importer.h"

namespace queue {

void WaitGroup::Add(int n) {
    std::lock_guard lk(mtx_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
    std::unique_lock lk(mtx_);
    cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mtx_);
    // Gives the state of the condition when the wait ends, so a count that reaches zero right at
    // the limit still yields true.
    return cv_.wait_for(lk, limit, [&] { return count_ <= 0; });
}

CancelResult SImporter::Cancel() {
    std::lock_guard lk(stop_mtx_);
    // A repeated cancel finds status 4 and reports success again; any other status means a failure
    // stopped the job first.
    if (cancelled_.load(std::memory_order_acquire))
        return cancelledStatus_ == 4 ? CancelResult::kStopped : CancelResult::kAlreadyFailed;
    if (completing_) return CancelResult::kTooLate;
    cancelledStatus_ = 4;
    cancelledError_.clear();
    cancelled_.store(true, std::memory_order_release);
    return CancelResult::kStopped;
}

bool SImporter::Stop(int status, const std::string& error) {
    std::lock_guard lk(stop_mtx_);
    if (cancelled_.load(std::memory_order_acquire) || completing_) return false;
    cancelledStatus_ = status;
    cancelledError_ = error;
    // Set after the status and error, so that a thread seeing IsCancelled() true finds them in
    // place.
    cancelled_.store(true, std::memory_order_release);
    return true;
}

bool SImporter::BeginCompletion() {
    std::lock_guard lk(stop_mtx_);
    if (cancelled_.load(std::memory_order_acquire)) return false;
    completing_ = true;
    return true;
}

bool SImporter::IsCompleting() const {
    std::lock_guard lk(stop_mtx_);
    return completing_;
}

int SImporter::CancelledStatus() const {
    std::lock_guard lk(stop_mtx_);
    return cancelledStatus_;
}

std::string SImporter::CancelledError() const {
    std::lock_guard lk(stop_mtx_);
    return cancelledError_;
}

void SImporter::CleanUp() { sources::RemoveStagedFile(Source); }

WaitGroup& SImporter::BeginWorkers() {
    std::lock_guard lk(wg_mtx_);
    if (!wg_) wg_ = std::make_shared<WaitGroup>();
    return *wg_;
}

void SImporter::Wait() {
    std::shared_ptr<WaitGroup> wg;
    {
        std::lock_guard lk(wg_mtx_);
        // The pointer is copied so that the wait itself does not hold wg_mtx_, which BeginWorkers
        // needs.
        wg = wg_;
    }
    if (wg) wg->Wait();
}

bool SImporter::WaitFor(std::chrono::milliseconds limit) {
    std::shared_ptr<WaitGroup> wg;
    {
        std::lock_guard lk(wg_mtx_);
        wg = wg_;
    }
    return wg ? wg->WaitFor(limit) : true;
}

}  // namespace queue

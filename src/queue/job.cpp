#include "queue/job.h"

namespace queue {

void WaitGroup::Add(int n) {
    std::lock_guard lk(mtx_);
    count_ += n;
    // Wakes the waiters when the last worker is done; they check the count again under the lock.
    if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
    std::unique_lock lk(mtx_);
    cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lk(mtx_);
    return cv_.wait_for(lk, limit, [&] { return count_ <= 0; });
}

CancelResult Job::Cancel() {
    std::lock_guard lk(stop_mtx_);
    if (stopped_.load(std::memory_order_acquire))
        return stop_status_ == service::kStatusCancelled ? CancelResult::kStopped
                                                         : CancelResult::kAlreadyFailed;
    if (completing_) return CancelResult::kTooLate;
    stop_status_ = service::kStatusCancelled;
    stop_error_.clear();
    stopped_.store(true, std::memory_order_release);
    // Tells the caller whether the job had started. If not, a later Start returns false.
    return started_ ? CancelResult::kStopped : CancelResult::kStoppedQueued;
}

bool Job::Start() {
    std::lock_guard lk(stop_mtx_);
    if (stopped_.load(std::memory_order_acquire)) return false;
    started_ = true;
    return true;
}

bool Job::Stop(service::ImportStatus status, const std::string& error) {
    std::lock_guard lk(stop_mtx_);
    // The first stop keeps its status and error; later ones change nothing.
    if (stopped_.load(std::memory_order_acquire) || completing_) return false;
    stop_status_ = status;
    stop_error_ = error;
    stopped_.store(true, std::memory_order_release);
    return true;
}

bool Job::BeginCompletion() {
    std::lock_guard lk(stop_mtx_);
    if (stopped_.load(std::memory_order_acquire)) return false;
    completing_ = true;
    return true;
}

bool Job::IsCompleting() const {
    std::lock_guard lk(stop_mtx_);
    return completing_;
}

service::ImportStatus Job::StopStatus() const {
    std::lock_guard lk(stop_mtx_);
    return stop_status_;
}

std::string Job::StopError() const {
    std::lock_guard lk(stop_mtx_);
    return stop_error_;
}

void Job::RemoveUpload() {
    std::lock_guard lk(upload_mtx_);
    upload_.Remove();
}

uploads::StagedUpload Job::TakeUpload() {
    std::lock_guard lk(upload_mtx_);
    return std::move(upload_);
}

WaitGroup& Job::BeginWorkers() {
    std::lock_guard lk(wg_mtx_);
    // Created on the first call and reused afterwards, so all workers are counted in one group.
    if (!wg_) wg_ = std::make_shared<WaitGroup>();
    return *wg_;
}

void Job::Wait() {
    std::shared_ptr<WaitGroup> wg;
    {
        std::lock_guard lk(wg_mtx_);
        wg = wg_;
    }
    if (wg) wg->Wait();
}

bool Job::WaitFor(std::chrono::milliseconds limit) {
    std::shared_ptr<WaitGroup> wg;
    {
        std::lock_guard lk(wg_mtx_);
        wg = wg_;
    }
    // Without a group no workers were announced, so there is nothing to wait for.
    return wg ? wg->WaitFor(limit) : true;
}

}  // namespace queue

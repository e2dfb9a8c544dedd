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

void SImporter::Cancel() { Stop(4, ""); }

void SImporter::Stop(int status, const std::string& error) {
    {
        std::lock_guard lk(stop_mtx_);
        if (cancelled_.load(std::memory_order_acquire)) return;
        cancelledStatus_ = status;
        cancelledError_ = error;
    }
    cancelled_.store(true, std::memory_order_release);
}

int SImporter::CancelledStatus() const {
    std::lock_guard lk(stop_mtx_);
    return cancelledStatus_;
}

std::string SImporter::CancelledError() const {
    std::lock_guard lk(stop_mtx_);
    return cancelledError_;
}

void SImporter::CleanUp() {
    if (Reader) Reader->CleanUp();
}

WaitGroup& SImporter::BeginWorkers() {
    std::lock_guard lk(wg_mtx_);
    if (!wg_) wg_ = std::make_shared<WaitGroup>();
    return *wg_;
}

void SImporter::Wait() {
    std::shared_ptr<WaitGroup> wg;
    {
        std::lock_guard lk(wg_mtx_);
        wg = wg_;
    }
    if (wg) wg->Wait();
}

}  // namespace queue

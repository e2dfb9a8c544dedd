#include "imports/line_queue.h"

#include <algorithm>

namespace imports {

LineQueue::LineQueue(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) {
    returned_.reserve(64);
}

bool LineQueue::PushRun(std::vector<QueuedRow>& rows, size_t n, const std::function<bool()>& stop) {
    size_t next = 0;
    // A waiting worker is woken once a few hundred rows are ready, not for every run: waking a
    // thread costs more than a row's own work. Rows left below that mark are taken when a
    // worker's wait ends or on WakeAll at the end of reading. The wake goes out when the run is
    // in, or before this loop waits for room (the wait releases the lock to the woken worker).
    bool wake = false;
    {
        std::unique_lock lk(mtx_);
        while (next < n) {
            if (count_ == slots_.size()) {
                // Full: waits for room for several runs rather than for each record taken.
                const size_t room = std::min(kRoomRows, slots_.size());
                while (slots_.size() - count_ < room) {
                    if (wake) {
                        not_empty_.notify_one();
                        wake = false;
                    }
                    if (stop()) return false;
                    ++push_waiting_;
                    not_full_.wait_for(lk, std::chrono::milliseconds(100));
                    --push_waiting_;
                }
            }
            const size_t take = std::min(n - next, slots_.size() - count_);
            for (size_t i = 0; i < take; ++i, ++next) {
                QueuedRow& slot = slots_[(head_ + count_ + i) % slots_.size()];
                slot.number = rows[next].number;
                slot.cells.swap(rows[next].cells);
            }
            count_ += take;
            if (waiting_ > 0 && Ready() >= std::min(kWakeRows, slots_.size() - lent_)) wake = true;
        }
    }
    if (wake) not_empty_.notify_one();
    return true;
}

QueuedRow* LineQueue::Reserve(size_t n) {
    std::lock_guard lk(mtx_);
    const size_t at = (head_ + count_) % slots_.size();
    if (n == 0 || slots_.size() - count_ < n || slots_.size() - at < n) {
        reserved_ = 0;
        return nullptr;
    }
    reserved_ = n;
    return &slots_[at];
}

void LineQueue::Commit(size_t n) {
    bool wake = false;
    {
        std::lock_guard lk(mtx_);
        count_ += std::min(n, reserved_);
        reserved_ = 0;
        wake = waiting_ > 0 && Ready() >= std::min(kWakeRows, slots_.size() - lent_);
    }
    if (wake) not_empty_.notify_one();
}

bool LineQueue::Pop(QueuedRow& out, std::chrono::milliseconds wait) {
    return SwapOut(&out, 1, wait) == 1;
}

size_t LineQueue::PopRun(std::vector<QueuedRow>& out, std::chrono::milliseconds wait) {
    return SwapOut(out.data(), out.size(), wait);
}

bool LineQueue::WaitForReady(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds wait) {
    if (Ready() > 0) return true;
    if (wait.count() <= 0) return false;
    ++waiting_;
    not_empty_.wait_for(lk, wait);
    --waiting_;
    return Ready() > 0;
}

size_t LineQueue::SwapOut(QueuedRow* out, size_t max, std::chrono::milliseconds wait) {
    std::unique_lock lk(mtx_);
    if (!WaitForReady(lk, wait)) return 0;
    const size_t n = std::min(Ready(), max);
    for (size_t i = 0; i < n; ++i) {
        // Taken and handed back at once, each record: its slot is free unless an older one is
        // still lent.
        const size_t at = ReadySlot();
        QueuedRow& slot = slots_[at];
        out[i].number = slot.number;
        out[i].cells.swap(slot.cells);
        ++lent_;
        Reclaim(at, 1);
    }
    const bool wake = RoomForPusher();
    lk.unlock();
    if (wake) not_full_.notify_all();
    return n;
}

size_t LineQueue::Lend(LentRun& run, size_t max, std::chrono::milliseconds wait) {
    std::unique_lock lk(mtx_);
    if (run.n > 0) {
        Reclaim(run.slot, run.n);
        run = {};
        // The reading loop may wait for the room this run held: it goes on while this worker
        // waits for records.
        if (RoomForPusher()) not_full_.notify_all();
    }
    if (max == 0) return 0;
    if (!WaitForReady(lk, wait)) return 0;
    const size_t at = ReadySlot();
    const size_t n = std::min({Ready(), max, slots_.size() - at});
    lent_ += n;
    run = {&slots_[at], n, at};
    return n;
}

void LineQueue::Return(LentRun& run) {
    if (run.n == 0) return;
    std::unique_lock lk(mtx_);
    Reclaim(run.slot, run.n);
    run = {};
    const bool wake = RoomForPusher();
    lk.unlock();
    if (wake) not_full_.notify_all();
}

void LineQueue::Reclaim(size_t slot, size_t n) {
    if (slot != head_) {
        returned_.emplace_back(slot, n);
        return;
    }
    head_ = (head_ + n) % slots_.size();
    count_ -= n;
    lent_ -= n;
    // Runs handed back earlier that now start at the oldest slot.
    for (bool more = true; more && lent_ > 0;) {
        more = false;
        for (size_t i = 0; i < returned_.size(); ++i) {
            if (returned_[i].first != head_) continue;
            const size_t k = returned_[i].second;
            returned_[i] = returned_.back();
            returned_.pop_back();
            head_ = (head_ + k) % slots_.size();
            count_ -= k;
            lent_ -= k;
            more = true;
            break;
        }
    }
}

bool LineQueue::RoomForPusher() const {
    return push_waiting_ > 0 && slots_.size() - count_ >= std::min(kRoomRows, slots_.size());
}

void LineQueue::WakeAll() {
    { std::lock_guard lk(mtx_); }
    not_empty_.notify_all();
    not_full_.notify_all();
}

size_t LineQueue::size() const {
    std::lock_guard lk(mtx_);
    return Ready();
}

void LineQueue::Recycle(size_t row_bytes, size_t total_bytes) {
    std::lock_guard lk(mtx_);
    size_t kept = 0;
    for (QueuedRow& slot : slots_) {
        slot.number = 0;
        // What a buffer holds: its text's storage and its cells' places (8 bytes of the
        // allocator's own each).
        const std::string& text = slot.cells.Text();
        const size_t bytes = (text.capacity() > 15 ? text.capacity() + 8 : 0) +
                             slot.cells.size() * sizeof(size_t) * 2 + 8;
        if (text.capacity() > row_bytes || kept + bytes > total_bytes) {
            sources::CellRow().swap(slot.cells);
        } else {
            kept += bytes;
            slot.cells.clear();
        }
    }
    head_ = 0;
    count_ = 0;
    lent_ = 0;
    reserved_ = 0;
    returned_.clear();
}

std::unique_ptr<LineQueue> LineQueueShelf::Take() {
    {
        std::lock_guard lk(mtx_);
        if (!kept_.empty()) {
            std::unique_ptr<LineQueue> q = std::move(kept_.back());
            kept_.pop_back();
            return q;
        }
    }
    return std::make_unique<LineQueue>(limits_.capacity);
}

void LineQueueShelf::Put(std::unique_ptr<LineQueue> queue) {
    if (!queue || queue->capacity() != std::max<size_t>(limits_.capacity, 1)) return;
    {
        std::lock_guard lk(mtx_);
        if (kept_.size() >= limits_.keep) return;
    }
    // Recycled outside the shelf's lock: it walks every slot.
    queue->Recycle(limits_.row_bytes, limits_.total_bytes);
    std::lock_guard lk(mtx_);
    if (kept_.size() < limits_.keep) kept_.push_back(std::move(queue));
}

LineQueueShelf& KeptLineQueues() {
    // Never destroyed: a job may still hand its queue back while the process ends.
    static auto* shelf = new LineQueueShelf({.capacity = kLineQueueSize,
                                             .keep = 1,
                                             .row_bytes = 4096,
                                             .total_bytes = size_t{16} << 20});
    return *shelf;
}

}  // namespace imports

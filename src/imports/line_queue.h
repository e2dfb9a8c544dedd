#pragma once
// The line queue between an import's reading loop and its row workers: a bounded ring of row
// records whose slots and row buffers are allocated once and reused, the runs it lends to
// workers in place, and the shelf that keeps one queue from one import to the next.
//
//   LineQueue q(kLineQueueSize);
//   reading loop: QueuedRow* slots = q.Reserve(n); ...fill...; q.Commit(n);  // or PushRun
//   worker:       LentRun run; while (q.Lend(run, kWorkerRunRows, wait) > 0) { ...run.rows... }
//                 q.Return(run);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sources/cell_row.h"

namespace imports {

// Records in an import's line queue.
inline constexpr size_t kLineQueueSize = 100000;
// With more than one row worker, each takes this many consecutive records at a time: every
// worker's batch then holds runs of neighbouring rows, so that the staging table stays close to
// source order (the merges' index inserts stay local), and the queue's lock is taken once a run.
// A worker's run is lent to it in the queue's own slots (LineQueue::Lend) until it takes the
// next one.
inline constexpr size_t kWorkerRunRows = 1000;

// One source row on its way from the reading loop to a row worker.
struct QueuedRow {
    uint64_t number = 0;     // row number in the source, counted from 1, skipped rows included
    sources::CellRow cells;  // the cells as the source returned them
};

// Records a row worker reads where they lie in the line queue's slots (LineQueue::Lend).
struct LentRun {
    const QueuedRow* rows = nullptr;  // rows[0], ... rows[n - 1]
    size_t n = 0;
    size_t slot = 0;  // the ring slot of rows[0]
};

// The bounded first-in first-out queue between the reading loop and the row workers. Its slots
// are allocated once; records move in by swapping, so row buffers are reused, and go out by
// swapping (Pop, PopRun) or are lent in place (Lend): a worker then reads the reading loop's
// buffers without writing to them, and the queue's lock is not held while it takes them.
class LineQueue {
public:
    explicit LineQueue(size_t capacity);
    // Moves rows[0], rows[1], ... rows[n - 1] in, in that order (leaving each with a spare
    // buffer); the lock is taken once for as many as there is room for. Once the queue is full
    // it waits until several thousand records (or the whole queue, when it holds fewer) have
    // been taken, checking every 100 milliseconds. Returns false when `stop()` turns true while
    // waiting for room (checked every 100 milliseconds and on WakeAll); the rows already in stay.
    bool PushRun(std::vector<QueuedRow>& rows, size_t n, const std::function<bool()>& stop);
    // The reading loop's way around PushRun's swaps: the `n` free slots that follow the last
    // record, to be filled in place, or null when fewer than `n` are free there (the ring's end
    // included; PushRun then). Nobody else touches them until Commit. One reservation at a
    // time, and no PushRun while it is open.
    QueuedRow* Reserve(size_t n);
    // Makes the first `n` reserved slots records, in order, and closes the reservation (the rest
    // stay free); workers are woken as PushRun wakes them.
    void Commit(size_t n);
    // Takes the oldest record into `out`, waiting up to `wait` for one. False when none came.
    // Waiters are woken when a thousand records are ready (or by WakeAll), so a record pushed
    // alone may wait until the end of `wait`.
    bool Pop(QueuedRow& out, std::chrono::milliseconds wait);
    // Takes up to `out.size()` of the oldest records at once into out[0], out[1], ... (by
    // swapping), waiting as Pop does. Returns how many it took (0 when none came).
    size_t PopRun(std::vector<QueuedRow>& out, std::chrono::milliseconds wait);
    // Hands `run` back (Return) when it holds records, then lends up to `max` of the oldest
    // records in place, waiting as Pop does, and returns how many (0 when none came). A lent run
    // ends at the end of the ring. Its slots stay taken until the run is handed back: PushRun
    // counts them as records, and fills them again only afterwards. Runs may be handed back in
    // any order; a slot is free once every run lent before it has been handed back too.
    size_t Lend(LentRun& run, size_t max, std::chrono::milliseconds wait);
    // Hands a lent run back (none: nothing happens) and leaves `run` empty.
    void Return(LentRun& run);
    // Wakes every waiting Push and Pop (end of reading, cancellation).
    void WakeAll();
    // Records waiting to be taken (lent ones not included).
    size_t size() const;
    size_t capacity() const { return slots_.size(); }

    // Empties the queue for its next use, while nobody waits on it: the records are dropped,
    // and the slots keep their row buffers, except those of more than `row_bytes` and those
    // past a total of `total_bytes`, which are freed.
    void Recycle(size_t row_bytes, size_t total_bytes);

private:
    // Pop and PopRun: up to `max` records swapped into out[0], out[1], ...
    size_t SwapOut(QueuedRow* out, size_t max, std::chrono::milliseconds wait);
    // True once records wait to be taken, waiting up to `wait` for one (under the lock `lk`).
    bool WaitForReady(std::unique_lock<std::mutex>& lk, std::chrono::milliseconds wait);
    // A PushRun waits and the room it waits for is free (under the lock).
    bool RoomForPusher() const;
    // Records waiting to be taken, and the slot of the oldest (under the lock).
    size_t Ready() const { return count_ - lent_; }
    size_t ReadySlot() const { return (head_ + lent_) % slots_.size(); }
    // Marks the `n` slots from `slot` on as handed back and frees every slot from the oldest on
    // that is (under the lock).
    void Reclaim(size_t slot, size_t n);

    mutable std::mutex mtx_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    // A waiting worker is woken once a worker's run of records is ready; the reading loop,
    // waiting for room, once there is room for several of its runs (or as much as the queue
    // holds): each wake costs both threads more than the rows it would let them go on with.
    static constexpr size_t kWakeRows = kWorkerRunRows;
    static constexpr size_t kRoomRows = 8 * kWorkerRunRows;
    std::vector<QueuedRow> slots_;
    // Slot head_ holds the oldest record; count_ slots from it on are taken: lent_ of them
    // lent (or handed back out of order, not yet freed), then the records waiting.
    size_t head_ = 0;
    size_t count_ = 0;
    size_t lent_ = 0;
    size_t reserved_ = 0;  // slots after the records held by an open Reserve
    // Runs handed back before an older one: first slot and length (at most a few, one or two
    // a worker).
    std::vector<std::pair<size_t, size_t>> returned_;
    size_t waiting_ = 0;       // Pop calls waiting for a record
    size_t push_waiting_ = 0;  // PushRun calls waiting for room
};

// Line queues kept from one import to the next with their row buffers, so that an import does
// not fault in its queue's memory again (the heap is handed back to the system after each
// import). At most `keep` queues are kept, each recycled with the given bounds on its buffers
// (LineQueue::Recycle).
class LineQueueShelf {
public:
    struct Limits {
        size_t capacity = 0;     // records of a queue
        size_t keep = 0;         // queues kept
        size_t row_bytes = 0;    // a row buffer larger than this is freed
        size_t total_bytes = 0;  // a queue keeps at most this much of row buffers
    };
    explicit LineQueueShelf(Limits limits) : limits_(limits) {}
    // A kept queue (empty), or a new one.
    std::unique_ptr<LineQueue> Take();
    // Keeps `queue` for a later Take (recycled), or frees it when enough are kept.
    void Put(std::unique_ptr<LineQueue> queue);

private:
    const Limits limits_;
    std::mutex mtx_;
    std::vector<std::unique_ptr<LineQueue>> kept_;
};

// The process's shelf, which every job's line queue comes from and goes back to: one queue
// kept, with up to 4 KiB a row buffer and 16 MiB of buffers in all (besides its slots, 72 bytes
// each), so that an idle service holds at most about 24 MiB for it.
LineQueueShelf& KeptLineQueues();

}  // namespace imports

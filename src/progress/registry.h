#pragma once
// What this instance knows about the imports it runs, while they run and for a while after:
// the phase, rows read, how far through a file source the reading is, the rate over the last
// few seconds, an estimate of the time left and the rejected rows by reason.
//
// The queue and the pipeline feed it through a handful of calls (Queued, SetPhase, a RowWatch
// over the row phase, Ended); the status routes read Snapshots. Nothing an import needs is
// held here: an import never waits for a reader of its progress beyond one short lock.
//
// Bounds: at most Limits::max_entries imports are tracked at once (more are not tracked and
// answer without progress); of the ended ones the newest Limits::keep_ended are kept, each for
// at most Limits::keep_for.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "progress/reasons.h"

namespace progress {

using Clock = std::chrono::steady_clock;

enum class Phase { kQueued, kPreparing, kReading, kMerging, kFollowingUp, kEnded };
inline constexpr Phase kPhases[] = {Phase::kQueued,  Phase::kPreparing,   Phase::kReading,
                                    Phase::kMerging, Phase::kFollowingUp, Phase::kEnded};
// "queued", "preparing", "reading", "merging", "following_up", "ended".
std::string_view PhaseName(Phase p);

// How far the reading of a file source is, in bytes; -1 where the source cannot tell.
struct Position {
    int64_t read = -1;
    int64_t total = -1;
};
using PositionFn = std::function<Position()>;

// Seconds of rate history kept per import (one figure a second).
inline constexpr size_t kHistorySeconds = 60;
// The rate and the estimate look at this many seconds back.
inline constexpr size_t kRateWindowSeconds = 5;

struct Snapshot {
    int64_t import_id = 0;
    int64_t user_id = 0;
    std::string source;  // the source's display name
    Phase phase = Phase::kQueued;
    double seconds = 0;  // since the import was queued (to its end once ended)
    uint64_t rows_read = 0;
    int64_t bytes_read = -1;  // file sources only, else -1
    int64_t bytes_total = -1;
    double rows_per_second = 0;         // over the last kRateWindowSeconds
    std::optional<double> eta_seconds;  // while reading a file source at a known rate
    uint64_t rows_rejected = 0;         // error lines written (invalid and duplicate rows)
    std::vector<ReasonCount> reasons;   // most frequent first, "other" last
    std::vector<double> rate_history;   // rows a second, oldest first, up to kHistorySeconds
};

struct Limits {
    size_t max_entries = 10000;
    size_t keep_ended = 1000;
    std::chrono::seconds keep_for{3600};
};

class Registry {
public:
    explicit Registry(Limits limits = {}) : limits_(limits) {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // A job was queued on this instance.
    void Queued(int64_t id, int64_t user_id, std::string source);
    void SetPhase(int64_t id, Phase phase);
    // The job's work returned (its record holds the outcome).
    void Ended(int64_t id);

    // The row phase: `rows` (rows read so far), `position` and `reasons` are read until
    // EndRows, which keeps their last figures; `rows` must outlive that call.
    void BeginRows(int64_t id, const std::atomic<uint64_t>& rows, PositionFn position,
                   std::shared_ptr<const Reasons> reasons);
    void EndRows(int64_t id);

    std::optional<Snapshot> Find(int64_t id) const;
    // Every tracked import id, the newest first.
    std::vector<int64_t> Ids() const;
    // Tracked imports by phase.
    std::map<Phase, size_t> CountByPhase() const;

    // Takes one sample of every import in its row phase. The process's registry is sampled
    // once a second by a thread of its own.
    void Sample(Clock::time_point now);

private:
    struct Point {
        Clock::time_point at;
        uint64_t rows = 0;
        int64_t bytes = -1;
    };
    struct Entry {
        int64_t id = 0;
        int64_t user_id = 0;
        std::string source;
        Phase phase = Phase::kQueued;
        Clock::time_point queued_at;
        Clock::time_point ended_at;
        const std::atomic<uint64_t>* rows = nullptr;  // during the row phase only
        PositionFn position;
        std::shared_ptr<const Reasons> reasons;
        uint64_t last_rows = 0;
        Position last_position;
        std::array<Point, kHistorySeconds + 1> points{};  // a ring of samples
        size_t next_point = 0;
        size_t point_count = 0;
    };
    void ForgetOldLocked(Clock::time_point now);
    Snapshot SnapshotLocked(const Entry& e, Clock::time_point now) const;
    const Point& PointBack(const Entry& e, size_t back) const;

    const Limits limits_;
    mutable std::mutex mtx_;
    std::map<int64_t, Entry> entries_;
};

// The process's registry; its sampling thread starts with the first use.
Registry& Process();

// Registers a job's row phase with the process's registry for the life of the object.
class RowWatch {
public:
    RowWatch(int64_t id, const std::atomic<uint64_t>& rows, PositionFn position,
             std::shared_ptr<const Reasons> reasons)
        : id_(id) {
        Process().BeginRows(id, rows, std::move(position), std::move(reasons));
    }
    ~RowWatch() { Process().EndRows(id_); }
    RowWatch(const RowWatch&) = delete;
    RowWatch& operator=(const RowWatch&) = delete;

private:
    int64_t id_;
};

}  // namespace progress

/*
 * Tracks imports in a map guarded by one mutex and turns their live counters into snapshots with
 * rates and time estimates. Between BeginRows and EndRows an entry points at the job's own row
 * counter, which Sample copies into a ring of timed points; SnapshotLocked derives its rates from
 * that ring. Calls for an id without an entry do nothing, so Queued has to come first. Position
 * callbacks run with the mutex held and must not call back into the same registry.
 */
#include "progress/registry.h"

#include <algorithm>
#include <thread>

namespace progress {

std::string_view PhaseName(Phase p) {
    switch (p) {
        case Phase::kQueued:
            return "queued";
        case Phase::kPreparing:
            return "preparing";
        case Phase::kReading:
            return "reading";
        case Phase::kMerging:
            return "merging";
        case Phase::kFollowingUp:
            return "following_up";
        case Phase::kEnded:
            return "ended";
    }
    return "unknown";
}

namespace {
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void Registry::Queued(int64_t id, int64_t user_id, std::string source) {
    const auto now = Clock::now();
    std::lock_guard lk(mtx_);
    ForgetOldLocked(now);
    // Old entries were dropped just before, to make room. If the map is still full, a new id is
    // silently left untracked, while an id already present may be queued again and starts from a
    // blank entry.
    if (entries_.size() >= limits_.max_entries && !entries_.count(id)) return;
    Entry& e = entries_[id];
    e = Entry{};
    e.id = id;
    e.user_id = user_id;
    e.source = std::move(source);
    e.queued_at = now;
}

void Registry::SetPhase(int64_t id, Phase phase) {
    std::lock_guard lk(mtx_);
    auto it = entries_.find(id);
    // An ended import keeps that phase, so a late phase change from the job is ignored.
    if (it == entries_.end() || it->second.phase == Phase::kEnded) return;
    it->second.phase = phase;
}

void Registry::Ended(int64_t id) {
    const auto now = Clock::now();
    std::lock_guard lk(mtx_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    e.phase = Phase::kEnded;
    e.ended_at = now;
    // The counter and callback belong to the job, so they are let go here; the reasons stay, being
    // shared, and still show in snapshots.
    e.rows = nullptr;
    e.position = nullptr;
    ForgetOldLocked(now);
}

void Registry::BeginRows(int64_t id, const std::atomic<uint64_t>& rows, PositionFn position,
                         std::shared_ptr<const Reasons> reasons) {
    std::lock_guard lk(mtx_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    e.phase = Phase::kReading;
    e.rows = &rows;
    e.position = std::move(position);
    e.reasons = std::move(reasons);
    // Emptying the ring keeps samples of an earlier row phase out of the new rates.
    e.point_count = 0;
    e.next_point = 0;
}

void Registry::EndRows(int64_t id) {
    std::lock_guard lk(mtx_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // The last figures are copied before the pointers are cleared. As Sample and the snapshots
    // read the counter under the same mutex, none of them can touch it once this call returns, and
    // the caller may then destroy it.
    if (e.rows != nullptr) e.last_rows = e.rows->load(std::memory_order_relaxed);
    if (e.position) e.last_position = e.position();
    e.rows = nullptr;
    e.position = nullptr;
}

void Registry::Sample(Clock::time_point now) {
    std::lock_guard lk(mtx_);
    for (auto& [id, e] : entries_) {
        if (e.rows == nullptr) continue;
        Point& p = e.points[e.next_point];
        p.at = now;
        p.rows = e.rows->load(std::memory_order_relaxed);
        p.bytes = e.position ? e.position().read : -1;
        e.next_point = (e.next_point + 1) % e.points.size();
        e.point_count = std::min(e.point_count + 1, e.points.size());
    }
}

const Registry::Point& Registry::PointBack(const Entry& e, size_t back) const {
    // back 0 is the newest sample.
    const size_t n = e.points.size();
    // Adding n before subtracting keeps the unsigned sum from wrapping: with 61 slots and
    // next_point 0, back 0 gives slot 60, the last one written. `back` must be below point_count,
    // or the slot holds no sample.
    return e.points[(e.next_point + n - 1 - back) % n];
}

Snapshot Registry::SnapshotLocked(const Entry& e, Clock::time_point now) const {
    Snapshot s;
    s.import_id = e.id;
    s.user_id = e.user_id;
    s.source = e.source;
    s.phase = e.phase;
    s.seconds = Seconds((e.phase == Phase::kEnded ? e.ended_at : now) - e.queued_at);
    const bool live = e.rows != nullptr;
    s.rows_read = live ? e.rows->load(std::memory_order_relaxed) : e.last_rows;
    const Position pos = live && e.position ? e.position() : e.last_position;
    s.bytes_read = pos.read;
    s.bytes_total = pos.total;
    if (e.reasons) {
        // Takes the lock of Reasons while holding mtx_. The two calls lock separately, so rows
        // added in between can make the total exceed the sum of the listed reasons.
        s.reasons = e.reasons->Sorted();
        s.rows_rejected = e.reasons->Total();
    }
    if (e.point_count >= 2) {
        // Each pair of neighbouring samples gives one rate, oldest first: 3 samples give 2 rates,
        // and the full ring of 61 gives 60.
        for (size_t back = e.point_count - 1; back > 0; --back) {
            const Point& a = PointBack(e, back);
            const Point& b = PointBack(e, back - 1);
            const double dt = Seconds(b.at - a.at);
            s.rate_history.push_back(dt > 0 ? static_cast<double>(b.rows - a.rows) / dt : 0);
        }
        const Point& last = PointBack(e, 0);
        // With fewer samples than the window needs, the oldest one is used: 3 samples look back 2
        // steps.
        const Point& first = PointBack(e, std::min(kRateWindowSeconds, e.point_count - 1));
        const double dt = Seconds(last.at - first.at);
        if (live && dt > 0) {
            s.rows_per_second = static_cast<double>(last.rows - first.rows) / dt;
            // Bytes must have advanced within the window, which also rules out a division by zero.
            // For example, 5000 bytes in 5 seconds is 1000 a second, so 20000 bytes left give 20
            // seconds.
            if (pos.total > 0 && last.bytes >= 0 && first.bytes >= 0 && last.bytes > first.bytes) {
                const double bytesPerSecond = static_cast<double>(last.bytes - first.bytes) / dt;
                s.eta_seconds = static_cast<double>(std::max<int64_t>(0, pos.total - pos.read)) /
                                bytesPerSecond;
            }
        }
    }
    return s;
}

std::optional<Snapshot> Registry::Find(int64_t id) const {
    const auto now = Clock::now();
    std::lock_guard lk(mtx_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return SnapshotLocked(it->second, now);
}

std::vector<int64_t> Registry::Ids() const {
    std::lock_guard lk(mtx_);
    std::vector<int64_t> ids;
    ids.reserve(entries_.size());
    // Newest means the highest id here, as the map is walked backwards in key order.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) ids.push_back(it->first);
    return ids;
}

std::map<Phase, size_t> Registry::CountByPhase() const {
    std::map<Phase, size_t> out;
    // Phases without imports are still reported, with 0.
    for (Phase p : kPhases) out[p] = 0;
    std::lock_guard lk(mtx_);
    for (const auto& [id, e] : entries_) ++out[e.phase];
    return out;
}

void Registry::ForgetOldLocked(Clock::time_point now) {
    std::vector<std::pair<Clock::time_point, int64_t>> ended;
    for (const auto& [id, e] : entries_)
        if (e.phase == Phase::kEnded) ended.emplace_back(e.ended_at, id);
    std::sort(ended.begin(), ended.end());
    size_t left = ended.size();
    for (const auto& [at, id] : ended) {
        // Goes from the oldest end time on and stops at the first entry that is within both the
        // count and the age limit, since the rest ended later. This runs only from Queued and
        // Ended, so an expired entry can still be found until the next such call.
        if (left <= limits_.keep_ended && now - at <= limits_.keep_for) break;
        entries_.erase(id);
        --left;
    }
}

Registry& Process() {
    // Never destroyed, like the sampling thread that reads it.
    static Registry* r = [] {
        auto* reg = new Registry();
        std::thread([reg] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                // Passes go slightly over a second apart, which does no harm because rates divide
                // by the measured time.
                reg->Sample(Clock::now());
            }
        }).detach();
        return reg;
    }();
    return *r;
}

}  // namespace progress

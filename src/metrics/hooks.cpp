/*
 * Translates events of requests and imports into Prometheus series, all kept in one object built
 * on first use. Import events carry only an id, so the type stored at creation supplies the kind
 * label until a final status removes it; reports that arrive later are labelled "unknown". Request
 * timing sits in thread-local variables, so the begin, route and end calls of a request must run
 * on one thread. Row rates are computed only when the registry is rendered.
 */
#include "metrics/hooks.h"

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

// The position is the import type code, so the order matters: type 2 gives "stop_list". The
// array's length also sets the range check in KindName and the size of the collector's sums.
constexpr std::string_view kKinds[] = {"contacts", "campaign", "stop_list", "short_link_book",
                                       "number_lookup"};
// Imports whose kind is remembered at once (records that never reach a final status, such as
// those of a database that failed mid-update, must not grow the map without bound).
constexpr size_t kMaxTracked = 100000;

// The three mutexes guard separate data, so a scrape summing rates does not hold up a lookup of an
// import's kind.
struct Instruments {
    // Must stay the first member: the references below are initialised from it in declaration
    // order.
    Registry reg;
    CounterFamily& http_requests = reg.Counter("importer_http_requests_total",
                                               "HTTP requests by route pattern, method and status.",
                                               {"route", "method", "status"});
    // The bounds are upper limits in seconds, and buckets are cumulative: a request of 0.03 s
    // counts in the 0.05 bucket and every larger one, and one of 40 s only in the implicit +Inf
    // bucket.
    HistogramFamily& http_duration = reg.Histogram(
        "importer_http_request_duration_seconds",
        "Time from the start of a request to its written answer, by route pattern and method.",
        {"route", "method"}, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
    CounterFamily& started = reg.Counter("importer_imports_started_total",
                                         "Imports taken by an import worker, by kind.", {"kind"});
    CounterFamily& ended =
        reg.Counter("importer_imports_ended_total",
                    "Imports that reached a final status, by kind and status.", {"kind", "status"});
    CounterFamily& retries = reg.Counter(
        "importer_import_retries_total",
        "Imports queued again from their beginning after their run was cut, by kind.", {"kind"});
    CounterFamily& rows_read =
        reg.Counter("importer_import_rows_read_total",
                    "Source rows read by finished row phases, by kind.", {"kind"});
    CounterFamily& rows_rejected =
        reg.Counter("importer_import_rows_rejected_total",
                    "Rows rejected with an error line (errors and duplicates).", {"kind"});
    CounterFamily& rows_merged =
        reg.Counter("importer_import_rows_merged_total",
                    "Rows inserted by the merges of finished imports, by kind.", {"kind"});
    GaugeFamily& row_rate =
        reg.Gauge("importer_import_rows_per_second",
                  "Rows read per second by the running imports, summed by kind.", {"kind"});
    GaugeFamily& queue =
        reg.Gauge("importer_queue_jobs", "Import jobs in the queue by state.", {"state"});
    GaugeFamily& pool = reg.Gauge("importer_db_pool_connections",
                                  "PostgreSQL pool connections: in use and open.", {"state"});
    CounterFamily& pool_waits = reg.Counter("importer_db_pool_waits_total",
                                            "Pool acquires that waited for a free connection.");
    CounterFamily& error_bytes =
        reg.Counter("importer_error_file_bytes_total", "Bytes written to import error files.");

    std::mutex waits_mtx;  // SetPool's read and catch-up of pool_waits

    // Import id -> import type, from creation to the final status.
    std::mutex kind_mtx;
    std::unordered_map<int64_t, int> kinds;

    // Running row phases.
    struct Rate {
        // Lets the RowRate destructor find its own entry, even when two entries share a type.
        uint64_t token;
        // Is -1 when the import's id was not remembered; the collector leaves such entries out.
        int type;
        // Borrowed from the creator of the RowRate and read at each scrape, so the counter must
        // outlive that object.
        const std::atomic<uint64_t>* rows;
        Clock::time_point start;
    };
    std::mutex rate_mtx;
    std::list<Rate> rates;
    // Guarded by rate_mtx, like the list. Starting at 1 keeps 0 free as the value of a token not
    // yet assigned.
    uint64_t next_token = 1;

    // Touching these series now exports them as 0 before the first event. Families not named here
    // show no series until something is reported.
    Instruments() {
        for (auto kind : kKinds) row_rate.With({kind}).Set(0);
        for (auto state : {"queued", "running"}) queue.With({state}).Set(0);
        for (auto state : {"in_use", "open"}) pool.With({state}).Set(0);
        pool_waits.Only();
        error_bytes.Only();
        // Capturing this is sound because the object is never destroyed.
        reg.AddCollector([this] {
            // Starting from zero each time brings a kind back to 0 once its last import has
            // finished.
            double sums[std::size(kKinds)] = {};
            const auto now = Clock::now();
            std::lock_guard lk(rate_mtx);
            for (const auto& r : rates) {
                const double secs = std::chrono::duration<double>(now - r.start).count();
                // Each rate is an average since the start of the row phase: 6000 rows in 3 s and
                // 500 rows in 1 s of the same kind add up to 2500. The time is taken before the
                // lock, so an entry added in between can start later than now; secs > 0 skips it
                // and also prevents a division by zero.
                if (r.type >= 0 && r.type < static_cast<int>(std::size(kKinds)) && secs > 0)
                    sums[r.type] += static_cast<double>(r.rows->load()) / secs;
            }
            for (size_t i = 0; i < std::size(kKinds); ++i) row_rate.With({kKinds[i]}).Set(sums[i]);
        });
    }

    // The -1 for an id that is not remembered becomes "unknown" in KindName.
    int KindOf(int64_t id) {
        std::lock_guard lk(kind_mtx);
        auto it = kinds.find(id);
        return it == kinds.end() ? -1 : it->second;
    }
};

// Never destroyed: detached tasks may report while the process exits.
Instruments& I() {
    static auto* i = new Instruments();
    return *i;
}

// Per serving thread: the request in progress.
thread_local Clock::time_point tRequestStart;
// Without this flag, an end without a begin would measure from the clock's epoch; with it, the
// duration is 0.
thread_local bool tRequestStarted = false;
thread_local std::string tRoute;

// The match is case-sensitive, and anything else becomes "other", so clients cannot create new
// series by inventing methods.
std::string_view MethodName(std::string_view m) {
    for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
        if (m == known) return known;
    return "other";
}

}  // namespace

Registry& Process() { return I().reg; }

std::string_view KindName(int importType) {
    if (importType >= 0 && importType < static_cast<int>(std::size(kKinds)))
        return kKinds[importType];
    return "unknown";
}

// An empty result marks a status that is not final; ImportStatus relies on this to ignore progress
// updates.
std::string_view StatusName(int status) {
    switch (status) {
        case 2:
            return "done";
        case 3:
            return "failed";
        case 4:
            return "cancelled";
        default:
            return {};
    }
}

void HttpBegin() {
    // Clearing the route stops a request that matches none from inheriting the route of the
    // previous request on this thread.
    tRequestStart = Clock::now();
    tRequestStarted = true;
    tRoute.clear();
}

void HttpRoute(std::string_view pattern) { tRoute.assign(pattern); }

void HttpEnd(std::string_view method, int status) {
    const double secs =
        tRequestStarted ? std::chrono::duration<double>(Clock::now() - tRequestStart).count() : 0;
    const std::string route = tRoute.empty() ? "unmatched" : tRoute;
    // Codes outside 100 to 599 share one label, so a status of 0 is counted as "other".
    const std::string code = status >= 100 && status <= 599 ? std::to_string(status) : "other";
    const auto m = MethodName(method);
    // Values are matched to labels by position and must follow the order in which the family was
    // declared.
    I().http_requests.With({route, m, code}).Increment();
    I().http_duration.With({route, m}).Observe(secs);
    tRequestStarted = false;
    tRoute.clear();
}

void ImportCreated(int64_t importId, int importType) {
    auto& i = I();
    std::lock_guard lk(i.kind_mtx);
    // Once the map is full, a new import goes unrecorded: its start is counted as "unknown" and
    // its end is not counted.
    if (i.kinds.size() < kMaxTracked) i.kinds[importId] = importType;
}

// Takes the type itself, so it works for imports that this process has not recorded.
void ImportRetried(int importType) { I().retries.With({KindName(importType)}).Increment(); }

void ImportStarted(int64_t importId) {
    I().started.With({KindName(I().KindOf(importId))}).Increment();
}

void ImportStatus(int64_t importId, int status) {
    const auto name = StatusName(status);
    if (name.empty()) return;
    auto& i = I();
    int type = -1;
    {
        std::lock_guard lk(i.kind_mtx);
        auto it = i.kinds.find(importId);
        if (it == i.kinds.end()) return;  // not created by this process, or already ended
        type = it->second;
        // Erasing the entry is what makes an import end once: a second final status finds nothing
        // and returns above.
        i.kinds.erase(it);
    }
    i.ended.With({KindName(type), name}).Increment();
}

void ImportRows(int64_t importId, int64_t read, int64_t rejected) {
    const auto kind = KindName(I().KindOf(importId));
    I().rows_read.With({kind}).Increment(static_cast<double>(read));
    I().rows_rejected.With({kind}).Increment(static_cast<double>(rejected));
}

void ImportMerged(int64_t importId, int64_t merged) {
    I().rows_merged.With({KindName(I().KindOf(importId))}).Increment(static_cast<double>(merged));
}

RowRate::RowRate(int64_t importId, const std::atomic<uint64_t>& rowsRead) {
    auto& i = I();
    // Looked up before rate_mtx is taken, so the two locks are never held together.
    const int type = i.KindOf(importId);
    std::lock_guard lk(i.rate_mtx);
    token_ = i.next_token++;
    i.rates.push_back({token_, type, &rowsRead, Clock::now()});
}

RowRate::~RowRate() {
    auto& i = I();
    // The collector reads the row counter under this same lock, so once the destructor returns no
    // scrape can still reach it.
    std::lock_guard lk(i.rate_mtx);
    i.rates.remove_if([this](const Instruments::Rate& r) { return r.token == token_; });
}

void ErrorFileBytes(uint64_t n) { I().error_bytes.Only().Increment(static_cast<double>(n)); }

void SetQueue(size_t queued, size_t running) {
    I().queue.With({"queued"}).Set(static_cast<double>(queued));
    I().queue.With({"running"}).Set(static_cast<double>(running));
}

void SetPool(int inUse, int open, uint64_t waits) {
    auto& i = I();
    i.pool.With({"in_use"}).Set(inUse);
    i.pool.With({"open"}).Set(open);
    // The pool keeps its own count of waits: the counter catches up with it.
    std::lock_guard lk(i.waits_mtx);
    auto& counter = i.pool_waits.Only();
    // With 12 waits in the pool and 9 in the counter, 3 are added; an equal or lower figure adds
    // nothing, as a counter cannot go down. Without the lock, two callers could both read 9 and
    // add 3 twice.
    const double behind = static_cast<double>(waits) - counter.Value();
    if (behind > 0) counter.Increment(behind);
}

}  // namespace metrics

// GET /health, GET /metrics and GET /openapi.json.
#include <fmt/format.h>

#include "base/log.h"
#include "metrics/hooks.h"
#include "ops/ops.h"

namespace ops {
namespace http = service::http;
namespace {

using Clock = std::chrono::steady_clock;

// Connect and statement limits of the health connection, in seconds (libpq's connect timeout
// counts whole seconds, 2 at least).
constexpr int kProbeConnectSeconds = 2;
constexpr int kProbeStatementMillis = 2000;
constexpr auto kProbeReuse = std::chrono::seconds(1);

}  // namespace

std::string_view Version() { return IMPORTER_VERSION; }

// The limits are appended as keyword=value pairs, so conninfo must have that form too. The added
// tail reads connect_timeout=2 options='-c statement_timeout=2000'.
DatabaseProbe::DatabaseProbe(std::string conninfo)
    : conninfo_(fmt::format("{} connect_timeout={} options='-c statement_timeout={}'", conninfo,
                            kProbeConnectSeconds, kProbeStatementMillis)) {}

// The lock is held during the probe itself, so callers arriving meanwhile wait and then reuse its
// answer instead of sending their own statement.
bool DatabaseProbe::Reachable() {
    std::lock_guard lk(mtx_);
    const auto now = Clock::now();
    // A zero checked_ means no probe has run yet; without that test, a steady clock still near its
    // epoch would return the initial false unprobed.
    if (checked_ != Clock::time_point{} && now - checked_ < kProbeReuse) return reachable_;
    if (!conn_ || !conn_->Healthy()) {
        conn_.reset();
        if (auto c = db::Connection::Open(conninfo_); c.ok()) conn_ = std::move(c).value();
    }
    reachable_ = conn_ && conn_->Exec("SELECT 1").ok();
    // Dropping the connection after a failure makes the next probe open a new one.
    if (!reachable_) conn_.reset();
    // Taken after the probe, not from `now`: a probe that needed 2 seconds to fail is still reused
    // for a full second.
    checked_ = Clock::now();
    return reachable_;
}

// The handlers and the collector keep references to the queue and the pool, so both must outlive
// the server and later renders of the process-wide registry. Call it once, as each call adds
// another collector.
void RegisterRoutes(http::Server& server, queue::Queue& q, db::Pool& pool) {
    const auto started = Clock::now();
    // Process-wide like the queue and the pool it reports on.
    static DatabaseProbe* probe = new DatabaseProbe(pool.conninfo());

    // The uptime counts from the registration of the routes, not from the start of the process.
    // The probe is static and so needs no capture.
    http::Get(server, "/health", [&q, started](const http::Request&, http::Response& res) {
        const bool up = probe->Reachable();
        const auto n = q.Count();
        http::Reply(
            res, up ? 200 : 503,
            http::Json{
                {"status", up ? "ok" : "unavailable"},
                {"version", std::string(Version())},
                {"uptime_seconds", std::chrono::duration<double>(Clock::now() - started).count()},
                {"database_reachable", up},
                {"imports_queued", n.queued},
                {"imports_running", n.running},
            });
    });

    auto& reg = metrics::Process();
    reg.Gauge("importer_build_info", "The running build: its version as a label.", {"version"})
        .With({Version()})
        .Set(1);
    reg.Gauge("importer_process_start_time_seconds", "Start of the process, Unix seconds.")
        .Only()
        .Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                 .count());
    // Queue and pool figures are copied into their gauges at each render, so GET /metrics shows
    // them as they are at the scrape.
    reg.AddCollector([&q, &pool] {
        const auto n = q.Count();
        metrics::SetQueue(n.queued, n.running);
        metrics::SetPool(pool.in_use_count(), pool.open_count(), pool.wait_count());
    });
    http::Get(server, "/metrics", [](const http::Request&, http::Response& res) {
        res.status = 200;
        res.set_content(metrics::Process().Render(), metrics::kContentType);
    });

    http::Get(server, "/openapi.json", [](const http::Request&, http::Response& res) {
        res.status = 200;
        res.set_content(std::string(OpenApiJson()), "application/json; charset=utf-8");
    });
}

// Lists what is registered at the time of the call, so it belongs after the registration of the
// routes.
void LogRoutes() {
    for (const auto& r : http::RegisteredRoutes())
        base::Log().With("method", r.method).With("route", r.route).Debug("Route");
}

}  // namespace ops

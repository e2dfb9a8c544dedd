/*
 * Serves the health, metrics and API description endpoints, guards the server with a bearer token
 * and logs the registered routes. Health and metrics both take their queue counts from the live
 * queue, the latter through a collector added to the process-wide registry. The gate runs before
 * routing, so it covers routes registered elsewhere too. LogRoutes lists only what has been
 * registered by the time it is called.
 */
#include "api/ops_routes.h"

#include "base/log.h"
#include "metrics/hooks.h"
#include "ops/ops.h"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;

// The console page holds no data: it asks for the token itself and sends it with every call.
bool IsOpenPath(const std::string& path) {
    // The match is exact: /openapi.json, or /health with a trailing slash, still needs the token
    // when one is set.
    return path == "/health" || path == "/metrics" || path == "/console";
}

}  // namespace

// Meant to run once per process: a second call would add another collector, and the static probe
// would keep the first pool's connection settings.
void RegisterOpsRoutes(http::Server& server, queue::Queue& q, db::Pool& pool) {
    // A steady clock keeps the uptime right when the system time is adjusted; the start time gauge
    // below needs Unix seconds and so uses the system clock.
    const auto started = Clock::now();
    // Process-wide like the queue and the pool it reports on.
    static ops::DatabaseProbe* probe = new ops::DatabaseProbe(pool.conninfo());

    http::Get(server, "/health", [&q, started](const http::Request&, http::Response& res) {
        // Read once, so the status code and both body fields agree.
        const bool up = probe->Reachable();
        const auto n = q.Count();
        http::Reply(
            res, up ? 200 : 503,
            http::Json{
                {"status", up ? "ok" : "unavailable"},
                {"version", std::string(ops::Version())},
                {"uptime_seconds", std::chrono::duration<double>(Clock::now() - started).count()},
                {"database_reachable", up},
                {"imports_queued", n.queued},
                {"imports_running", n.running},
            });
    });

    auto& reg = metrics::Process();
    reg.Gauge("importer_build_info", "The running build: its version as a label.", {"version"})
        .With({ops::Version()})
        .Set(1);
    reg.Gauge("importer_process_start_time_seconds", "Start of the process, Unix seconds.")
        .Only()
        .Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                 .count());
    // The registry keeps this lambda, so q and pool must outlive every rendering of the metrics.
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
        res.set_content(std::string(ops::OpenApiJson()), "application/json; charset=utf-8");
    });
}

void InstallRequestGate(http::Server& server, std::string token) {
    server.set_pre_routing_handler(
        [token = std::move(token)](const http::Request& req, http::Response& res) {
            // Counted before the token check, so refused requests are included.
            metrics::HttpBegin();
            // An empty token turns the check off for every path. Unhandled passes the request on
            // to its route; Handled ends it here.
            if (token.empty() || IsOpenPath(req.path) ||
                ops::BearerMatches(req.get_header_value("Authorization"), token))
                return http::Server::HandlerResponse::Unhandled;
            // The body of a refused request is never read: the connection cannot be reused.
            res.set_header("WWW-Authenticate", "Bearer");
            res.set_header("Connection", "close");
            http::ReplyError(res, 401, "unauthorized");
            return http::Server::HandlerResponse::Handled;
        });
}

void LogRoutes() {
    for (const auto& r : http::RegisteredRoutes())
        base::Log().With("method", r.method).With("route", r.route).Debug("Route");
}

}  // namespace api

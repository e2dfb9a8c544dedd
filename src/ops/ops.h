#pragma once
// Operating the service: the version, the API description, the bearer token check and the
// database probe behind the health and gate routes (api/ops_routes.h), the processor limit and
// the clean stop on SIGTERM or SIGINT.
//
// Start-up order in main:
//   ops::BlockStopSignals();                 first: every later thread inherits the mask
//   cpus = ops::LimitCpus(MAX_CPU);          before any thread starts
//   ... Configure the server, register the routes ...
//   ops::StopServerOnSignal(running, stop);
//   server.listen_after_bind();              returns once a signal stopped the server
//   ops::FinishImports(queue, pool, grace);  then exit 0

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "db/pg.h"
#include "queue/queue.h"

namespace ops {

// The service's version (the project version of the build).
std::string_view Version();
// The API description (api/openapi.json, compiled in).
std::string_view OpenApiJson();

// Whether an Authorization header carries `Bearer <token>`. The token is compared in constant
// time (digests of both sides), so the answer time tells nothing about the token.
bool BearerMatches(std::string_view authorization, std::string_view token);

// Restricts the process to at most `n` of the processors it may use now (its CPU affinity; n
// below 1 leaves them all) and returns how many it may use afterwards. Affinity is inherited by
// threads started later, so call it before any thread starts.
int LimitCpus(int n);

// Health of the database as GET /health reports it: one dedicated connection (opened with a
// short connect timeout) runs SELECT 1; the answer is reused for up to one second, so frequent
// callers cost one statement a second at most.
class DatabaseProbe {
public:
    explicit DatabaseProbe(std::string conninfo);
    bool Reachable();

private:
    std::string conninfo_;
    std::mutex mtx_;
    std::unique_ptr<db::Connection> conn_;
    std::chrono::steady_clock::time_point checked_{};
    bool reachable_ = false;
};

// Blocks SIGTERM and SIGINT for the calling thread and the threads it starts afterwards.
void BlockStopSignals();
// Starts a thread that waits for SIGTERM or SIGINT, then waits until `running` says the server
// serves and calls `stop` once: the listener closes and requests in flight finish before the
// server's listen returns.
void StopServerOnSignal(std::function<bool()> running, std::function<void()> stop);

// After the server stopped: queued imports end at once with status 3 "service stopped" (4 when
// a caller had cancelled them); running imports get `grace` to finish, then are stopped the
// same way and get kDrain more; each record that is still open then is closed by this function.
// Every staging table of these imports is dropped and staged source files are deleted.
// With the database queue (Queue::InDatabase) nothing queued is this instance's: running imports
// get `grace`, then are put back in the queue (status 0, the staging table dropped, the source
// kept); one still running kDrain later is left to the other instances' sweep. The records
// written here are retried for `retry` (IMPORT_STATUS_RETRY) while the database cannot be reached.
inline constexpr const char* kErrServiceStopped = "service stopped";
inline constexpr std::chrono::seconds kDrain{10};
void FinishImports(queue::Queue& q, db::Pool& pool, std::chrono::seconds grace,
                   service::WriteRetry retry);

}  // namespace ops

#pragma once
// Operating routes: GET /health, GET /metrics and GET /openapi.json, the request gate that runs
// before routing, and the debug listing of every registered route.

#include <string>

#include "api/server.h"
#include "db/pg.h"
#include "queue/queue.h"

namespace api {

// GET /health (200 or 503), GET /metrics (the Prometheus text format), GET /openapi.json. Also
// installs the metric collectors that read the queue and the pool at every scrape.
void RegisterOpsRoutes(http::Server& server, queue::Queue& q, db::Pool& pool);

// Runs before routing on every request: starts the request's timing and, when `token` is not
// empty, answers 401 {"error": "unauthorized"} to every request but GET /health and /metrics
// that lacks "Authorization: Bearer <token>".
void InstallRequestGate(http::Server& server, std::string token);

// Logs the registered routes at debug level ("Route" with method and route fields).
void LogRoutes();

}  // namespace api

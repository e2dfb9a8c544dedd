#pragma once
// HTTP conventions shared by every endpoint: routes whose bodies are read before the handler
// runs (api/body.h) and bound by declared keys with rules (api/binder.h), JSON answers, path
// parameters and the server set-up (request log lines, a fault in a handler answers 500 and the
// process goes on).
//
//   http::Post(server, "/stop_list/import", [](const Request& req, Response& res, const Body& body)
//   {
//       SRouteImport r;
//       if (auto err = http::Binder(body, "SRouteImport")
//                          .Int("UserId", "user_id", r.UserId, {.required = true})
//                          .Finish();
//           !err.ok())
//           return http::ReplyError(res, err);  // 400: a binding failure is an invalid argument
//       ...
//   });

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/binder.h"
#include "api/body.h"
#include "api/http_server.h"
#include "api/status.h"
#include "base/error.h"

namespace api::http {

// True when `id` can only name a file directly inside one directory.
bool IsPlainFileName(std::string_view id);

void Reply(Response& res, int status, const Json& body);
// A route's answer worked out apart from the handler (so tests can call it without a server).
struct Answer {
    int status = 200;
    Json body;
};
void ReplyError(Response& res, int status, std::string_view text);
// {"error": text} with the status of the error's kind (api/status.h).
void ReplyError(Response& res, const base::Error& err);

// Turns "/phone_book/:id/import" into a pattern whose groups are the path parameters.
std::string PathPattern(std::string_view route);
// The path parameter with index i (counted from 0, in route order).
std::string PathParam(const Request& req, size_t i);

using BodyHandler = std::function<void(const Request&, Response&, const Body&)>;
// Registers a POST route whose body is read (any of the three encodings, within the body limits
// Configure gave this ServiceServer) before the handler runs; a body that cannot be read is
// answered with its error. On a plain httplib::Server, or one Configure never saw, bodies have no
// limits and file parts are streamed to the system's temporary folder.
void Post(Server& server, std::string_view route, BodyHandler handler);
void Get(Server& server, std::string_view route, Server::Handler handler);

// Every route registered through Post and Get in this process, in registration order.
struct RouteInfo {
    std::string method;
    std::string route;  // as registered: "/import/:id/cancel"
};
std::vector<RouteInfo> RegisteredRoutes();

// How a server serves requests (HTTP_THREADS, HTTP_READ_TIMEOUT, HTTP_WRITE_TIMEOUT,
// HTTP_KEEP_ALIVE_TIMEOUT in seconds; the body limits from HTTP_MAX_BODY_BYTES,
// HTTP_MAX_FORM_BYTES and IMPORT_UPLOAD_DIR).
struct ServerSettings {
    int threads = 1;
    int read_timeout = 30;
    int write_timeout = 30;
    int keep_alive_timeout = 5;
    BodyLimits body;
};

// Request log lines, fault recovery (500), a pool of at most `settings.threads` serving threads
// (started as needed), the timeouts and, on a ServiceServer, the body limits that routes
// registered afterwards read bodies with; the backlog, the header deadline and the bound on busy
// threads are the ServiceServer's (api/http_server.h). On a ServiceServer a connection holds a
// thread only while a request of it is served; on a plain httplib::Server every open connection
// holds one until it closes, and past `threads` new connections wait in turn. Call it before routes
// are registered.
void Configure(Server& server, const ServerSettings& settings);

}  // namespace api::http

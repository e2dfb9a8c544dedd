#pragma once
// What the routes and the HTTP server take from the service's settings. main reads the settings
// once and hands these values down; nothing under it reads the process-wide settings.
//
//     const api::Settings settings = api::SettingsOf(config);  // the settings read at start
//     api::http::ServiceServer server(settings.connections);
//     api::http::Configure(server, settings.server);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/http_server.h"
#include "api/import_request.h"
#include "api/server.h"
#include "db/pg.h"
#include "nlclient/number_lookup_api.h"
#include "queue/queue.h"
#include "service/config.h"

namespace api {

struct Settings {
    http::ServerSettings server;         // threads, timeouts, body limits
    http::ConnectionLimits connections;  // backlog, header deadline, busy threads
    std::string upload_dir;              // IMPORT_UPLOAD_DIR
    std::string errors_dir;              // IMPORT_ERRORS_DIR
    size_t line_cap = 0;                 // IMPORT_MAX_LINE_BYTES as the text readers cap lines
    int64_t upload_max_age = 0;          // IMPORT_UPLOAD_MAX_AGE, seconds
    int workers = 1;                     // IMPORT_PARALLEL_WORKERS
    int import_nice = 0;                 // IMPORT_NICE
    nlclient::NumberLookupApiOptions number_lookup;  // NL_URL, NL_TOKEN, NL_CA_FILE
    std::string names_dir;                           // N2G_DATABASE
    std::string database_schema;                     // DATABASE_SCHEMA
    double max_replies = 0;                          // MAX_REPLIES_COUNT
    int event_streams = 0;                           // IMPORT_EVENT_STREAMS
    std::chrono::seconds detect_country_max_age{0};  // DETECT_COUNTRY_MAX_AGE
    std::string api_token;             // API_TOKEN; empty: no bearer token is asked for
    service::WriteRetry status_retry;  // IMPORT_STATUS_RETRY: the record writes of imports
};

// The values of `c`, with the floors the server applies (at least one thread, one second).
Settings SettingsOf(const service::Config& c);

// What the import routes take: the queue and the pool with the settings of the kinds.
ImportDeps ImportDepsOf(queue::Queue& queue, db::Pool& pool, const Settings& settings);

}  // namespace api

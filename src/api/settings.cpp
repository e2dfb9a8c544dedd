#include "api/settings.h"

#include <algorithm>

#include "sources/csv_reader.h"

namespace api {

Settings SettingsOf(const service::Config& c) {
    Settings s;
    s.server = {.threads = std::max(1, c.HTTP_THREADS),
                .readTimeout = std::max(1, c.HTTP_READ_TIMEOUT),
                .writeTimeout = std::max(1, c.HTTP_WRITE_TIMEOUT),
                .keepAliveTimeout = std::max(1, c.HTTP_KEEP_ALIVE_TIMEOUT),
                .body = {.maxBody = c.HTTP_MAX_BODY_BYTES,
                         .maxMemory = c.HTTP_MAX_FORM_BYTES,
                         .fileDir = c.IMPORT_UPLOAD_DIR}};
    s.connections = {.backlog = std::max(1, c.HTTP_LISTEN_BACKLOG),
                     .headerDeadline = std::chrono::seconds(std::max(1, c.HTTP_HEADER_TIMEOUT)),
                     .busyThreads = static_cast<size_t>(std::max(1, c.HTTP_BUSY_THREADS))};
    s.uploadDir = c.IMPORT_UPLOAD_DIR;
    s.errorsDir = c.IMPORT_ERRORS_DIR;
    s.lineCap = sources::LineCap(c.IMPORT_MAX_LINE_BYTES);
    s.uploadMaxAge = c.IMPORT_UPLOAD_MAX_AGE;
    s.workers = c.IMPORT_PARALLEL_WORKERS;
    s.import_nice = std::clamp(c.IMPORT_NICE, 0, 19);
    s.numberLookup = {.url = c.NL_URL, .token = c.NL_TOKEN, .ca_file = c.NL_CA_FILE};
    s.namesDir = c.N2G_DATABASE;
    s.databaseSchema = c.DATABASE_SCHEMA;
    s.maxReplies = c.MAX_REPLIES_COUNT;
    s.eventStreams = c.IMPORT_EVENT_STREAMS;
    s.detectCountryMaxAge = std::chrono::seconds(std::max(0, c.DETECT_COUNTRY_MAX_AGE));
    s.apiToken = c.API_TOKEN;
    s.status_retry = {std::chrono::seconds(std::max(0, c.IMPORT_STATUS_RETRY))};
    return s;
}

ImportDeps ImportDepsOf(queue::Queue& queue, db::Pool& pool, const Settings& settings) {
    return ImportDeps{
        .queue = queue,
        .pool = pool,
        .sources = {.uploadDir = settings.uploadDir, .lineCap = settings.lineCap, .pool = &pool},
        .workers = settings.workers,
        .import_nice = settings.import_nice,
        .errorsDir = settings.errorsDir,
        .numberLookup = settings.numberLookup,
        .namesDir = settings.namesDir,
        .databaseSchema = settings.databaseSchema,
        .status_retry = settings.status_retry,
    };
}

}  // namespace api

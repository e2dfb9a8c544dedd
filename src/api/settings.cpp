#include "api/settings.h"

#include <algorithm>
#include <thread>

#include "sources/csv_reader.h"

namespace api {
namespace {

// HTTP_BUSY_THREADS: the setting when above 0, else twice the processors (at least 2).
size_t BusyThreads(int setting) {
    if (setting > 0) return static_cast<size_t>(setting);
    return std::max<size_t>(2, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
}

}  // namespace

Settings SettingsOf(const service::Config& c) {
    Settings s;
    s.server = {.threads = std::max(1, c.HTTP_THREADS),
                .read_timeout = std::max(1, c.HTTP_READ_TIMEOUT),
                .write_timeout = std::max(1, c.HTTP_WRITE_TIMEOUT),
                .keep_alive_timeout = std::max(1, c.HTTP_KEEP_ALIVE_TIMEOUT),
                .body = {.max_body = c.HTTP_MAX_BODY_BYTES,
                         .max_memory = c.HTTP_MAX_FORM_BYTES,
                         .file_dir = c.IMPORT_UPLOAD_DIR}};
    s.connections = {.backlog = std::max(1, c.HTTP_LISTEN_BACKLOG),
                     .header_deadline = std::chrono::seconds(std::max(1, c.HTTP_HEADER_TIMEOUT)),
                     .busy_threads = BusyThreads(c.HTTP_BUSY_THREADS)};
    s.upload_dir = c.IMPORT_UPLOAD_DIR;
    s.errors_dir = c.IMPORT_ERRORS_DIR;
    s.line_cap = sources::LineCap(c.IMPORT_MAX_LINE_BYTES);
    s.upload_max_age = c.IMPORT_UPLOAD_MAX_AGE;
    s.workers = c.IMPORT_PARALLEL_WORKERS;
    s.import_nice = std::clamp(c.IMPORT_NICE, 0, 19);
    s.number_lookup = {.url = c.NL_URL, .token = c.NL_TOKEN, .ca_file = c.NL_CA_FILE};
    s.names_dir = c.N2G_DATABASE;
    s.database_schema = c.DATABASE_SCHEMA;
    s.max_replies = c.MAX_REPLIES_COUNT;
    s.event_streams = c.IMPORT_EVENT_STREAMS;
    s.detect_country_max_age = std::chrono::seconds(std::max(0, c.DETECT_COUNTRY_MAX_AGE));
    s.api_token = c.API_TOKEN;
    s.status_retry = {std::chrono::seconds(std::max(0, c.IMPORT_STATUS_RETRY))};
    return s;
}

ImportDeps ImportDepsOf(queue::Queue& queue, db::Pool& pool, const Settings& settings) {
    return ImportDeps{
        .queue = queue,
        .pool = pool,
        .sources = {.upload_dir = settings.upload_dir,
                    .line_cap = settings.line_cap,
                    .pool = &pool},
        .workers = settings.workers,
        .import_nice = settings.import_nice,
        .errors_dir = settings.errors_dir,
        .number_lookup = settings.number_lookup,
        .names_dir = settings.names_dir,
        .database_schema = settings.database_schema,
        .status_retry = settings.status_retry,
    };
}

}  // namespace api

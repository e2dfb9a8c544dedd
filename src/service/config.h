#pragma once
// Process-wide settings, read once at start from tessal-service.yaml (keys matched without
// regard to case, every key with a built-in default) and read-only afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace service {

struct Config {
    std::string HTTP_PORT = "8080";
    int MAX_CPU = 1;
    int IMPORT_JOBS = 3;
    int IMPORT_PARALLEL_WORKERS = 1;
    // Nice value (0 to 19) of the threads that run imports, so that requests come first for the
    // processors; 0 leaves them at the service's own priority.
    int IMPORT_NICE = 0;
    std::string IMPORT_ERRORS_DIR = "/tmp";
    std::string IMPORT_UPLOAD_DIR = "/tmp";
    std::string DATABASE_NAME = "sms_master";
    std::string DATABASE_SCHEMA = "public,tessal,sms_master";
    std::string CLICKHOUSE_NAME = "tessal_event";
    std::string N2G_DATABASE = "/tmp";
    std::string NL_URL = "http://127.0.0.1:8090";
    std::string NL_TOKEN;
    double MAX_REPLIES_COUNT = 10;
    std::string NPANXX_LATA_CSV = "/opt/quarn/tessal-data/npanxx_lata_lat_lon.csv";
    // Seconds a failing import status or counter write is retried on fresh connections.
    int IMPORT_STATUS_RETRY = 60;
    // Seconds between two sweeps of unfinished imports that no live instance owns (0: only the
    // start-up sweep).
    int IMPORT_SWEEP_INTERVAL = 60;
    // Where queued imports wait: "memory" (this instance's own queue) or "database" (the
    // import_queue table, shared by every instance on the database).
    std::string IMPORT_QUEUE = "memory";
    // With the database queue: how often an import cut by a crash is started again (0 to 100).
    int IMPORT_RETRIES = 1;

    // Operation: seconds running imports get to finish after SIGTERM/SIGINT; bearer token every
    // route but /health and /metrics asks for (empty: none); an extra CA file (PEM) trusted by
    // the number-lookup client besides the system's; log line format, "text" or "json".
    int SHUTDOWN_GRACE = 30;
    std::string API_TOKEN;
    std::string NL_CA_FILE;
    std::string LOG_FORMAT = "text";

    // Limits on callers (README "Limits"). Times in seconds, sizes in bytes.
    int HTTP_THREADS = 4096;     // most serving threads (started as needed); a connection holds one
    int HTTP_READ_TIMEOUT = 30;  // longest wait for the next bytes of headers or body
    int HTTP_WRITE_TIMEOUT = 30;      // longest wait while sending an answer
    int HTTP_KEEP_ALIVE_TIMEOUT = 5;  // a connection without a (next) request is closed after
    int HTTP_HEADER_TIMEOUT = 10;     // a request's line and headers, from their first byte
    int HTTP_BUSY_THREADS =
        0;  // serving threads running at once while not waiting; 0: 2 x processors
    int HTTP_LISTEN_BACKLOG = 4096;  // connections waiting to be accepted (the kernel may cap it)
    int DETECT_COUNTRY_MAX_AGE = 5;  // /detect_country rebuilds its shared detector after this
    int64_t HTTP_MAX_BODY_BYTES = int64_t{2} << 30;  // whole request body, uploads included
    int64_t HTTP_MAX_FORM_BYTES = int64_t{64}
                                  << 20;  // body data held in memory (JSON, form fields)
    int64_t IMPORT_MAX_LINE_BYTES = int64_t{1} << 20;  // longer text lines become "line too long"
    int64_t IMPORT_UPLOAD_MAX_AGE = 24 * 3600;  // uploads never imported are removed after this
    int IMPORT_EVENT_STREAMS = 16;              // open GET /import/:id/events streams; past it 503
};

// 2/3 of `processors`, rounded up (the default of MAX_CPU).
int DefaultMaxCpu(unsigned processors);

// The built-in defaults (TMPDIR feeds the directory keys; "/tmp" when unset or empty).
Config DefaultConfig();

// Finds `base_name`.yaml/.yml in `dirs` (first found wins) and applies its keys over the
// defaults. Errors carry the reader's text.
base::Result<Config> LoadConfig(const std::vector<std::string>& dirs,
                                const std::string& base_name = "tessal-service");

// The process-wide settings. Before SetConfig is called they are DefaultConfig().
const Config& Cfg();
// Installs the process-wide settings (at start-up; tests may call it before using a subsystem).
void SetConfig(const Config& c);

}  // namespace service

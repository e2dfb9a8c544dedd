#pragma once
// Process-wide settings, read once at start from tessal-service.yaml (keys matched without
// regard to case, every key with a built-in default) and read-only afterwards.

#include <string>
#include <vector>

#include "base/error.h"

namespace service {

struct Config {
    std::string HTTP_PORT = "8080";
    int MAX_CPU = 1;
    int IMPORT_JOBS = 3;
    int IMPORT_PARALLEL_WORKERS = 1;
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

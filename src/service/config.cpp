/*
 * Builds the settings by laying the scalar keys of one YAML file over built-in defaults, and
 * publishes them as immutable snapshots. LoadConfig only returns a value; readers see it once it
 * is passed to SetConfig. The current snapshot sits in one slot guarded by one mutex, which Cfg
 * reads and SetConfig replaces. References given out by Cfg outlive a replacement because old
 * snapshots are retained.
 */
#include "service/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace service {
namespace {

std::string TmpDir() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char above 127 can become.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::mutex& Mtx() {
    static std::mutex m;
    return m;
}

// Never destroyed: background tasks may read settings while the process exits.
std::shared_ptr<const Config>& Current() {
    // The function returns the slot itself, not a copy, so callers hold Mtx() while they read or
    // replace it.
    static auto* c =
        new std::shared_ptr<const Config>(std::make_shared<const Config>(DefaultConfig()));
    return *c;
}

}  // namespace

// With 8 processors this is ceil(5.33) = 6; with 1, or with 0 which counts as 1, it is ceil(0.67)
// = 1.
int DefaultMaxCpu(unsigned processors) {
    return static_cast<int>(std::ceil(static_cast<double>(std::max(1u, processors)) * 2.0 / 3.0));
}

Config DefaultConfig() {
    Config c;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    c.MAX_CPU = DefaultMaxCpu(n);
    c.IMPORT_PARALLEL_WORKERS = static_cast<int>(n);
    std::string tmp = TmpDir();
    // Separate folders: an upload id can never name an error file.
    c.IMPORT_ERRORS_DIR = tmp + "/importer-errors";
    c.IMPORT_UPLOAD_DIR = tmp + "/importer-uploads";
    c.N2G_DATABASE = tmp;
    c.NL_TOKEN = "change-me";
    return c;
}

base::Result<Config> LoadConfig(const std::vector<std::string>& dirs,
                                const std::string& base_name) {
    namespace fs = std::filesystem;
    std::string found;
    for (const auto& d : dirs) {
        // Directories are the outer loop, so a .yml in an earlier directory wins over a .yaml in a
        // later one; within one directory .yaml wins.
        for (const char* ext : {".yaml", ".yml"}) {
            fs::path p = fs::path(d) / (base_name + ext);
            std::error_code ec;
            // The error_code form reports an unreadable path as false instead of throwing, which
            // matters because this search runs outside the try block.
            if (fs::is_regular_file(p, ec)) {
                found = p.string();
                break;
            }
        }
        if (!found.empty()) break;
    }
    if (found.empty()) {
        std::string where;
        for (const auto& d : dirs) where += (where.empty() ? "" : " ") + std::string("[") + d + "]";
        return base::Error("Config File \"" + base_name + "\" Not Found in " + where);
    }
    Config c = DefaultConfig();
    try {
        YAML::Node root = YAML::LoadFile(found);
        // An empty file parses as null and is accepted: the loop then has nothing to visit and the
        // defaults stand.
        if (!root.IsMap() && !root.IsNull())
            return base::Error("config file is not a map: " + found);
        for (const auto& entry : root) {
            // Copies: the iterator hands out temporary key/value proxies.
            const YAML::Node k = entry.first;
            const YAML::Node v = entry.second;
            std::string key = Upper(k.as<std::string>());
            // A key with no value, a list or a nested map is skipped and keeps its default.
            if (!v.IsScalar()) continue;
            std::string s = v.as<std::string>();
            // Numbers go through strtod and are cut toward zero: 2.9 gives 2, 1e3 gives 1000, and
            // text that starts with no number gives 0.
            auto as_int = [&] { return static_cast<int>(std::strtod(s.c_str(), nullptr)); };
            auto as_i64 = [&] { return static_cast<int64_t>(std::strtod(s.c_str(), nullptr)); };
            // A key that matches no branch is ignored without an error. Three numbers are bounded
            // as they are stored, so IMPORT_RETRIES of -5 becomes 0 and 500 becomes 100.
            if (key == "HTTP_PORT")
                c.HTTP_PORT = s;
            else if (key == "MAX_CPU")
                c.MAX_CPU = as_int();
            else if (key == "IMPORT_JOBS")
                c.IMPORT_JOBS = as_int();
            else if (key == "IMPORT_PARALLEL_WORKERS")
                c.IMPORT_PARALLEL_WORKERS = as_int();
            else if (key == "IMPORT_NICE")
                c.IMPORT_NICE = as_int();
            else if (key == "IMPORT_ERRORS_DIR")
                c.IMPORT_ERRORS_DIR = s;
            else if (key == "IMPORT_UPLOAD_DIR")
                c.IMPORT_UPLOAD_DIR = s;
            else if (key == "DATABASE_NAME")
                c.DATABASE_NAME = s;
            else if (key == "DATABASE_SCHEMA")
                c.DATABASE_SCHEMA = s;
            else if (key == "CLICKHOUSE_NAME")
                c.CLICKHOUSE_NAME = s;
            else if (key == "N2G_DATABASE")
                c.N2G_DATABASE = s;
            else if (key == "NL_URL")
                c.NL_URL = s;
            else if (key == "NL_TOKEN")
                c.NL_TOKEN = s;
            else if (key == "MAX_REPLIES_COUNT")
                c.MAX_REPLIES_COUNT = std::strtod(s.c_str(), nullptr);
            else if (key == "NPANXX_LATA_CSV")
                c.NPANXX_LATA_CSV = s;
            else if (key == "IMPORT_STATUS_RETRY")
                c.IMPORT_STATUS_RETRY = std::max(0, as_int());
            else if (key == "IMPORT_SWEEP_INTERVAL")
                c.IMPORT_SWEEP_INTERVAL = std::clamp(as_int(), 0, 86400);
            else if (key == "IMPORT_QUEUE") {
                // The value is compared with regard to case, unlike keys, and a wrong one fails
                // the whole load instead of leaving the default.
                if (s != "memory" && s != "database")
                    return base::Error("IMPORT_QUEUE must be memory or database, not \"" + s +
                                       "\"");
                c.IMPORT_QUEUE = s;
            } else if (key == "IMPORT_RETRIES")
                c.IMPORT_RETRIES = std::clamp(as_int(), 0, 100);
            else if (key == "SHUTDOWN_GRACE")
                c.SHUTDOWN_GRACE = as_int();
            else if (key == "API_TOKEN")
                c.API_TOKEN = s;
            else if (key == "NL_CA_FILE")
                c.NL_CA_FILE = s;
            else if (key == "LOG_FORMAT")
                c.LOG_FORMAT = s;
            else if (key == "HTTP_THREADS")
                c.HTTP_THREADS = as_int();
            else if (key == "HTTP_READ_TIMEOUT")
                c.HTTP_READ_TIMEOUT = as_int();
            else if (key == "HTTP_WRITE_TIMEOUT")
                c.HTTP_WRITE_TIMEOUT = as_int();
            else if (key == "HTTP_KEEP_ALIVE_TIMEOUT")
                c.HTTP_KEEP_ALIVE_TIMEOUT = as_int();
            else if (key == "HTTP_HEADER_TIMEOUT")
                c.HTTP_HEADER_TIMEOUT = as_int();
            else if (key == "HTTP_BUSY_THREADS")
                c.HTTP_BUSY_THREADS = as_int();
            else if (key == "HTTP_LISTEN_BACKLOG")
                c.HTTP_LISTEN_BACKLOG = as_int();
            else if (key == "DETECT_COUNTRY_MAX_AGE")
                c.DETECT_COUNTRY_MAX_AGE = as_int();
            else if (key == "HTTP_MAX_BODY_BYTES")
                c.HTTP_MAX_BODY_BYTES = as_i64();
            else if (key == "HTTP_MAX_FORM_BYTES")
                c.HTTP_MAX_FORM_BYTES = as_i64();
            else if (key == "IMPORT_MAX_LINE_BYTES")
                c.IMPORT_MAX_LINE_BYTES = as_i64();
            else if (key == "IMPORT_UPLOAD_MAX_AGE")
                c.IMPORT_UPLOAD_MAX_AGE = as_i64();
            else if (key == "IMPORT_EVENT_STREAMS")
                c.IMPORT_EVENT_STREAMS = as_int();
        }
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
    return c;
}

// Two calls may return different snapshots if SetConfig runs between them, so code that needs
// matching values keeps a single reference.
const Config& Cfg() {
    std::lock_guard lk(Mtx());
    return *Current();
}

void SetConfig(const Config& c) {
    std::lock_guard lk(Mtx());
    // Earlier snapshots stay alive: readers may hold references to them.
    static auto* keep = new std::vector<std::shared_ptr<const Config>>();
    // The outgoing snapshot is stored before the slot is overwritten, under the same lock. Each
    // call keeps one more for the life of the process.
    keep->push_back(Current());
    Current() = std::make_shared<const Config>(c);
}

}  // namespace service

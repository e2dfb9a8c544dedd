/*
 * Creates the process-wide PostgreSQL and ClickHouse handles on first request and returns the same
 * ones afterwards. Each getter takes its own mutex, finds its section in the ds file under the
 * name given by the settings, fills gaps with defaults and builds the handle. A failed attempt
 * stores nothing, so the next call starts over. The settings must be installed before the first
 * call, since a handle that exists is not rebuilt when they change.
 */
#include "service/database.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "service/config.h"
#include "service/import_record.h"

namespace service {
namespace {

// The handles live for the whole process and are never destroyed: import workers and
// background tasks may still use them while the process exits.
std::mutex g_db_mtx;
// Read and written only under g_db_mtx; null until GetDB or InstallDB sets it.
PG* g_db = nullptr;
std::mutex g_ch_mtx;
ClickhouseHandle* g_ch = nullptr;

// Quotes a libpq keyword value so that spaces and quotes cannot add other keywords.
std::string ConnValue(const std::string& v) {
    // A quote or backslash gets a backslash in front: it's becomes 'it\'s'. An empty value becomes
    // '', which still is a complete value.
    std::string s = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') s += '\\';
        s += c;
    }
    return s + "'";
}

}  // namespace

std::vector<std::string> DsConfigDirs() { return {"/etc/quarn/", "."}; }

// The file is read again on each call. The first one found decides: if it cannot be parsed, that
// error is returned and later folders are not tried.
base::Result<YAML::Node> getDsConfig(const std::vector<std::string>& dirs) {
    namespace fs = std::filesystem;
    for (const auto& d : dirs) {
        for (const char* ext : {".yaml", ".yml"}) {
            fs::path p = fs::path(d) / (std::string("ds") + ext);
            std::error_code ec;
            if (!fs::is_regular_file(p, ec)) continue;
            try {
                return YAML::LoadFile(p.string());
            } catch (const std::exception& e) {
                return base::Error(e.what());
            }
        }
    }
    std::string where;
    for (const auto& d : dirs) where += (where.empty() ? "" : " ") + std::string("[") + d + "]";
    return base::Error("Config File \"ds\" Not Found in " + where);
}

// `s` arrives holding the caller's defaults and is returned with the keys of the section laid over
// them. The section name must match exactly, including case.
base::Result<DsSection> GetDsSection(const YAML::Node& ds, const std::string& name, DsSection s) {
    YAML::Node sec;
    if (ds.IsMap()) {
        for (const auto& entry : ds) {
            const YAML::Node k = entry.first;
            if (k.as<std::string>() == name) sec = entry.second;
        }
    }
    // A section that is missing and one that is not a map give the same error.
    if (!sec || !sec.IsMap())
        return base::Error(fmt::format("cannot find ds config for '{}'", name));
    try {
        // An empty host keeps the default, while an empty user, password or database replaces it.
        // A port that is not a number throws and ends as the error below.
        if (sec["host"] && !sec["host"].as<std::string>().empty())
            s.host = sec["host"].as<std::string>();
        if (sec["port"]) s.port = sec["port"].as<int>();
        if (sec["user"]) s.user = sec["user"].as<std::string>();
        if (sec["password"]) s.password = sec["password"].as<std::string>();
        if (sec["database"]) s.database = sec["database"].as<std::string>();
    } catch (const std::exception& e) {
        return base::Error(fmt::format("cannot read ds config for '{}': {}", name, e.what()));
    }
    return s;
}

std::string PostgresConninfo(const DsSection& s, const std::string& search_path) {
    // Only user, password and database are left out when empty; libpq then applies its own
    // defaults for them.
    std::string ci = fmt::format("host={} port={} sslmode=disable", ConnValue(s.host), s.port);
    if (!s.user.empty()) ci += " user=" + ConnValue(s.user);
    if (!s.password.empty()) ci += " password=" + ConnValue(s.password);
    if (!s.database.empty()) ci += " dbname=" + ConnValue(s.database);
    // search_path goes through the server options; its commas need no escaping there.
    std::string opt = "-c search_path=";
    for (char c : search_path) {
        if (c == ' ' || c == '\\') opt += '\\';
        opt += c;
    }
    ci += " options=" + ConnValue(opt);
    return ci;
}

// Used in logs and error texts, so the password is left out.
std::string PostgresDisplay(const DsSection& s, const std::string& search_path) {
    return fmt::format("user={} host={} port={} database={} search_path={} sslmode=disable", s.user,
                       s.host, s.port, s.database, search_path);
}

// Every pooled connection names itself, so that an operator (or a test) can tell the service's
// sessions apart in pg_stat_activity.
PG::PG(const std::string& conninfo, std::string display)
    : display_(std::move(display)), pool_(db::WithApplicationName(conninfo, kAppPool), 64) {}

base::Result<PG*> GetDB() {
    // Held for the whole call, so threads that arrive together wait for one handle instead of
    // building several.
    std::lock_guard lk(g_db_mtx);
    if (g_db) return g_db;
    auto ds = getDsConfig();
    if (!ds.ok()) return ds.error();
    DsSection defaults;
    defaults.port = 5432;
    auto sec = GetDsSection(*ds, Cfg().DATABASE_NAME, defaults);
    if (!sec.ok()) return sec.error();
    std::string display = PostgresDisplay(*sec, Cfg().DATABASE_SCHEMA);
    // Checked after the section is read, so it covers the default as well as a configured port,
    // and before a pool is built.
    if (sec->port <= 0 || sec->port > 65535)
        return base::Error(fmt::format("cannot connect to database: {}", display));
    g_db = new PG(PostgresConninfo(*sec, Cfg().DATABASE_SCHEMA), display);
    base::Log().Debug(fmt::format("Connected: {}", display));
    return g_db;
}

void InstallDB(std::unique_ptr<PG> pg) {
    // Once a handle is installed, GetDB returns it without reading the ds file. Installing null
    // makes the next GetDB build one from the file.
    std::lock_guard lk(g_db_mtx);
    g_db = pg.release();  // an earlier object may still be in use: it is kept
}

base::Result<ClickhouseHandle*> GetClickhouse() {
    std::lock_guard lk(g_ch_mtx);
    if (g_ch) return g_ch;
    auto ds = getDsConfig();
    if (!ds.ok()) return ds.error();
    DsSection defaults;
    defaults.port = 9000;
    defaults.user = "default";
    auto sec = GetDsSection(*ds, Cfg().CLICKHOUSE_NAME, defaults);
    if (!sec.ok()) return sec.error();
    auto h = std::make_unique<ClickhouseHandle>();
    // This text contains the password and is meant for connecting; `display` repeats it without
    // the password for the log and errors.
    h->url = fmt::format("tcp://{}:{}?username={}&password={}&database={}", sec->host, sec->port,
                         sec->user, sec->password, sec->database);
    h->display = fmt::format("tcp://{}:{}?username={}&database={}", sec->host, sec->port, sec->user,
                             sec->database);
    if (sec->port <= 0 || sec->port > 65535) {
        base::Log().Error("invalid clickhouse port");
        return base::Error(fmt::format("cannot connect to clickhouse database: {}", h->display));
    }
    base::Log().Debug(fmt::format("Connected: {}", h->display));
    // Ownership passes to the global only after the port check; on the error return above, the
    // unique_ptr frees the handle.
    g_ch = h.release();
    return g_ch;
}

}  // namespace service

#pragma once
// The process-wide database handles: `GetDB` (PostgreSQL pool, lazily connected) and
// `GetClickhouse` (the event database handle, opened at start-up and otherwise unused).
// Both read their section from the data-source file ds.yaml.

#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/pg.h"

namespace service {

struct DsSection {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string user;
    std::string password;
    std::string database;
};

// Directories searched for ds.yaml, in order.
std::vector<std::string> DsConfigDirs();
// Reads the data-source file afresh ("Config File ... Not Found" when missing).
base::Result<YAML::Node> getDsConfig(const std::vector<std::string>& dirs = DsConfigDirs());
// The named section with the given defaults; "cannot find ds config for '%s'" when absent.
base::Result<DsSection> GetDsSection(const YAML::Node& ds, const std::string& name,
                                     DsSection defaults);

// The PostgreSQL access object: the shared connection pool.
class PG {
public:
    PG(const std::string& conninfo, std::string display);
    db::Pool& pool() { return pool_; }
    // The connection string as logged ("user=... host=..."), password left out.
    const std::string& display() const { return display_; }

private:
    std::string display_;
    db::Pool pool_;
};

// The libpq connection string for a section and schema search path (values quoted).
std::string PostgresConninfo(const DsSection& s, const std::string& search_path);
// The connection string as the logs show it, password left out.
std::string PostgresDisplay(const DsSection& s, const std::string& search_path);

// Returns the process-wide PG object, creating it on the first call.
base::Result<PG*> GetDB();
// Installs a ready PG object (tests that run jobs in-process).
void InstallDB(std::unique_ptr<PG> pg);

struct ClickhouseHandle {
    std::string url;      // "tcp://host:port?username=..&password=..&database=.."
    std::string display;  // the same, password left out
};
base::Result<ClickhouseHandle*> GetClickhouse();

}  // namespace service

#pragma once
// A PostgreSQL server of a test's own, in a temporary folder on a free port, loaded with the
// schema and seed data: for tests that restart or kill the server (never the shared one).

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "support/service_process.h"

namespace testsupport {

class PrivateServer {
public:
    // Starts the server and creates database `dbname`; ok() tells whether both worked.
    explicit PrivateServer(std::string dbname) : port_(FreePort()), dbname_(std::move(dbname)) {
        env_ = fmt::format("IMPORTER_PG_PORT={} IMPORTER_PG_DIR={}/pg ", port_, dir_.path());
        ok_ = Run("createdb " + dbname_);
    }
    ~PrivateServer() { Run("stop"); }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool ok() const { return ok_; }
    std::string conninfo() const {
        return fmt::format("host=127.0.0.1 port={} user=postgres dbname={} sslmode=disable", port_,
                           dbname_);
    }
    // A fast restart: sessions are terminated, the data stays.
    bool Restart() {
        const std::string ctl = fmt::format(
            "/usr/lib/postgresql/15/bin/pg_ctl -D {}/pg/data -m fast -w -t 60 restart -l "
            "{}/pg/server.log >/dev/null",
            dir_.path(), dir_.path());
        const std::string cmd = getuid() == 0 ? "runuser -u postgres -- " + ctl : ctl;
        return std::system(cmd.c_str()) == 0;
    }

private:
    bool Run(const std::string& args) {
        const std::string cmd = env_ + std::string(IMPORTER_SOURCE_DIR) + "/scripts/pg.sh " + args;
        return std::system(cmd.c_str()) == 0;
    }
    TempDir dir_;
    int port_;
    std::string dbname_;
    std::string env_;
    bool ok_ = false;
};

}  // namespace testsupport

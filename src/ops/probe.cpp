// The service's version and the database probe of GET /health.
#include <fmt/format.h>

#include "ops/ops.h"

namespace ops {
namespace {

using Clock = std::chrono::steady_clock;

// Connect and statement limits of the health connection, in seconds (libpq's connect timeout
// counts whole seconds, 2 at least).
constexpr int kProbeConnectSeconds = 2;
constexpr int kProbeStatementMillis = 2000;
constexpr auto kProbeReuse = std::chrono::seconds(1);

}  // namespace

std::string_view Version() { return IMPORTER_VERSION; }

DatabaseProbe::DatabaseProbe(std::string conninfo)
    : conninfo_(fmt::format("{} connect_timeout={} options='-c statement_timeout={}'", conninfo,
                            kProbeConnectSeconds, kProbeStatementMillis)) {}

bool DatabaseProbe::Reachable() {
    std::lock_guard lk(mtx_);
    const auto now = Clock::now();
    if (checked_ != Clock::time_point{} && now - checked_ < kProbeReuse) return reachable_;
    if (!conn_ || !conn_->Healthy()) {
        conn_.reset();
        if (auto c = db::Connection::Open(conninfo_); c.ok()) conn_ = std::move(c).value();
    }
    reachable_ = conn_ && conn_->Exec("SELECT 1").ok();
    if (!reachable_) conn_.reset();
    checked_ = Clock::now();
    return reachable_;
}

}  // namespace ops

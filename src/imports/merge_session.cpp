#include "imports/merge_session.h"

#include <fmt/format.h>

namespace imports {

base::Result<std::unique_ptr<MergeSession>> MergeSession::Open(db::Pool& db,
                                                               const std::string& staging) {
    auto lease = db.Acquire();
    if (!lease.ok()) return lease.error();
    std::unique_ptr<MergeSession> s(new MergeSession(std::move(*lease)));
    if (auto r = s->conn().Exec(fmt::format("SET work_mem = '{}'", kMergeWorkMem)); !r.ok())
        return r.error();
    if (auto r = s->conn().Exec(fmt::format("ANALYZE {}", staging)); !r.ok()) return r.error();
    return s;
}

MergeSession::~MergeSession() {
    if (lease_.get() == nullptr) return;
    // A connection whose setting cannot be put back is not given to anybody else.
    if (!lease_->Exec("RESET work_mem").ok()) lease_.Discard();
}

}  // namespace imports

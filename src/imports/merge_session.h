#pragma once
// The connection a list import merges its staging table on. Before the merge statements it
// gives the session more work memory (sorts and hashes of millions of staging rows stay in
// memory) and refreshes the staging table's statistics, which the planner otherwise guesses
// (the table was filled by COPY after its creation). The session setting is reset when the
// merge ends, before the connection goes back to the pool.
//
//   auto merge = MergeSession::Open(db, "tmp_stop_list_42");
//   if (!merge.ok()) return merge.error();
//   (*merge)->conn().Exec(...);

#include <memory>
#include <string>

#include "base/error.h"
#include "db/pg.h"

namespace imports {

// Work memory of a merge session.
inline constexpr const char* kMergeWorkMem = "256MB";

class MergeSession {
public:
    // Takes a connection from `db`, sets its work memory and analyses `staging`.
    static base::Result<std::unique_ptr<MergeSession>> Open(db::Pool& db,
                                                            const std::string& staging);
    ~MergeSession();
    MergeSession(const MergeSession&) = delete;
    MergeSession& operator=(const MergeSession&) = delete;

    db::Connection& conn() { return *lease_; }

private:
    explicit MergeSession(db::Lease lease) : lease_(std::move(lease)) {}
    db::Lease lease_;
};

}  // namespace imports

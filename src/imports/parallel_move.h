#pragma once
// A move of a whole staging table into a target (one INSERT ... SELECT ... FROM staging) split
// over disjoint block ranges of the staging table and run on several connections at once, each
// in a transaction of its own, so that the server inserts on several backends at once. The same
// rows land as with the single statement; only their order in the target's heap differs.
//
// The ranges outnumber the connections, so that the parts end together even when one inserts
// into the middle of the target's index and another appends at its right edge: part i first
// moves range i, then each part takes the next range not yet taken until none is left.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "db/pg.h"

namespace imports {

struct SplitMove {
    // The statement up to and including its FROM keyword ("insert into t (a) select a from").
    std::string insert_select;
    // The staging table read by the statement (as resolved by the connection's search path).
    std::string staging;
    db::Params params;
    // Concurrent parts; a staging table smaller than min_split_blocks is moved in one statement.
    int parts = 2;
    int64_t min_split_blocks = 1024;
    // Block ranges per part (at least one); each range is one statement of its part.
    int ranges_per_part = 8;
    // application_name of the parts' connections.
    std::string application_name;
    // Removes what committed parts inserted, run when a later part fails to commit.
    std::function<base::Error()> undo;
};

// Runs the move; either every part commits or none of their rows stay (a failed commit after
// earlier parts committed runs `undo`). Returns the number of rows inserted.
base::Result<int64_t> RunSplitMove(db::Pool& db, const SplitMove& move, const base::Logger& log);

}  // namespace imports

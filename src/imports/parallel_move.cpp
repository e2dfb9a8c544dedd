#include "imports/parallel_move.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace imports {

namespace {

// One part: its transaction (rolled back unless committed) and the outcome of its statement.
struct Part {
    std::string sql;
    std::unique_ptr<db::Transaction> tx;
    base::Error error;
    int64_t rows = 0;
};

void RunPart(const db::Pool& db, const SplitMove& move, Part& part) {
    auto tx = db::Transaction::Begin(db, move.application_name);
    if (!tx.ok()) {
        part.error = tx.error();
        return;
    }
    part.tx = std::move(tx).value();
    auto r = part.tx->pool().Exec(part.sql, move.params);
    if (!r.ok()) {
        part.error = r.error();
        return;
    }
    part.rows = r->Affected();
}

// The staging table's size in blocks.
base::Result<int64_t> StagingBlocks(db::Pool& db, const std::string& staging) {
    auto r =
        db.QueryRow("select pg_relation_size($1::regclass) / current_setting('block_size')::bigint",
                    {db::P(staging)});
    if (!r.ok()) return r.error();
    return r->Int(0, 0);
}

}  // namespace

base::Result<int64_t> RunSplitMove(db::Pool& db, const SplitMove& move, const base::Logger& log) {
    const std::string whole = fmt::format("{} {}", move.insert_select, move.staging);
    int64_t blocks = 0;
    if (move.parts > 1) {
        auto b = StagingBlocks(db, move.staging);
        if (!b.ok()) return b.error();
        blocks = *b;
    }
    const int64_t parts = std::min<int64_t>(move.parts, blocks);
    if (parts < 2 || blocks < move.min_split_blocks) {
        auto r = db.Exec(whole, move.params);
        if (!r.ok()) return r.error();
        return r->Affected();
    }

    // Part i reads the blocks [i * blocks / parts, (i + 1) * blocks / parts); the first has no
    // lower and the last no upper bound, so every row is read by exactly one part.
    std::vector<Part> work(static_cast<size_t>(parts));
    for (int64_t i = 0; i < parts; ++i) {
        std::vector<std::string> bounds;
        if (i > 0) bounds.push_back(fmt::format("ctid >= '({},0)'", i * blocks / parts));
        if (i + 1 < parts)
            bounds.push_back(fmt::format("ctid < '({},0)'", (i + 1) * blocks / parts));
        work[static_cast<size_t>(i)].sql =
            fmt::format("{} where {}", whole, fmt::join(bounds, " and "));
    }
    log.Debug(fmt::format("Move in {} parts of {} blocks", parts, blocks));
    {
        std::vector<std::jthread> threads;
        for (size_t i = 1; i < work.size(); ++i)
            threads.emplace_back([&db, &move, &part = work[i]] { RunPart(db, move, part); });
        RunPart(db, move, work[0]);
    }

    for (const Part& part : work)
        if (part.error) return part.error;  // every transaction rolls back with `work`

    int64_t rows = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        if (auto err = work[i].tx->Commit()) {
            if (i > 0 && move.undo) {
                if (auto undoErr = move.undo()) log.Error(undoErr.text());
            }
            return err;
        }
        rows += work[i].rows;
    }
    return rows;
}

}  // namespace imports

#include "imports/parallel_move.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace imports {

namespace {

// One part: its transaction (rolled back unless committed) and what its statements did.
struct Part {
    std::unique_ptr<db::Transaction> tx;
    base::Error error;
    int64_t rows = 0;
};

// The statements of the ranges, in block order: range i reads the blocks
// [i * blocks / n, (i + 1) * blocks / n); the first has no lower and the last no upper bound, so
// every row is read by exactly one range.
std::vector<std::string> RangeStatements(const std::string& whole, int64_t blocks, int64_t n) {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        std::vector<std::string> bounds;
        if (i > 0) bounds.push_back(fmt::format("ctid >= '({},0)'", i * blocks / n));
        if (i + 1 < n) bounds.push_back(fmt::format("ctid < '({},0)'", (i + 1) * blocks / n));
        out.push_back(fmt::format("{} where {}", whole, fmt::join(bounds, " and ")));
    }
    return out;
}

// What the parts of one move share: the range statements, the next range not yet taken, and
// whether a statement of any part has failed.
struct SharedRanges {
    const SplitMove& move;
    std::vector<std::string> statements;
    std::atomic<size_t> next;
    std::atomic<bool> failed{false};
};

// Part `first` moves range `first`, then the ranges handed out by `shared.next` until none is
// left or a statement of any part has failed.
void RunPart(const db::Pool& db, SharedRanges& shared, size_t first, Part& part) {
    auto tx = db::Transaction::Begin(db, shared.move.application_name);
    if (!tx.ok()) {
        part.error = tx.error();
        shared.failed = true;
        return;
    }
    part.tx = std::move(tx).value();
    for (size_t i = first; i < shared.statements.size() && !shared.failed;
         i = shared.next.fetch_add(1)) {
        auto r = part.tx->pool().Exec(shared.statements[i], shared.move.params);
        if (!r.ok()) {
            part.error = r.error();
            shared.failed = true;
            return;
        }
        part.rows += r->Affected();
    }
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

    const int64_t n = std::min<int64_t>(parts * std::max(1, move.ranges_per_part), blocks);
    log.Debug(fmt::format("Move in {} parts, {} block ranges of {} blocks", parts, n, blocks));
    std::vector<Part> work(static_cast<size_t>(parts));
    SharedRanges shared{
        .move = move, .statements = RangeStatements(whole, blocks, n), .next = work.size()};
    {
        std::vector<std::jthread> threads;
        for (size_t i = 1; i < work.size(); ++i)
            threads.emplace_back([&, i] { RunPart(db, shared, i, work[i]); });
        RunPart(db, shared, 0, work[0]);
    }

    for (const Part& part : work)
        if (!part.error.ok()) return part.error;  // every transaction rolls back with `work`

    int64_t rows = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        if (auto err = work[i].tx->Commit(); !err.ok()) {
            if (i > 0 && move.undo) {
                if (auto undoErr = move.undo(); !undoErr.ok()) log.Error(undoErr.text());
            }
            return err;
        }
        rows += work[i].rows;
    }
    return rows;
}

}  // namespace imports

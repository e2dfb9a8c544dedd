/*
 * Turns the rows of an uploaded list into staged COPY lines and then moves the staged URLs into
 * one short link book. Prepare resolves the column mapping into a plan, and the job stops there if
 * no column maps to the URL. Row workers then read that plan and share the job's set of seen URLs,
 * so a URL repeated in rows handled by different workers is still caught. Merge runs on the staged
 * rows and derives the final counts from the number inserted.
 */
#include "imports/short_link_book.h"

#include <fmt/format.h>

#include "service/import_record.h"

namespace imports {

namespace {
// The order matters: Check writes its fields in this same sequence, and COPY matches fields to
// columns by position.
constexpr StagingColumn kShortLinkColumns[] = {
    {"shortlink_url", "VARCHAR COLLATE pg_catalog.\"C\" NOT NULL"},
    {"shortlink_name", "VARCHAR"},
    {"custom_1", "VARCHAR"},
    {"custom_2", "VARCHAR"},
};
}  // namespace

const StagingTable kShortLinkStaging{service::kImportShortLinkBook, kShortLinkColumns};

// ---------------------------------------------------------------------------------------------
// Database operations

namespace {

// Drops the staged URLs the book already holds, reserves ids for the rest and inserts them;
// returns the number of short links inserted.
base::Result<int64_t> TempShortLinkMove(db::Pool& db, db::Pool& tx, int64_t importId,
                                        int64_t bookId, const base::Logger& log) {
    // The staged rows carry no book id, so it comes from the bookId argument alone.
    static const BookMerge kMerge{
        .staging = kShortLinkStaging,
        .staged_book_id = false,
        .target = "shortlink",
        .id_column = "shortlink_id",
        .key = "shortlink_url",
        .book_column = "shortlink_book_id",
        .reserve = "SELECT o_min_contact_id from create_shortlink_partitions($1, $2)",
        .count_log = "Book: {book}, Count: {rows}",
        .reserved_log = nullptr,
    };
    auto moved = MoveIntoBook(db, tx, kMerge, importId, bookId, log);
    if (!moved.ok()) return moved.error();
    return moved->inserted;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row work

class ShortLinkRowWorker final : public RowWorker {
public:
    ShortLinkRowWorker(const ShortLinkBookPlan& plan, SeenKeys& seen) : plan_(plan), seen_(seen) {}

    RowVerdict Check(const QueuedRow& row, std::string& batch, RowError& err) override {
        const std::string_view url = Cell(row.cells, plan_.url);
        if (url.empty()) {
            err.message = "url is required";
            return RowVerdict::kRejected;
        }
        // The empty check comes first so that a missing URL never enters the set. The comparison
        // is of exact bytes, so URLs differing only in letter case both pass.
        if (!seen_.InsertHashedText(url, TakeHash(row, url))) {
            err.value = url;
            err.message = "duplicated url";
            return RowVerdict::kDuplicate;
        }
        // Nothing is appended until both rejections are past, so a refused row leaves no partial
        // line in the batch. An accepted row has three tabs, hence four fields, even when optional
        // columns are unmapped.
        db::AppendCopyField(batch, url);
        for (int index : {plan_.name, plan_.custom1, plan_.custom2}) {
            batch.push_back('\t');
            const std::string_view v = Cell(row.cells, index);
            db::AppendCopyTextOrNull(batch, v);
        }
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

    // The URL's hash, and the fetch of its slot in the duplicate set, a few rows ahead.
    void LookAhead(const QueuedRow& row) override {
        const std::string_view url = Cell(row.cells, plan_.url);
        if (url.empty()) return;
        const uint64_t hash = seen_.TextKeyHash(url);
        hashes_.Put(row.number) = hash;
        seen_.PrefetchText(hash);
    }

private:
    // The hash LookAhead took of this row's URL, else the hash now.
    uint64_t TakeHash(const QueuedRow& row, std::string_view url) {
        // Both paths hash the same cell with the same function. They must agree, because the set
        // picks the shard and slot from the hash, and a different one would let a repeat through.
        if (const uint64_t* hash = hashes_.Take(row.number)) return *hash;
        return seen_.TextKeyHash(url);
    }

    // Held by reference, so the plan must outlive the worker.
    const ShortLinkBookPlan& plan_;
    SeenKeys& seen_;
    LookAheadRing<uint64_t> hashes_;  // the URL hashes LookAhead took
};

// ---------------------------------------------------------------------------------------------
// The job

KindInfo ShortLinkBookImport::Info() const {
    return {.staging = &kShortLinkStaging,
            .error_header = "Line #,URL,Error",
            .log_key = "importType",
            .log_value = "short-link",
            .log_error_file = true,
            .counts_after_copy = true};
}

base::Result<ShortLinkBookPlan> ShortLinkBookImport::Prepare(JobContext& ctx) const {
    ShortLinkBookPlan plan;
    plan.book_id = book_id;
    const auto& mapping = ctx.input().mapping;
    plan.url = MappedIndex(mapping, "shortlink_url");
    if (plan.url < 0) {
        ctx.log.Error(service::kErrUnknownUrlMapping);
        return base::Error(service::kErrUnknownUrlMapping);
    }
    // These may stay negative: only the URL is required.
    plan.name = MappedIndex(mapping, "shortlink_name");
    plan.custom1 = MappedIndex(mapping, "custom_1");
    plan.custom2 = MappedIndex(mapping, "custom_2");
    return plan;
}

std::unique_ptr<RowWorker> ShortLinkBookImport::NewRowWorker(JobContext& ctx,
                                                             const ShortLinkBookPlan& plan) const {
    return std::make_unique<ShortLinkRowWorker>(plan, ctx.seen);
}

base::Result<Merged> ShortLinkBookImport::Merge(JobContext& ctx, db::Pool& tx,
                                                const ShortLinkBookPlan& plan,
                                                const service::ImportCounts& counts) const {
    auto inserted = TempShortLinkMove(ctx.db, tx, ctx.import_id(), plan.book_id, ctx.log);
    if (!inserted.ok()) return inserted.error();
    Merged out{.counts = counts};
    out.counts.inserted = *inserted;
    // Duplicates are what remains: 100 total, 5 skipped, 3 errors and 80 inserted give 12. URLs
    // dropped by the merge because the book holds them fall in here, so inserted must be set
    // first.
    out.counts.duplicated = counts.total - counts.skipped - out.counts.inserted - counts.errors;
    return out;
}

}  // namespace imports

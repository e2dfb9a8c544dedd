/*
 * Imports short links by way of a staging table. Prepare resolves the column mapping and creates
 * the table, row workers turn accepted rows into COPY text, and Merge moves the staged rows into
 * the book. Prepare must succeed before NewRowWorker or Merge runs, as both dereference the plan
 * it stores. The workers share the job's set of seen keys, so a URL repeated in another worker's
 * rows is caught too.
 */
#include "imports/short_link_book.h"

#include <fmt/format.h>

#include "service/import_record.h"

namespace imports {

namespace {
// Check writes its fields in this order, so the two must change together. The "C" collation
// compares URLs by their bytes, as SeenKeys does.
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

base::Error CreateTempShortLink(db::Pool& db, int64_t importId) {
    return kShortLinkStaging.Create(db, importId);
}

base::Error TempShortLinkCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                              const base::Logger& log) {
    return CopyToStaging(db, kShortLinkStaging.CopyStatement(importId), copyText, log);
}

base::Result<int64_t> TempShortLinkMove(db::Pool& db, db::Pool& tx, int64_t importId,
                                        int64_t bookId, const base::Logger& log) {
    // Built once and shared by all calls, so it holds no import or book id; those go to
    // MoveIntoBook as arguments.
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

void DropTempShortLink(db::Pool& db, int64_t importId) { kShortLinkStaging.Drop(db, importId); }

// ---------------------------------------------------------------------------------------------
// Row work

class ShortLinkRowWorker final : public RowWorker {
public:
    // Both references are borrowed: the plan and the key set must outlive the worker.
    ShortLinkRowWorker(const ShortLinkBookPlan& plan, SeenKeys& seen) : plan_(plan), seen_(seen) {}

    // Both refusals return before the first append, so a refused row leaves nothing in the batch.
    RowVerdict Check(const QueuedRow& row, std::string& batch, RowError& err) override {
        const std::string_view url = Cell(row.cells, plan_.url);
        if (url.empty()) {
            err.message = "url is required";
            return RowVerdict::kRejected;
        }
        // InsertText tests and records the URL in one step, so of two workers holding the same URL
        // just one gets true. The empty check comes first, so that a second row without a URL is
        // reported as missing it, not as a duplicate.
        if (!seen_.InsertText(url)) {
            err.value = url;
            err.message = "duplicated url";
            return RowVerdict::kDuplicate;
        }
        db::AppendCopyField(batch, url);
        // An unmapped column still gets its tab and field: each line has three tabs and four
        // fields, whatever the mapping.
        for (int index : {plan_.name, plan_.custom1, plan_.custom2}) {
            batch.push_back('\t');
            const std::string_view v = Cell(row.cells, index);
            db::AppendCopyTextOrNull(batch, v);
        }
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

private:
    const ShortLinkBookPlan& plan_;
    SeenKeys& seen_;
};

// ---------------------------------------------------------------------------------------------
// The job

base::Logger ShortLinkBookImport::JobLogger(const base::Logger& base) const {
    return base.With("importType", "short-link");
}

base::Error ShortLinkBookImport::Prepare(JobContext& ctx) {
    ctx.SetStatus(service::kStatusRunning);

    auto plan = std::make_unique<ShortLinkBookPlan>();
    plan->book_id = book_id;
    const auto& mapping = ctx.input().mapping;
    plan->url = MappedIndex(mapping, "shortlink_url");
    // Only the URL must be mapped; the other indexes may stay negative.
    if (plan->url < 0) {
        ctx.log.Error(service::kErrUnknownUrlMapping);
        return base::Error(service::kErrUnknownUrlMapping);
    }
    plan->name = MappedIndex(mapping, "shortlink_name");
    plan->custom1 = MappedIndex(mapping, "custom_1");
    plan->custom2 = MappedIndex(mapping, "custom_2");

    if (auto err = CreateTempShortLink(ctx.db, ctx.import_id()); !err.ok()) {
        ctx.log.Error(err.text());
        return base::Error(service::kErrCannotCreateTemp);
    }
    // Stored last, so a failed preparation leaves plan_ as it was.
    plan_ = std::move(plan);
    return {};
}

std::unique_ptr<RowWorker> ShortLinkBookImport::NewRowWorker(int, JobContext& ctx) {
    return std::make_unique<ShortLinkRowWorker>(*plan_, ctx.seen);
}

std::string ShortLinkBookImport::CopyStatement(const JobContext& ctx) const {
    return kShortLinkStaging.CopyStatement(ctx.import_id());
}

base::Result<service::ImportCounts> ShortLinkBookImport::Merge(
    JobContext& ctx, db::Pool& tx, const service::ImportCounts& counts) {
    auto inserted = TempShortLinkMove(ctx.db, tx, ctx.import_id(), plan_->book_id, ctx.log);
    if (!inserted.ok()) return inserted.error();
    service::ImportCounts out = counts;
    out.inserted = *inserted;
    // Duplicates are what remains, replacing any count passed in: with 100 rows, 5 skipped, 3
    // errors and 80 inserted, 12 are duplicates. This takes in URLs the book already held, which
    // the row workers cannot see.
    out.duplicated = counts.total - counts.skipped - out.inserted - counts.errors;
    return out;
}

// Drops through the pool passed in, which need not be ctx.db.
void ShortLinkBookImport::DropStaging(JobContext& ctx, db::Pool& db) {
    DropTempShortLink(db, ctx.import_id());
}

}  // namespace imports

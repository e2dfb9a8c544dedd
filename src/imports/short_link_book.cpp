#include "imports/short_link_book.h"

#include <fmt/format.h>

#include "imports/merge_session.h"
#include "service/import_record.h"

namespace imports {

namespace {
std::string ShortLinkCopyStatement(int64_t importId) {
    return fmt::format(
        "COPY tmp_short_link_{} (shortlink_url, shortlink_name, custom_1, custom_2) FROM STDIN",
        importId);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Database operations

base::Error CreateTempShortLink(db::Pool& db, int64_t importId) {
    auto r = db.Exec(
        fmt::format("CREATE UNLOGGED TABLE IF NOT EXISTS tmp_short_link_{} ( shortlink_url "
                    "VARCHAR COLLATE pg_catalog.\"C\" NOT NULL, shortlink_name VARCHAR, custom_1 "
                    "VARCHAR, custom_2 VARCHAR )",
                    importId));
    return r.ok() ? base::Error() : r.error();
}

base::Error TempShortLinkCopy(db::Pool& db, int64_t importId, std::string_view copyText,
                              const base::Logger& log) {
    return CopyToStaging(db, ShortLinkCopyStatement(importId), copyText, log);
}

base::Result<int64_t> TempShortLinkMove(db::Pool& db, int64_t importId, int64_t bookId,
                                        const base::Logger& log) {
    auto merge = MergeSession::Open(db, fmt::format("tmp_short_link_{}", importId));
    if (!merge.ok()) return merge.error();
    db::Connection& conn = (*merge)->conn();
    auto del = conn.Exec(fmt::format("delete from tmp_short_link_{} src using shortlink tgt where "
                                     "tgt.shortlink_id BETWEEN CAST(1000000000 AS BIGINT) * $1 AND "
                                     "CAST(1000000000 AS BIGINT) * ($1 + 1) - 1 and "
                                     "src.shortlink_url = tgt.shortlink_url",
                                     importId),
                         {db::P(bookId)});
    if (!del.ok()) return del.error();

    auto count = conn.QueryRow(fmt::format("select count(*) from tmp_short_link_{}", importId));
    if (!count.ok()) return count.error();
    const int64_t rows = count->Int(0, 0);
    log.Debug(fmt::format("Book: {}, Count: {}", bookId, rows));

    auto first = conn.QueryRow("SELECT o_min_contact_id from create_shortlink_partitions($1, $2)",
                               {db::P(bookId), db::P(rows)});
    if (!first.ok()) return first.error();

    // Ids are handed out in URL order (the row order is open): both indexes grow at their edge.
    auto ins = conn.Exec(
        fmt::format("INSERT INTO shortlink ( shortlink_id, shortlink_book_id, shortlink_url, "
                    "shortlink_name, custom_1, custom_2 ) SELECT $1::bigint - 1 + row_number() "
                    "over (ORDER BY shortlink_url), $2, shortlink_url, shortlink_name, custom_1, "
                    "custom_2 FROM "
                    "tmp_short_link_{}",
                    importId),
        {db::P(first->Int(0, 0)), db::P(bookId)});
    if (!ins.ok()) return ins.error();
    return ins->Affected();
}

void DropTempShortLink(db::Pool& db, int64_t importId) {
    db.Exec(fmt::format("DROP table IF EXISTS tmp_short_link_{}", importId));
}

// ---------------------------------------------------------------------------------------------
// Row work

class ShortLinkRowWorker final : public IRowWorker {
public:
    ShortLinkRowWorker(const SShortLinkImporter& job, SeenKeys& seen) : job_(job), seen_(seen) {}

    RowVerdict Check(const sLine& line, std::string& batch, RowError& err) override {
        const std::string_view url = Cell(line.L, job_.url_);
        if (url.empty()) {
            err.message = "url is required";
            return RowVerdict::kRejected;
        }
        if (!seen_.InsertText(url)) {
            err.value = url;
            err.message = "duplicated url";
            return RowVerdict::kDuplicate;
        }
        db::AppendCopyField(batch, url);
        for (int index : {job_.name_, job_.custom1_, job_.custom2_}) {
            batch.push_back('\t');
            const std::string_view v = Cell(line.L, index);
            db::AppendCopyTextOrNull(batch, v);
        }
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

private:
    const SShortLinkImporter& job_;
    SeenKeys& seen_;
};

// ---------------------------------------------------------------------------------------------
// The job

base::Logger SShortLinkImporter::JobLogger(const base::Logger& base) const {
    return base.With("importType", "short-link");
}

base::Error SShortLinkImporter::Prepare(JobContext& ctx) {
    ctx.SetStatus(service::kStatusRunning);

    url_ = MappedIndex(Mapping, "shortlink_url");
    if (url_ < 0) {
        ctx.log.Error(service::kErrUnknownUrlMapping);
        return base::Error(service::kErrUnknownUrlMapping);
    }
    name_ = MappedIndex(Mapping, "shortlink_name");
    custom1_ = MappedIndex(Mapping, "custom_1");
    custom2_ = MappedIndex(Mapping, "custom_2");

    if (auto err = CreateTempShortLink(ctx.db, ImportId)) {
        ctx.log.Error(err.text());
        return base::Error(service::kErrCannotCreateTemp);
    }
    return {};
}

std::unique_ptr<IRowWorker> SShortLinkImporter::NewRowWorker(int, JobContext& ctx) {
    return std::make_unique<ShortLinkRowWorker>(*this, ctx.Seen);
}

std::string SShortLinkImporter::CopyStatement() const { return ShortLinkCopyStatement(ImportId); }

base::Result<service::ImportCounts> SShortLinkImporter::Merge(JobContext& ctx,
                                                              const service::ImportCounts& counts) {
    auto inserted = TempShortLinkMove(ctx.db, ImportId, BookId, ctx.log);
    if (!inserted.ok()) return inserted.error();
    service::ImportCounts out = counts;
    out.inserted = *inserted;
    out.duplicated = counts.total - counts.skipped - out.inserted - counts.errors;
    return out;
}

void SShortLinkImporter::DropStaging(JobContext& ctx) { DropTempShortLink(ctx.db, ImportId); }

}  // namespace imports

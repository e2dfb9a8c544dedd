#include "imports/short_link_book.h"

#include <fmt/format.h>

#include "imports/import_request.h"
#include "service/import_record.h"

namespace imports {
namespace http = service::http;

namespace {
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

base::Result<int64_t> TempShortLinkMove(db::Pool& db, int64_t importId, int64_t bookId,
                                        const base::Logger& log) {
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
    auto moved = MoveIntoBook(db, kMerge, importId, bookId, log);
    if (!moved.ok()) return moved.error();
    return moved->inserted;
}

void DropTempShortLink(db::Pool& db, int64_t importId) { kShortLinkStaging.Drop(db, importId); }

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

std::string SShortLinkImporter::CopyStatement() const {
    return kShortLinkStaging.CopyStatement(ImportId);
}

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

// ---------------------------------------------------------------------------------------------
// Route

void RegisterShortLinkBookRoutes(http::Server& server, queue::SQueue& q) {
    http::Post(server, "/shortlink_book/:id/import",
               [&q](const http::Request& req, http::Response& res, const http::Body& body) {
                   auto id = http::ParseInt(http::PathParam(req, 0));
                   if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                   auto job = std::make_shared<SShortLinkImporter>();
                   job->BookId = *id;
                   ImportRequest request;
                   request.importType = service::kImportShortLinkBook;
                   request.job = job;
                   HandleImportRequest(res, body, q, request);
               });
}

}  // namespace imports

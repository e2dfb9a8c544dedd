#include "api/import_request.h"

#include <limits>

#include "api/source_request.h"
#include "service/config.h"
#include "service/database.h"
#include "service/import_record.h"

namespace api {

base::Result<ImportFields> BindImportFields(const http::Body& body) {
    ImportFields r;
    std::optional<std::map<std::string, int64_t>> mapping;
    double maxErrorRate = 0;
    if (auto err = http::Binder(body, "SRouteImport")
                       .Int("UserId", "user_id", r.user_id, {.required = true})
                       .IntMap("Mapping", "mapping", mapping)
                       .Int("Skip", "skip", r.skip)
                       .Float("MaxErrorRate", "max_error_rate", maxErrorRate)
                       .OptInt("MaxErrors", "max_errors", r.guard.max_errors)
                       .Finish())
        return err;
    if (auto given = body.Text("max_error_rate"); given && !given->empty()) {
        if (maxErrorRate < 0) return base::Error(kErrMaxErrorRateMin);
        if (!(maxErrorRate <= 1)) return base::Error(kErrMaxErrorRateMax);  // NaN too
        r.guard.max_error_rate = maxErrorRate;
    }
    if (r.guard.max_errors && *r.guard.max_errors < 0) return base::Error(kErrMaxErrors);
    if (mapping) {
        sources::Mapping m;
        for (const auto& [k, v] : *mapping) {
            // An index beyond int is as useless as a negative one: no row has that column.
            m[k] = v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()
                       ? -1
                       : static_cast<int>(v);
        }
        r.mapping = std::move(m);
    }
    return r;
}

namespace {

base::Result<int64_t> CreateRecord(db::Pool& db, const ImportFields& fields,
                                   service::ImportType importType) {
    std::optional<service::Mapping> recorded;
    if (fields.mapping) {
        recorded.emplace();
        for (const auto& [k, v] : *fields.mapping) (*recorded)[k] = v;
    }
    return service::CreateImport(db, fields.user_id, importType, fields.skip, recorded);
}

}  // namespace

void HandleImportRequest(http::Response& res, const http::Body& body, queue::Queue& q,
                         const ImportRequest& request) {
    // The whole request is read and checked before anything is written.
    BoundSource bound = BindSource(body);
    if (!bound.ok()) return http::ReplyError(res, bound.status, bound.error.text());
    if (request.bindKind) {
        if (auto err = request.bindKind(body)) return http::ReplyError(res, 400, err.text());
    }
    auto fields = BindImportFields(body);
    if (!fields.ok()) return http::ReplyError(res, 400, fields.error().text());

    // A source of the upload folder has no mapping of its own: without the request's, the job
    // cannot run, and nothing is staged for it.
    const bool sourceMapping = request.mapping == MappingChoice::kSourceFirst;
    const bool noMapping = sourceMapping && !fields->mapping && IsUploadSource(bound.fields.type);

    SourceSelection source;
    if (!noMapping) {
        source = OpenSource(bound.fields);
        if (!source.ok()) return http::ReplyError(res, source.status, source.error.text());
    }

    auto pg = service::GetDB();
    if (!pg.ok()) return http::ReplyError(res, 500, pg.error().text());
    db::Pool& db = (*pg)->pool();
    auto id = CreateRecord(db, *fields, request.importType);
    if (!id.ok()) return http::ReplyError(res, 500, id.error().text());

    queue::JobInput input;
    input.import_id = *id;
    input.user_id = fields->user_id;
    input.skip = fields->skip;
    input.guard = fields->guard;
    if (source.reader) {
        input.reader = source.reader;
        input.source = source.info;
        if (sourceMapping && source.info.mapping)
            input.mapping = source.info.mapping;
        else
            input.mapping = fields->mapping;
    }

    if (sourceMapping && !input.mapping) {
        // No job will ever take this record: close it now rather than leave it waiting.
        service::UpdateImportStatus(db, *id, service::kStatusFailed, kErrMappingNull, {});
        return http::ReplyError(res, 500, kErrMappingNull);
    }

    if (request.beforePush) request.beforePush(db, input);
    q.Push(imports::NewJob(std::move(input), request.kind,
                           {.db = db, .workers = service::Cfg().IMPORT_PARALLEL_WORKERS}));
    source.staged.Release();  // the queued job owns the file now
    http::Reply(res, 200, http::Json{{"import_id", *id}});
}

}  // namespace api

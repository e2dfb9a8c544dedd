#include "api/import_request.h"

#include <limits>

#include "api/source_request.h"
#include "service/database.h"
#include "service/import_record.h"

namespace api {
namespace http = api::http;

base::Result<SRouteImport> BindRouteImport(const http::Body& body) {
    SRouteImport r;
    std::optional<std::map<std::string, int64_t>> mapping;
    if (auto err = http::Binder(body, "SRouteImport")
                       .Int("UserId", "user_id", r.UserId, {.required = true})
                       .IntMap("Mapping", "mapping", mapping)
                       .Int("Skip", "skip", r.Skip)
                       .Finish())
        return err;
    if (mapping) {
        sources::Mapping m;
        for (const auto& [k, v] : *mapping) {
            // An index beyond int is as useless as a negative one: no row has that column.
            m[k] = v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()
                       ? -1
                       : static_cast<int>(v);
        }
        r.Mapping = std::move(m);
    }
    return r;
}

CreatedImport createImport(const http::Body& body, db::Pool& db, int importType) {
    CreatedImport out;
    auto route = BindRouteImport(body);
    if (!route.ok()) {
        out.status = 400;
        out.error = route.error();
        return out;
    }
    out.Route = std::move(route).value();
    std::optional<service::Mapping> recorded;
    if (out.Route.Mapping) {
        recorded.emplace();
        for (const auto& [k, v] : *out.Route.Mapping) (*recorded)[k] = v;
    }
    auto id = service::CreateImport(db, out.Route.UserId, importType, out.Route.Skip, recorded);
    if (!id.ok()) {
        out.status = 500;
        out.error = id.error();
        return out;
    }
    out.ImportId = *id;
    out.status = 500;
    return out;
}

void HandleImportRequest(http::Response& res, const http::Body& body, queue::SQueue& q,
                         const ImportRequest& request) {
    auto source = getSourceReader(body);
    if (!source.ok()) return http::ReplyError(res, source.status, source.error.text());
    // Files that only this request can name go away with a failed request.
    auto drop_source = [&] {
        if (source.staged) sources::RemoveStagedFile(source.info);
    };

    if (request.bindKind) {
        if (auto err = request.bindKind(body)) {
            drop_source();
            return http::ReplyError(res, 400, err.text());
        }
    }

    auto pg = service::GetDB();
    if (!pg.ok()) {
        drop_source();
        return http::ReplyError(res, 500, pg.error().text());
    }
    db::Pool& db = (*pg)->pool();
    auto created = createImport(body, db, request.importType);
    if (created.error) {
        drop_source();
        return http::ReplyError(res, created.status, created.error.text());
    }

    auto& job = *request.job;
    job.ImportId = created.ImportId;
    job.UserId = created.Route.UserId;
    job.Skip = created.Route.Skip;
    job.Reader = source.reader;
    job.Source = source.info;
    if (request.mapping == MappingChoice::kSourceFirst && source.info.mapping)
        job.Mapping = source.info.mapping;
    else
        job.Mapping = created.Route.Mapping;

    if (request.mapping == MappingChoice::kSourceFirst && !job.Mapping) {
        // No job will ever take this record: close it now rather than leave it waiting.
        service::UpdateImportStatus(db, created.ImportId, service::kStatusFailed, kErrMappingNull,
                                    {});
        drop_source();
        return http::ReplyError(res, created.status, kErrMappingNull);
    }

    if (request.beforePush) request.beforePush(body, db, source.info);
    q.PushImporter(request.job);
    http::Reply(res, 200, http::Json{{"import_id", created.ImportId}});
}

}  // namespace api

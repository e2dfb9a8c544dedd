#include "api/import_request.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "api/source_request.h"
#include "service/import_record.h"
#include "service/job_queue.h"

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
                       .Finish();
        !err.ok())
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

namespace {

// The job's input from a bound request and its opened source.
queue::JobInput InputOf(int64_t id, const ImportFields& fields, const SourceSelection& source,
                        bool sourceMapping) {
    queue::JobInput input;
    input.import_id = id;
    input.user_id = fields.user_id;
    input.skip = fields.skip;
    input.guard = fields.guard;
    if (source.reader) {
        input.reader = source.reader;
        input.source = source.info;
        if (sourceMapping && source.info.mapping)
            input.mapping = source.info.mapping;
        else
            input.mapping = fields.mapping;
    }
    return input;
}

// What the database queue keeps of a request: its type, the path's id and the body's fields.
// A JSON body is kept as it is (its sources are never files: file fields are read from forms
// only). A form's pasted text or file part becomes the staged file (source-file with its id).
std::string QueuedJob(const ImportRequest& request, const http::Body& body,
                      const SourceFields& bound, const SourceSelection& source) {
    nlohmann::json job = {{"type", static_cast<int>(request.import_type)},
                          {"path_id", request.path_id}};
    if (body.IsJson()) {
        job["json"] = body.json();
    } else {
        nlohmann::json form = nlohmann::json::array();
        const bool upload = IsUploadSource(bound.type);
        for (const auto& [k, v] : body.form()) {
            if (upload &&
                (k == "source_type" || k == "text" || k == "file_id" || k == "original_file_name"))
                continue;
            form.push_back({k, v});
        }
        if (upload) {
            const std::string& id = source.info.fs_file_id;
            form.push_back({"source_type", kSourceFile});
            form.push_back({"file_id", id});
            form.push_back({"original_file_name", bound.type == kSourceText ? id : bound.name});
            job["file_id"] = id;
        }
        job["form"] = std::move(form);
    }
    return job.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void HandleImportRequest(http::Response& res, const http::Body& body, const ImportDeps& deps,
                         const ImportRequest& request) {
    queue::Queue& q = deps.queue;
    // The whole request is read and checked before anything is written.
    BoundSource bound = BindSource(body, deps.sources);
    if (!bound.ok()) return http::ReplyError(res, bound.error);
    if (request.bind_kind) {
        if (auto err = request.bind_kind(body); !err.ok())
            return http::ReplyError(res, 400, err.text());
    }
    auto fields = BindImportFields(body);
    if (!fields.ok()) return http::ReplyError(res, 400, fields.error().text());

    // A source of the upload folder has no mapping of its own: without the request's, the job
    // cannot run, and nothing is staged for it.
    const bool sourceMapping = request.mapping == MappingChoice::kSourceFirst;
    const bool noMapping = sourceMapping && !fields->mapping && IsUploadSource(bound.fields.type);

    SourceSelection source;
    if (!noMapping) {
        source = OpenSource(bound.fields, deps.sources);
        if (!source.ok()) return http::ReplyError(res, source.error);
    }
    db::Pool& db = deps.pool;

    // A job without a mapping would never run: its record is closed at once.
    const bool mappingMissing =
        sourceMapping && !(source.reader && (source.info.mapping || fields->mapping));
    if (q.InDatabase() && !mappingMissing) {
        const std::string job = QueuedJob(request, body, bound.fields, source);
        if (job.size() > service::kMaxQueuedJobBytes)
            return http::ReplyError(
                res, 413,
                fmt::format(fmt::runtime(kErrQueuedJobTooLarge), service::kMaxQueuedJobBytes));
        if (source.reader) source.reader->Close();  // the worker that takes it opens it again
        int64_t id = 0;
        auto err = service::RunTransaction(
            db, service::kAppPool, service::WriteRetry::Once(), [&](db::Pool& tx) -> base::Error {
                auto created = CreateRecord(tx, *fields, request.import_type);
                if (!created.ok()) return created.error();
                id = *created;
                return service::EnqueueImport(tx, id, request.import_type, job);
            });
        if (!err.ok()) return http::ReplyError(res, 500, err.text());
        source.staged.Release();  // the queue's row owns the file now
        q.Wake();
        return http::Reply(res, 200, http::Json{{"import_id", id}});
    }

    auto id = CreateRecord(db, *fields, request.import_type);
    if (!id.ok()) return http::ReplyError(res, 500, id.error().text());

    queue::JobInput input = InputOf(*id, *fields, source, sourceMapping);
    if (mappingMissing) {
        // No job will ever take this record: close it now rather than leave it waiting.
        service::UpdateImportStatus(db, *id, service::kStatusFailed, kErrMappingNull, {},
                                    deps.status_retry);
        return http::ReplyError(res, 500, kErrMappingNull);
    }

    if (request.before_push) request.before_push(db, input);
    auto job = imports::NewJob(std::move(input), request.kind,
                               {.db = db,
                                .workers = deps.workers,
                                .errors_dir = deps.errors_dir,
                                .nice = deps.import_nice,
                                .status_retry = deps.status_retry});
    source.staged.Release();  // the job owns the file now
    q.Push(std::move(job));
    http::Reply(res, 200, http::Json{{"import_id", *id}});
}

queue::Queue::JobBuilder DatabaseJobBuilder(const ImportDeps& deps,
                                            std::map<int, RequestFactory> factories) {
    return [deps, factories = std::move(factories)](
               const service::ClaimedImport& taken) -> base::Result<std::shared_ptr<queue::Job>> {
        nlohmann::json job;
        try {
            job = nlohmann::json::parse(taken.job);
        } catch (const std::exception&) {
            return base::Error("the queued import cannot be read");
        }
        if (!job.is_object()) return base::Error("the queued import cannot be read");
        auto factory = factories.find(taken.import_type);
        if (factory == factories.end()) return base::Error("the queued import has an unknown kind");
        ImportRequest request;
        http::Body body = http::Body::FromForm({});
        try {
            request = factory->second(job.value("path_id", int64_t{0}));
            if (job.contains("json")) {
                body = http::Body::FromJson(job.at("json"));
            } else {
                std::multimap<std::string, std::string> form;
                for (const auto& kv : job.at("form"))
                    form.emplace(kv.at(0).get<std::string>(), kv.at(1).get<std::string>());
                body = http::Body::FromForm(std::move(form));
            }
        } catch (const std::exception&) {
            return base::Error("the queued import cannot be read");
        }
        BoundSource bound = BindSource(body, deps.sources);
        if (!bound.ok()) return bound.error;
        if (request.bind_kind) {
            if (auto err = request.bind_kind(body); !err.ok()) return err;
        }
        auto fields = BindImportFields(body);
        if (!fields.ok()) return fields.error();
        SourceSelection source = OpenSource(bound.fields, deps.sources);
        if (!source.ok()) return source.error;
        source.staged.Release();  // the file stays the queue's until the import is final
        db::Pool& db = deps.pool;
        const bool sourceMapping = request.mapping == MappingChoice::kSourceFirst;
        queue::JobInput input = InputOf(taken.import_id, *fields, source, sourceMapping);
        if (sourceMapping && !input.mapping) return base::Error(kErrMappingNull);
        if (request.before_push) request.before_push(db, input);
        return imports::NewJob(std::move(input), request.kind,
                               {.db = db,
                                .workers = deps.workers,
                                .errors_dir = deps.errors_dir,
                                .nice = deps.import_nice,
                                .status_retry = deps.status_retry});
    };
}

}  // namespace api

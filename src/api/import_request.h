#pragma once
// The import request shared by every import endpoint. The body is bound once and the whole
// request is checked before anything is written: the row source's fields, the kind's parameters
// and the common fields (user, mapping, skip). Only then is the source opened (pasted text and
// file parts are staged in the upload folder), the import record created, the job filled with
// its column mapping and queued.
//
//   http::Post(server, "/stop_list/import", [deps](const Request&, Response& res, const Body& body)
//   {
//       auto kind = std::make_shared<imports::StopListImport>();
//       HandleImportRequest(res, body, deps, {
//           .import_type = service::kImportStopList,
//           .bind_kind = [&](const Body& b) { return BindStopList(b, kind->settings); },
//           .kind = kind,
//       });
//   });

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/server.h"
#include "api/source_request.h"
#include "base/error.h"
#include "db/pg.h"
#include "imports/pipeline.h"
#include "nlclient/number_lookup_api.h"
#include "queue/job.h"
#include "queue/queue.h"
#include "sources/row_source.h"

namespace api {

inline constexpr const char* kErrMappingNull = "Mapping should not be null";
inline constexpr const char* kErrMaxErrorRateMin =
    "Key: 'SRouteImport.MaxErrorRate' Error:Field validation for 'MaxErrorRate' failed on the "
    "'min' tag";
inline constexpr const char* kErrMaxErrorRateMax =
    "Key: 'SRouteImport.MaxErrorRate' Error:Field validation for 'MaxErrorRate' failed on the "
    "'max' tag";
inline constexpr const char* kErrMaxErrors =
    "Key: 'SRouteImport.MaxErrors' Error:Field validation for 'MaxErrors' failed on the 'min' tag";

// What the import routes take from the process, built once at start-up (main) and shared by
// every import route: the queue, the database, where the sources are read (its pool is `pool`)
// and the settings the kinds run with.
struct ImportDeps {
    queue::Queue& queue;
    db::Pool& pool;
    SourcePlace sources;
    int workers = 1;                                 // IMPORT_PARALLEL_WORKERS
    int import_nice = 0;                             // IMPORT_NICE
    std::string errors_dir;                          // IMPORT_ERRORS_DIR: the jobs' error files
    nlclient::NumberLookupApiOptions number_lookup;  // NL_URL, NL_TOKEN, NL_CA_FILE
    std::string names_dir;                           // N2G_DATABASE
    std::string database_schema;                     // DATABASE_SCHEMA
    service::WriteRetry status_retry;                // IMPORT_STATUS_RETRY
};

// The fields common to every import request (the SRouteImport group).
struct ImportFields {
    int64_t user_id = 0;
    std::optional<sources::Mapping> mapping;
    int64_t skip = 0;
    // The guard against a wrong file: absent (or null) leaves it unset.
    queue::ErrorGuard guard;
};

// Binds SRouteImport (user_id required, mapping, skip, max_error_rate 0 to 1, max_errors 0 or
// more).
base::Result<ImportFields> BindImportFields(const http::Body& body);

// Which mapping a job takes.
enum class MappingChoice {
    kSourceFirst,  // the row source's own mapping when it has one, else the request's
    kRequestOnly,  // always the request's mapping, which may be absent (contacts)
};

struct ImportRequest {
    service::ImportType import_type = service::kImportContacts;
    MappingChoice mapping = MappingChoice::kSourceFirst;
    // Binds the kind's own parameter groups into the kind; an error answers 400 with its text.
    std::function<base::Error(const http::Body&)> bind_kind;
    // The import kind the queued job runs.
    std::shared_ptr<imports::ImportKind> kind;
    // Optional: runs once the job's input has its import id, row source and mapping, right
    // before the job is queued (the kind's last adjustments that need the import record or the
    // row source).
    std::function<void(db::Pool&, queue::JobInput&)> before_push;
    // The id the route's path names (the book of /phone_book/:id/import), kept with an import of
    // the database queue.
    int64_t path_id = 0;
};

// Runs the request: source fields (their status), bind_kind (400), the common fields (400), the
// database (500), the source (its status), the import record (500), then the job's input
// (import id, user id, skip, row source, mapping), before_push and the queue; answers {"import_id":
// id}. A request whose job would have no mapping gets its record closed with status 3 and "Mapping
// should not be null" (500), so no record is left waiting for a job that will never come; when that
// is known from the fields alone, no file is staged for it. A file the request staged is deleted
// when the request fails.
//
// With the database queue (queue::Queue::InDatabase) the record and the queue's row are written
// in one transaction instead of pushing a job. The row keeps the request as it was bound: the
// kind, the path's id and the body's fields, with pasted text and a file part replaced by the
// staged file's id (source-file); a request whose row would pass kMaxQueuedJobBytes answers 413
// before anything is recorded.
void HandleImportRequest(http::Response& res, const http::Body& body, const ImportDeps& deps,
                         const ImportRequest& request);

inline constexpr const char* kErrQueuedJobTooLarge =
    "import settings too large for the database queue (limit {} bytes)";

// Makes a fresh request of an import type; the argument is the path's id (ImportRequest).
using RequestFactory = std::function<ImportRequest(int64_t path_id)>;
// The job of an import taken from the database queue: its kept request is bound and its source
// opened again, as HandleImportRequest does, for the import's existing record. An error (a
// source that can no longer be read, settings that no longer bind) has the text to close the
// import with.
queue::Queue::JobBuilder DatabaseJobBuilder(const ImportDeps& deps,
                                            std::map<int, RequestFactory> factories);

}  // namespace api

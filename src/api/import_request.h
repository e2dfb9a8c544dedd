#pragma once
// The import request shared by every import endpoint: select the row source, bind the kind's
// parameters, create the import record, build the job, choose its column mapping and queue it.
//
//   http::Post(server, "/stop_list/import", [&q](const Request&, Response& res, const Body& body) {
//       auto job = std::make_shared<imports::SStopListImporter>();
//       HandleImportRequest(res, body, q, {
//           .importType = service::kImportStopList,
//           .bindKind = [&](const Body& b) { return BindStopList(b, *job); },
//           .job = job,
//       });
//   });

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/server.h"
#include "base/error.h"
#include "db/pg.h"
#include "queue/importer.h"
#include "queue/queue.h"
#include "sources/line_reader.h"

namespace api {

inline constexpr const char* kErrMappingNull = "Mapping should not be null";

// The parameters common to every import request.
struct SRouteImport {
    int64_t UserId = 0;
    std::optional<sources::Mapping> Mapping;
    int64_t Skip = 0;
};

// Binds SRouteImport (user_id required, mapping, skip).
base::Result<SRouteImport> BindRouteImport(const api::http::Body& body);

// The outcome of createImport: the job base fields on success (status 500, the status for any
// later failure of the request), or the status and error to answer with.
struct CreatedImport {
    int64_t ImportId = 0;
    SRouteImport Route;
    int status = 0;
    base::Error error;
};

// Reads SRouteImport (400 on failure) and creates the import record of `importType`
// (500 with the database error on failure).
CreatedImport createImport(const api::http::Body& body, db::Pool& db, int importType);

// Which mapping a job takes.
enum class MappingChoice {
    kSourceFirst,  // the row source's own mapping when it has one, else the request's
    kRequestOnly,  // always the request's mapping, which may be absent (contacts)
};

struct ImportRequest {
    int importType = 0;
    MappingChoice mapping = MappingChoice::kSourceFirst;
    // Binds the kind's own parameter groups into the job; an error answers 400 with its text.
    std::function<base::Error(const api::http::Body&)> bindKind;
    // The job to fill and queue.
    std::shared_ptr<queue::SImporter> job;
    // Optional: runs once the job has its import id, row source and mapping, right before it is
    // queued (the kind's last adjustments that need the import record or the row source).
    std::function<void(const api::http::Body&, db::Pool&, const sources::SourceInfo&)>
        beforePush;
};

// Runs the request: source selection (its status on failure), bindKind (400), createImport
// (its status), the job's ImportId, UserId, Skip, Reader and Mapping, then the queue, and
// answers {"import_id": id}. A request that fails after its record was created sets that record
// to status 3 with the error text it answers, so no record is left waiting for a job that will
// never come; a source file that only this request could name is deleted again.
void HandleImportRequest(api::http::Response& res, const api::http::Body& body, queue::SQueue& q,
                         const ImportRequest& request);

}  // namespace api

#pragma once
// The status routes of imports and the operator console:
//   GET /import/:id          the record, and its progress while this instance tracks it
//   GET /imports             a page of records, newest first (status, type, user_id, scope,
//                            limit <= 500, before_id)
//   GET /import/:id/events   Server-Sent Events: the same answer once a second, a last "end"
//                            event with the final record, then the stream closes; at most
//                            IMPORT_EVENT_STREAMS streams at once, past it 503
//   GET /console             the operator console (one page compiled into the binary)

#include <string>
#include <string_view>

#include "api/server.h"
#include "db/pg.h"
#include "progress/registry.h"
#include "service/import_list.h"

namespace api {

inline constexpr const char* kErrTooManyStreams = "too many event streams";

// The answer of GET /import/:id for a record and what this instance tracks of it (null when
// nothing). `reasons`: the errors by reason when they do not come with `tracked` (from the
// error file), else null.
http::Json ImportJson(const service::ImportRow& row,
                      const std::optional<progress::Snapshot>& tracked, const http::Json& reasons);

void RegisterProgressRoutes(http::Server& server, db::Pool& pool, int maxStreams,
                            const std::string& errorsDir);

// The console page (api/console.html), compiled in.
std::string_view ConsoleHtml();

}  // namespace api

#include "api/upload_routes.h"

#include "api/source_request.h"
#include "service/database.h"

namespace api {
namespace http = api::http;

void RegisterUploadRoutes(http::Server& server, std::shared_ptr<const sources::SUploadSets> sets) {
    http::Post(server, "/upload",
               [sets](const http::Request&, http::Response& res, const http::Body& body) {
                   auto source = getSourceReader(body);
                   if (!source.ok())
                       return http::ReplyError(res, source.status, source.error.text());
                   db::Pool* pool = nullptr;
                   if (auto pg = service::GetDB(); pg.ok()) pool = &(*pg)->pool();
                   http::Json answer = sources::UploadAnswer(*source.reader, source.info, *sets, pool);
                   source.reader->Close();
                   http::Reply(res, 200, answer);
               });
}

}  // namespace api

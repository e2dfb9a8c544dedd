#include "api/upload_routes.h"

#include "api/source_request.h"
#include "service/config.h"
#include "service/database.h"

namespace api {

void RegisterUploadRoutes(http::Server& server,
                          const std::shared_ptr<const sources::UploadSets>& sets) {
    http::Post(server, "/upload",
               [sets](const http::Request&, http::Response& res, const http::Body& body) {
                   auto source = SelectSource(body);
                   if (!source.ok())
                       return http::ReplyError(res, source.status, source.error.text());
                   db::Pool* pool = nullptr;
                   if (auto pg = service::GetDB(); pg.ok()) pool = &(*pg)->pool();
                   http::Json answer = sources::UploadAnswer(*source.reader, source.info, *sets,
                                                             service::Cfg().N2G_DATABASE, pool);
                   source.reader->Close();
                   // A stored part stays for the import that names its file id.
                   source.staged.Release();
                   http::Reply(res, 200, answer);
               });
}

}  // namespace api

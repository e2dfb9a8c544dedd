#include "api/upload_routes.h"

namespace api {

void RegisterUploadRoutes(http::Server& server, const SourcePlace& place,
                          const std::shared_ptr<const sources::UploadSets>& sets,
                          const std::string& namesDir) {
    http::Post(
        server, "/upload",
        [place, sets, namesDir](const http::Request&, http::Response& res, const http::Body& body) {
            auto source = SelectSource(body, place);
            if (!source.ok()) return http::ReplyError(res, source.error);
            http::Json answer =
                sources::UploadAnswer(*source.reader, source.info, *sets, namesDir, place.pool);
            source.reader->Close();
            // A stored part stays for the import that names its file id.
            source.staged.Release();
            http::Reply(res, 200, answer);
        });
}

}  // namespace api

#pragma once
// POST "/upload": opens any row source the way the import requests do (an uploaded file part
// is stored under a new file id for the later import) and answers sources::UploadAnswer.
//
//     auto sets = std::make_shared<const sources::UploadSets>(sources::LoadUploadSets(pool));
//     api::RegisterUploadRoutes(server, sets);

#include <memory>

#include "api/server.h"
#include "sources/upload.h"

namespace api {

void RegisterUploadRoutes(http::Server& server,
                          const std::shared_ptr<const sources::UploadSets>& sets);

}  // namespace api

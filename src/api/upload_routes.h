#pragma once
// POST "/upload": opens any row source the way the import requests do (an uploaded file part
// is stored under a new file id for the later import) and answers sources::UploadAnswer.
//
//     auto sets = std::make_shared<const sources::UploadSets>(sources::LoadUploadSets(pool));
//     api::RegisterUploadRoutes(server, place, sets, namesDir);

#include <memory>
#include <string>

#include "api/server.h"
#include "api/source_request.h"
#include "sources/upload.h"

namespace api {

// `place`: where sources are read (its pool also feeds the first-name dictionary); `namesDir`:
// the first-name files (N2G_DATABASE).
void RegisterUploadRoutes(http::Server& server, const SourcePlace& place,
                          const std::shared_ptr<const sources::UploadSets>& sets,
                          const std::string& namesDir);

}  // namespace api

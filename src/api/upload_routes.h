#pragma once
// POST "/upload": opens any row source the way the import requests do (an uploaded file part
// is stored under a new file id for the later import) and answers with a preview of the data:
// the sheet names of a workbook, the detected delimiter of a text file and a guessed mapping of
// column roles.
//
//     auto sets = std::make_shared<const api::UploadSets>(api::LoadUploadSets(pool));
//     api::RegisterUploadRoutes(server, place, sets, namesDir);

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/server.h"
#include "api/source_request.h"
#include "db/pg.h"
#include "phone/country.h"
#include "sources/row_source.h"

namespace api {

// The name sets the column guess uses, loaded once at start-up and read-only afterwards.
struct UploadSets {
    phone::NameSet countries;  // lower-cased country names and ISO codes
    phone::NameSet regions;    // lower-cased region codes and names
};

// Loads both sets; a failed load is logged and leaves that set empty.
UploadSets LoadUploadSets(db::Pool& pool);

// Rows kept in the answer, and rows examined for the guess.
inline constexpr int kUploadAnswerRows = 30;
inline constexpr int kUploadGuessRows = 300;

// The answer object for an opened source and what is known about it (a source without a file id
// answers "file_id": ""). `namesDir` and `namesPool` feed the first-name dictionary (the pool may
// be null).
nlohmann::json UploadAnswer(sources::PreviewSource& reader, const sources::SourceInfo& info,
                            const UploadSets& sets, const std::string& namesDir,
                            db::Pool* namesPool);

// `place`: where sources are read (its pool also feeds the first-name dictionary); `namesDir`:
// the first-name files (N2G_DATABASE).
void RegisterUploadRoutes(http::Server& server, const SourcePlace& place,
                          const std::shared_ptr<const UploadSets>& sets,
                          const std::string& namesDir);

}  // namespace api

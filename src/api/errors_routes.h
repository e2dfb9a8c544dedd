#pragma once
// GET /import/:id/errors: downloads an import's error file.

#include <string>

#include "api/server.h"

namespace api {
// Serves the error files of `errorsDir` (IMPORT_ERRORS_DIR).
void RegisterErrorsRoute(http::Server& server, const std::string& errorsDir);
}  // namespace api

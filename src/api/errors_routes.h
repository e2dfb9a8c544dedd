#pragma once
// GET /import/:id/errors: downloads an import's error file.

#include "api/server.h"

namespace api {
void RegisterErrorsRoute(http::Server& server);
}

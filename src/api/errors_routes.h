#pragma once
// GET /import/:id/errors: downloads an import's error file.

#include "service/http.h"

namespace api {
void RegisterErrorsRoute(service::http::Server& server);
}

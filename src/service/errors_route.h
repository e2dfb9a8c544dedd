#pragma once
// GET /import/:id/errors: downloads an import's error file.

#include "service/http.h"

namespace service {
void RegisterErrorsRoute(http::Server& server);
}

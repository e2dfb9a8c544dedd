#pragma once
// Route POST "/detect_country/:number": the country and region of a number, looked up as given.

#include "api/server.h"
#include "db/pg.h"

namespace api {

// The pool must outlive the server.
void RegisterDetectCountryRoute(http::Server& server, db::Pool& pool);

}  // namespace api

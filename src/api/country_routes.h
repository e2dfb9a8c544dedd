#pragma once
// Route POST "/detect_country/:number": the country and region of a number, looked up as given.

#include <chrono>

#include "api/server.h"
#include "db/pg.h"

namespace api {

// One detector serves every request; it is rebuilt from the tables once it is older than
// `maxAge` (DETECT_COUNTRY_MAX_AGE). The pool must outlive the server.
void RegisterDetectCountryRoute(http::Server& server, db::Pool& pool, std::chrono::seconds maxAge);

}  // namespace api

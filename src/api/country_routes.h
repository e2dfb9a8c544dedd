#pragma once
// Route POST "/detect_country/:number": the country and region of a number, looked up as given.

#include "db/pg.h"
#include "service/http.h"

namespace api {

// The pool must outlive the server.
void RegisterDetectCountryRoute(service::http::Server& server, db::Pool& pool);

}  // namespace api

#include "api/country_routes.h"

#include "phone/country.h"

namespace api {

void RegisterDetectCountryRoute(http::Server& server, db::Pool& pool) {
    http::Post(server, "/detect_country/:number",
               [&pool](const http::Request& req, http::Response& res, const http::Body&) {
                   auto answer = phone::DetectCountry(pool, http::PathParam(req, 0));
                   http::Reply(res, answer.status, answer.body);
               });
}

}  // namespace api

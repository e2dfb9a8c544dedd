#include "api/country_routes.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "phone/country.h"
#include "service/config.h"

namespace api {

void RegisterDetectCountryRoute(http::Server& server, db::Pool& pool) {
    // One detector for every request, rebuilt from the tables after DETECT_COUNTRY_MAX_AGE.
    auto shared = std::make_shared<phone::SharedCountryDetector>(
        pool, std::chrono::seconds(std::max(0, service::Cfg().DETECT_COUNTRY_MAX_AGE)));
    http::Post(server, "/detect_country/:number",
               [shared](const http::Request& req, http::Response& res, const http::Body&) {
                   auto answer = phone::DetectCountry(*shared, http::PathParam(req, 0));
                   http::Reply(res, answer.status, answer.body);
               });
}

}  // namespace api

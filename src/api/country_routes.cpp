/*
 * Answers country lookups for one number from a detector shared by all calls; the handler's
 * shared_ptr keeps it alive after registration returns.
 */
#include "api/country_routes.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "phone/country.h"

namespace api {

void RegisterDetectCountryRoute(http::Server& server, db::Pool& pool, std::chrono::seconds maxAge) {
    // A negative age is raised to zero, so the detector never receives a negative duration.
    auto shared = std::make_shared<phone::SharedCountryDetector>(
        pool, std::max(std::chrono::seconds(0), maxAge));
    http::Post(server, "/detect_country/:number",
               [shared](const http::Request& req, http::Response& res, const http::Body&) {
                   auto answer = phone::DetectCountry(*shared, http::PathParam(req, 0));
                   if (!answer.ok()) return http::ReplyError(res, answer.error());
                   http::Reply(res, 200, *answer);
               });
}

}  // namespace api

/*
 * Registers the route that hands the number from the path to the DetectCountry overload taking the
 * pool.
 */
#include "phone/detect_country_route.h"

#include "phone/country.h"

namespace phone {

void RegisterDetectCountryRoute(service::http::Server& server, db::Pool& pool) {
    // The handler keeps a reference to pool, so pool must outlive the server's use of this route.
    service::http::Post(server, "/detect_country/:number",
                        [&pool](const service::http::Request& req, service::http::Response& res,
                                const service::http::Body&) {
                            auto answer = DetectCountry(pool, service::http::PathParam(req, 0));
                            service::http::Reply(res, answer.status, answer.body);
                        });
}

}  // namespace phone

/*
 * Checks a campaign template and answers with the matches found. CheckThesaurus returns status and
 * body as a value, and the registered route only writes them out. The pool, the thesaurus and the
 * cache are captured by reference, so all requests share them.
 */
#include "api/thesaurus_routes.h"

#include "base/log.h"

namespace api {

base::Error BindRouteThesaurus(const http::Body& body, text::SRouteThesaurus& out) {
    // Only the customer is required; an empty template is left for CheckThesaurus to answer.
    return http::Binder(body, "SRouteThesaurus")
        .Int("CustomerId", "customer_id", out.CustomerId, {.required = true})
        .Text("TemplateText", "template_text", out.TemplateText)
        .TextList("Fields", "fields", out.Fields)
        .Finish();
}

http::Answer CheckThesaurus(const http::Body& body, db::Pool& pool, text::Thesaurus& thesaurus,
                            text::ThesaurusCache& cache, const text::UnixClock& clock) {
    text::SRouteThesaurus request;
    if (auto err = BindRouteThesaurus(body, request); !err.ok()) {
        base::Log().Error(err.text());
        return {400, nlohmann::json{{"error", err.text()}}};
    }
    // Comes after binding, so a missing customer is still a 400, and before the check, so an empty
    // template never touches the pool.
    if (request.TemplateText.empty()) {
        return {200, nlohmann::json{{"data", nlohmann::json::array()}, {"template_text", ""}}};
    }
    auto matches = text::CheckTemplate(request, pool, thesaurus, cache, clock);
    // Made an array explicitly: with no matches a default value would be written as null, not [].
    nlohmann::json data = nlohmann::json::array();
    for (const auto& m : matches) data.push_back(m);
    return {200,
            nlohmann::json{{"data", std::move(data)}, {"template_text", request.TemplateText}}};
}

void RegisterThesaurusRoutes(http::Server& server, db::Pool& pool, text::Thesaurus& thesaurus,
                             text::ThesaurusCache& cache) {
    http::Post(server, "/campaign/checkThesaurus",
               [&pool, &thesaurus, &cache](const http::Request&, http::Response& res,
                                           const http::Body& body) {
                   http::Answer answer = CheckThesaurus(body, pool, thesaurus, cache);
                   http::Reply(res, answer.status, answer.body);
               });
}

}  // namespace api

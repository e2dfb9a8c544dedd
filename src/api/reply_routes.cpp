#include "api/reply_routes.h"

#include <memory>

#include "base/log.h"
#include "service/config.h"

namespace api {

base::Error BindRouteProcessReply(const http::Body& body, reply::SRouteProcessReply& out) {
    return http::Binder(body, "SRouteProcessReply")
        .Text("MessageId", "message_id", out.MessageId)
        .Text("TemplateText", "template_text", out.TemplateText)
        .Int("CampaignId", "campaign_id", out.CampaignId)
        .Int("RelatedCampaignId", "related_campaign_id", out.RelatedCampaignId)
        .Finish();
}

void RegisterReplyRoutes(http::Server& server, db::Pool& pool, text::Thesaurus& thesaurus,
                         text::ThesaurusCache& cache, base::Rng& generator,
                         std::mutex& generatorMutex, shortlink::ShortLinkHolders& holders) {
    auto deps = std::make_shared<reply::ReplyDeps>(
        reply::ReplyDeps{pool, thesaurus, cache, generator, generatorMutex, holders});
    http::Post(server, "/campaign/reply",
               [deps](const http::Request&, http::Response& res, const http::Body& body) {
                   reply::SRouteProcessReply request;
                   if (auto err = BindRouteProcessReply(body, request); !err.ok()) {
                       base::Log().Error(err.text());
                       return http::ReplyError(res, 400, err.text());
                   }
                   reply::ReplyAnswer answer =
                       reply::ProcessReply(request, *deps, service::Cfg().MAX_REPLIES_COUNT);
                   if (answer.status != 200)
                       return http::ReplyError(res, answer.status, answer.error);
                   res.status = 200;
                   res.body.clear();
               });
}

}  // namespace api

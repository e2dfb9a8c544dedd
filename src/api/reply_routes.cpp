/*
 * Binds a reply request from the body and hands it to reply::ProcessReply, answering 200 with an
 * empty body or the error that came back.
 */
#include "api/reply_routes.h"

#include <memory>

#include "base/log.h"

namespace api {

base::Error BindRouteProcessReply(const http::Body& body, reply::SRouteProcessReply& out) {
    // No field is marked required, so a missing one is no error at this stage.
    return http::Binder(body, "SRouteProcessReply")
        .Text("MessageId", "message_id", out.MessageId)
        .Text("TemplateText", "template_text", out.TemplateText)
        .Int("CampaignId", "campaign_id", out.CampaignId)
        .Int("RelatedCampaignId", "related_campaign_id", out.RelatedCampaignId)
        .Finish();
}

void RegisterReplyRoutes(http::Server& server, db::Pool& pool, text::Thesaurus& thesaurus,
                         text::ThesaurusCache& cache, base::Rng& generator,
                         std::mutex& generatorMutex, shortlink::ShortLinkHolders& holders,
                         double maxReplies) {
    // Copies of the handler share this one bundle, which lives as long as the handler does.
    auto deps = std::make_shared<reply::ReplyDeps>(
        reply::ReplyDeps{pool, thesaurus, cache, generator, generatorMutex, holders});
    http::Post(
        server, "/campaign/reply",
        [deps, maxReplies](const http::Request&, http::Response& res, const http::Body& body) {
            reply::SRouteProcessReply request;
            if (auto err = BindRouteProcessReply(body, request); !err.ok()) {
                base::Log().Error(err.text());
                return http::ReplyError(res, 400, err.text());
            }
            // Unlike a binding error, which is always a 400, this error goes to ReplyError whole,
            // with no status chosen here.
            if (auto err = reply::ProcessReply(request, *deps, maxReplies); !err.ok())
                return http::ReplyError(res, err);
            res.status = 200;
            res.body.clear();
        });
}

}  // namespace api

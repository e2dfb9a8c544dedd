#include "api/routes.h"

#include "api/campaign_routes.h"
#include "api/country_routes.h"
#include "api/errors_routes.h"
#include "api/import_routes.h"
#include "api/ops_routes.h"
#include "api/preview_routes.h"
#include "api/progress_routes.h"
#include "api/reply_routes.h"
#include "api/thesaurus_routes.h"
#include "api/upload_routes.h"
#include "service/config.h"

namespace api {

void RegisterRoutes(http::Server& server, const RouteDeps& d) {
    RegisterErrorsRoute(server);
    RegisterCancelRoute(server, d.queue);
    RegisterProgressRoutes(server, d.pool, service::Cfg().IMPORT_EVENT_STREAMS);
    RegisterStopListRoutes(server, d.queue);
    RegisterContactRoutes(server, d.queue);
    RegisterCampaignImportRoutes(server, d.queue, d.thesaurus, d.thesaurusCache);
    RegisterShortLinkBookRoutes(server, d.queue);
    RegisterNumberLookupRoutes(server, d.queue);
    RegisterDetectCountryRoute(server, d.pool);
    RegisterThesaurusRoutes(server, d.pool, d.thesaurus, d.thesaurusCache);
    RegisterPreviewRoutes(server, d.pool, d.thesaurus, d.thesaurusCache);
    RegisterUploadRoutes(server, d.uploadSets);
    RegisterReplyRoutes(server, d.pool, d.thesaurus, d.thesaurusCache, d.replyGenerator,
                        d.replyGeneratorMutex, d.shortlinkHolders);
    RegisterOpsRoutes(server, d.queue, d.pool);
    if (d.queue.InDatabase()) {
        text::Thesaurus& thesaurus = d.thesaurus;
        text::ThesaurusCache& cache = d.thesaurusCache;
        d.queue.SetJobBuilder(DatabaseJobBuilder({
            {service::kImportContacts, [](int64_t id) { return ContactImportRequest(id); }},
            {service::kImportCampaign,
             [&thesaurus, &cache](int64_t) { return CampaignImportRequest(thesaurus, cache); }},
            {service::kImportStopList, [](int64_t) { return StopListImportRequest(); }},
            {service::kImportShortLinkBook,
             [](int64_t id) { return ShortLinkBookImportRequest(id); }},
            {service::kImportNumberLookup, [](int64_t) { return NumberLookupImportRequest(); }},
        }));
    }
    InstallRequestGate(server, d.apiToken);
    LogRoutes();
}

}  // namespace api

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

namespace api {

void RegisterRoutes(http::Server& server, const RouteDeps& d) {
    const ImportDeps imports = ImportDepsOf(d.queue, d.pool, d.settings);
    RegisterErrorsRoute(server, d.settings.errors_dir);
    RegisterCancelRoute(server, imports);
    RegisterProgressRoutes(server, d.pool, d.settings.event_streams, d.settings.errors_dir);
    RegisterStopListRoutes(server, imports);
    RegisterContactRoutes(server, imports);
    RegisterCampaignImportRoutes(server, imports, d.thesaurus, d.thesaurus_cache);
    RegisterShortLinkBookRoutes(server, imports);
    RegisterNumberLookupRoutes(server, imports);
    RegisterDetectCountryRoute(server, d.pool, d.settings.detect_country_max_age);
    RegisterThesaurusRoutes(server, d.pool, d.thesaurus, d.thesaurus_cache);
    RegisterPreviewRoutes(server, d.pool, d.thesaurus, d.thesaurus_cache);
    RegisterUploadRoutes(server, imports.sources, d.upload_sets, d.settings.names_dir);
    RegisterReplyRoutes(server, d.pool, d.thesaurus, d.thesaurus_cache, d.reply_generator,
                        d.reply_generator_mutex, d.shortlink_holders, d.settings.max_replies);
    RegisterOpsRoutes(server, d.queue, d.pool);
    if (d.queue.InDatabase()) {
        text::Thesaurus& thesaurus = d.thesaurus;
        text::ThesaurusCache& cache = d.thesaurus_cache;
        d.queue.SetJobBuilder(DatabaseJobBuilder(
            imports,
            {
                {service::kImportContacts,
                 [imports](int64_t id) { return ContactImportRequest(id, imports); }},
                {service::kImportCampaign,
                 [&thesaurus, &cache](int64_t) { return CampaignImportRequest(thesaurus, cache); }},
                {service::kImportStopList, [](int64_t) { return StopListImportRequest(); }},
                {service::kImportShortLinkBook,
                 [](int64_t id) { return ShortLinkBookImportRequest(id); }},
                {service::kImportNumberLookup,
                 [imports](int64_t) { return NumberLookupImportRequest(imports); }},
            }));
    }
    InstallRequestGate(server, d.settings.api_token);
    LogRoutes();
}

}  // namespace api

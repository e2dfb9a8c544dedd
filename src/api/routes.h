#pragma once
// Every route of the service, registered in one call at start-up. The objects named here are
// process-wide and must outlive the server.
//
//     api::RegisterRoutes(server, {.queue = importQueue, .pool = pool, ..., .settings = settings});

#include <memory>
#include <mutex>
#include <string>

#include "api/server.h"
#include "api/settings.h"
#include "api/upload_routes.h"
#include "base/rng.h"
#include "db/pg.h"
#include "queue/queue.h"
#include "shortlink/holders.h"
#include "text/thesaurus.h"

namespace api {

struct RouteDeps {
    queue::Queue& queue;
    db::Pool& pool;
    text::Thesaurus& thesaurus;
    text::ThesaurusCache& thesaurus_cache;
    std::shared_ptr<const UploadSets> upload_sets;
    // The reply endpoint's generator (seeded with 0 at start) and the mutex its draws take.
    base::Rng& reply_generator;
    std::mutex& reply_generator_mutex;
    shortlink::ShortLinkHolders& shortlink_holders;
    Settings settings;
};

// Registers every route, installs the request gate and logs the route list (debug level).
void RegisterRoutes(http::Server& server, const RouteDeps& deps);

}  // namespace api

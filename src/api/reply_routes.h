#pragma once
// POST /campaign/reply (reply/reply.h does the work).
//
// Wiring at start-up (all objects process-wide, outliving the server):
//
//     static base::Rng replyGenerator(0);  // seeded with 0: the sequence repeats every start
//     static std::mutex replyGeneratorMutex;
//     api::RegisterReplyRoutes(server, pool, thesaurus, thesaurusCache, replyGenerator,
//                              replyGeneratorMutex, shortlinkHolders);

#include <mutex>

#include "api/server.h"
#include "base/error.h"
#include "base/rng.h"
#include "db/pg.h"
#include "reply/reply.h"
#include "shortlink/holders.h"
#include "text/thesaurus.h"

namespace api {

base::Error BindRouteProcessReply(const http::Body& body, reply::SRouteProcessReply& out);

// Registers POST "/campaign/reply"; no follow-up is stored once a chain would reach
// `maxReplies` (MAX_REPLIES_COUNT). Every object must outlive the server.
void RegisterReplyRoutes(http::Server& server, db::Pool& pool, text::Thesaurus& thesaurus,
                         text::ThesaurusCache& cache, base::Rng& generator,
                         std::mutex& generatorMutex, shortlink::ShortLinkHolders& holders,
                         double maxReplies);

}  // namespace api

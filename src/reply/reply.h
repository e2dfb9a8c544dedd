#pragma once
// The follow-up message of a conversation (POST /campaign/reply, api/reply_routes.h). The caller
// names the message that was answered, the follow-up's template, the campaign whose settings apply
// and the campaign under which the follow-up is stored. The template is rendered with the fields of
// the message that started the conversation, gets a short link when the campaign uses short
// links, and is stored through the database function insert_campaign_message. A chain of
// replies counts its length in the placeholders (reply_number, initial_message_id) and stops at
// MAX_REPLIES_COUNT.
//
// Wiring at start-up (all objects process-wide, outliving the server):
//
//     static base::Rng replyGenerator(0);  // seeded with 0: the sequence repeats every start
//     static std::mutex replyGeneratorMutex;
//     api::RegisterReplyRoutes(server, pool, thesaurus, thesaurusCache, replyGenerator,
//                              replyGeneratorMutex, shortlinkHolders);

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rng.h"
#include "campaign_tables/records.h"
#include "db/object_store.h"
#include "db/pg.h"
#include "shortlink/holders.h"
#include "text/thesaurus.h"

namespace reply {

inline constexpr const char* kCampaignMessageNotFound = "campaign message not found";
inline constexpr const char* kCampaignNotFound = "campaign not found";

// The request; no field is required.
struct SRouteProcessReply {
    std::string MessageId;          // "message_id": the message that was answered
    std::string TemplateText;       // "template_text": the follow-up's template
    int64_t CampaignId = 0;         // "campaign_id": customer, defaults and link settings
    int64_t RelatedCampaignId = 0;  // "related_campaign_id": where the follow-up is stored
};

// A message row of a message partition.
struct SCampaignMessage {
    std::string MessageId;
    int64_t CampaignId = 0;
    std::optional<int64_t> CustomerId;
    std::optional<std::string> SrcAddress;
    std::string DstAddress;
    std::optional<std::string> SimPhoneNumber;
    std::optional<std::string> MessageText;
    std::optional<std::string> Encoding;
    std::optional<int64_t> TotalSegments;
    bool IgnoreStopList = false;
    nlohmann::json Placeholders;  // null when the column is NULL
    std::optional<int64_t> UrlExtra;

    static const db::PGFieldList<SCampaignMessage>& PGFields();
};

// The partition that holds a message: "message_" and the six characters after the id's
// leading letter (M000000123-000000000005 lies in message_000000). Only six decimal digits are
// accepted there, so a message id can never name another table or carry SQL; anything else
// gives nothing.
std::optional<std::string> CampaignMessagePartition(std::string_view messageId);

// Reads one message from its partition; "campaign message not found" when the id names no
// partition, a partition that does not exist, or no message; else the database error.
base::Result<SCampaignMessage> GetCampaignMessage(db::Pool& pool, std::string_view messageId);

// Reads a campaign record; "campaign not found", or the database error.
base::Result<campaign_tables::SCampaign> GetCampaign(db::Pool& pool, int64_t campaignId);

// "select insert_campaign_message($1, ..., $10)": the database assigns the message id and the
// partition. An absent src_address is sent as the empty text.
base::Error SaveCampaignMessage(db::Pool& pool, const SCampaignMessage& message);

// The process-wide objects the endpoint uses. The generator is seeded with 0 at start and
// only drawn from under `generator_mutex`, one request's draws at a time.
struct ReplyDeps {
    db::Pool& pool;
    text::Thesaurus& thesaurus;
    text::ThesaurusCache& cache;
    base::Rng& generator;
    std::mutex& generator_mutex;
    shortlink::ShortLinkHolders& holders;
};

// The endpoint after binding: reads the messages and the campaign, renders and stores the
// follow-up. No follow-up is stored once the chain would reach `max_replies` (MAX_REPLIES_COUNT).
// No error whether a message was stored or not (a failure to store is only logged). A failure to
// read the answered or initial message or the campaign is refused as an invalid argument carrying
// the failure's text, a database error as much as a missing row (the endpoint answers 400
// {"error": text}).
base::Error ProcessReply(const SRouteProcessReply& request, ReplyDeps& deps, double max_replies);

}  // namespace reply

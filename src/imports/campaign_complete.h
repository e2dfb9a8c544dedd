#pragma once
// The end of a campaign job: the staged messages are numbered and moved into the campaign's
// message partition, the recipients' contacts and contact history are marked, the short link
// book counters grow, and the campaign row with its reply actions is inserted.
//
// Message ids: "M", the campaign id left-padded with "0" to 9 characters (lpad keeps only the
// first 9 of a longer id), "-", and the message's number within the campaign left-padded to
// 12 characters: campaign 123's fifth message is M000000123-000000000005.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "db/pg.h"

namespace imports {

// The steps of the completion, as a failure's text names them ("<step> failed: <error>").
inline constexpr const char* kStepMove = "moving the messages";
inline constexpr const char* kStepContacts = "updating the contacts and their history";
inline constexpr const char* kStepShortLinks = "updating the short link counters";
inline constexpr const char* kStepCampaign = "saving the campaign";
inline constexpr const char* kStepReplyActions = "saving the reply actions";
std::string StepError(std::string_view step, const base::Error& err);

// Contact ids of a book lie in [book id * 1e9, (book id + 1) * 1e9): at most 1000 parts of a
// million ids each, and book ids whose ids fit in a signed 64-bit integer.
inline constexpr int64_t kMaxContactParts = 1000;
inline constexpr int64_t kMaxPhoneBookId = 9223372035;
// The number of contact parts of a book whose counter is `contactIdSeq` (every started million
// counts), at most kMaxContactParts.
int64_t ContactParts(int64_t contactIdSeq);

// "<prefix>_" and id / 1000 left-padded with "0" to 6 digits: message_000123 for 123456.
std::string GetPartitionName(std::string_view prefix, int64_t id);

// Adds `count` to the partition's message count; returns the new count.
base::Result<int64_t> UpdateCampaignPartition(db::Pool& db, int64_t partitionId, int64_t count);

// The message partition of a campaign as the database names it.
base::Result<std::string> GetPartitionByCampaignId(db::Pool& db, int64_t campaignId,
                                                   const base::Logger& log);

// What the move needs of the campaign.
struct CampaignMoveInfo {
    int64_t campaign_id = 0;
    bool boost = false;
    bool geo_clicker_detection = false;  // logged only
    int64_t boost_group_size = 1;        // logged only
};

// Numbers and moves the staged messages of an import into the message partition; returns the
// number of messages inserted. In boost mode they are numbered by url extra, then text, so the
// members of a boost group get consecutive ids.
base::Result<int64_t> TempCampaignMove(db::Pool& db, int64_t importId, const CampaignMoveInfo& c,
                                       const base::Logger& log);

// Marks the campaign on the staged recipients' contacts and adds "campaign" to their history,
// one contact partition (a million ids) at a time. Missing partitions are skipped.
base::Error UpdateContactHistory(db::Pool& db, int64_t importId, int64_t phoneBookId,
                                 int64_t campaignId, const base::Logger& log);

// Adds to each short link book entry the number of the campaign's messages that carry it.
base::Error UpdateShortLinkCount(db::Pool& db, int64_t bookId, int64_t campaignId,
                                 const base::Logger& log);

}  // namespace imports

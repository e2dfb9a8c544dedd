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

// "<prefix>_" and id / 1000 left-padded with "0" to 6 digits: message_000123 for 123456.
std::string GetPartitionName(std::string_view prefix, int64_t id);

// Adds `count` to the partition's message count; returns the new count.
base::Result<int64_t> UpdateCampaignPartition(db::Pool& db, int64_t partitionId, int64_t count);

// The message partition of a campaign as the database names it.
base::Result<std::string> GetPartitionByCampaignId(db::Pool& db, int64_t campaignId,
                                                   const base::Logger& log);

// What the move needs of the campaign.
struct CampaignMoveInfo {
    int64_t campaignId = 0;
    bool boost = false;
    bool geoClickerDetection = false;  // logged only
    int64_t boostGroupSize = 1;        // logged only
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

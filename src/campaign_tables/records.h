#pragma once
// The rows of the campaign's own tables as the service reads and writes them: the campaign
// (table campaign) and its reply actions with their keywords (reply_action, reply_keyword).
// The campaign import inserts them; reply processing reads the campaign.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/object_store.h"

namespace campaign_tables {

// The campaign row (table campaign): written once by the campaign import, read by replies.
struct SCampaign {
    int64_t CampaignId = 0;
    db::Uuid CampaignUuid;
    int64_t CustomerId = 0;
    std::optional<int64_t> WebUserId;
    std::string CampaignName;
    // Columns the platform may leave NULL read as nullopt; the import always writes them.
    std::optional<std::string> Attachment;
    std::optional<int64_t> CountryId;
    std::optional<std::string> SrcAddress;
    nlohmann::json MessageTemplates;
    bool ScheduleEnabled = false;
    std::optional<std::string> ScheduleTz;
    std::optional<std::string> ScheduleTimes;
    std::optional<std::string> CampaignDescription;
    bool Boost = false;
    nlohmann::json Params;
    std::optional<std::string> ImpressionUrl;
    std::optional<int64_t> ConnectionId;
    std::optional<int64_t> ReplyConnectionId;
    // The JSON text, "null" when none was sent: the column then holds the JSON value null, not
    // SQL NULL. Rows written elsewhere with SQL NULL read as nullopt.
    std::optional<std::string> ConversationTemplate;
    int64_t SmsTotal = 0;
    int64_t SmsNew = 0;
    int64_t SmsFailed = 0;
    int64_t MessagesTotal = 0;
    int64_t MessagesFailedTotal = 0;
    std::optional<int64_t> PhoneBookId;

    static const db::PGFieldList<SCampaign>& PGFields();
};

// Reply action tables.
struct SReplyAction {
    int64_t Id = 0;
    int64_t ActionType = 0;
    int64_t CampaignId = 0;
    std::string MessageTemplate;
    static const db::PGFieldList<SReplyAction>& PGFields();
};

struct SReplyKeyword {
    int64_t Id = 0;
    std::string KeywordText;
    int64_t ReplyActionId = 0;
    static const db::PGFieldList<SReplyKeyword>& PGFields();
};

}  // namespace campaign_tables

#pragma once
// The campaign's settings declared once. Every setting of SRouteCampaign that the request
// binder reads, in binding order, with its name in binding errors, its request key and, when
// the campaign keeps it in its params JSON, its key there. The binder (api/campaign_routes.cpp)
// and CampaignParams both walk this table; the message templates and reply actions are read
// on their own.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "imports/campaign.h"

namespace imports {

struct CampaignField {
    using Member = std::variant<int64_t SRouteCampaign::*, double SRouteCampaign::*,
                                bool SRouteCampaign::*, std::string SRouteCampaign::*,
                                std::optional<std::vector<std::string>> SRouteCampaign::*,
                                std::optional<std::vector<int64_t>> SRouteCampaign::*,
                                std::optional<std::map<std::string, std::string>> SRouteCampaign::*,
                                nlohmann::json SRouteCampaign::*>;

    const char* field;  // "ShortLinkType"
    const char* key;    // "shortlink_type"
    const char* param;  // key in the params JSON; nullptr: not kept there
    Member member;
    bool required = false;
};

// Every bound setting, in binding order.
const std::vector<CampaignField>& CampaignFields();

}  // namespace imports

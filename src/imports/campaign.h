#pragma once
// The campaign import: POST /campaign/import turns a list of recipients into an SMS campaign.
//
// The request names a row source, the campaign's settings and the column mapping. The job
// reserves a campaign id and its message partition, builds the campaign record in memory,
// renders one message per recipient row into the staging table tmp_campaign_<import id>
// (campaign_builder.h) and finally moves the messages into the message partition, updates the
// recipients' contacts and history, the short link book counters, and inserts the campaign row
// with its reply actions (campaign_complete.h). No campaign row exists before that last step.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "campaign_tables/records.h"
#include "db/mango.h"
#include "db/object_store.h"
#include "db/pg.h"
#include "imports/pipeline.h"
#include "phone/country.h"
#include "render/message.h"
#include "service/import_record.h"
#include "shortlink/book.h"
#include "shortlink/replace_url.h"
#include "shortlink/shortlink.h"
#include "text/thesaurus.h"

namespace imports {

using campaign_tables::SCampaign;
using campaign_tables::SReplyAction;
using campaign_tables::SReplyKeyword;

struct SRouteReplyAction {
    std::string Keywords;  // separated by white space
    int64_t ActionType = 0;
    std::string MessageTemplate;
};

// The campaign's settings as sent. Lists that were not sent stay nullopt (null in params).
struct SRouteCampaign {
    int64_t CountryId = 0;
    std::string CampaignName;
    std::string CampaignDescription;
    std::string SrcAddress;
    int64_t ConnectionId = 0;
    int64_t ReplyConnectionId = 0;
    std::vector<render::SMessageTemplate> MessageTemplates;
    std::string Attachment;
    std::optional<std::map<std::string, std::string>> Defaults;
    bool ScheduleEnabled = false;
    std::string ScheduleTz;
    std::string ScheduleTimes;
    int64_t ShortLinkBookId = 0;
    std::string ShortLinkType;
    std::string ShortLinkDesktop;
    std::string ShortLinkMobile;
    std::string ShortLinkPreview;
    std::optional<std::vector<std::string>> ShortLinkHosts;
    std::optional<std::vector<std::string>> ShortLinkHashtags;
    bool ShortLinkTrackMessage = false;
    bool ShortLinkProtocol = false;
    int64_t ShortLinkRedirectLimit = 0;
    std::string ShortLinkExpireTs;
    bool ShortLinkUseSubdomain = false;
    bool ShortLinkUseDomainsSequentially = false;
    bool ShortLinkGeoClickerDetection = false;
    bool BoostMode = false;
    std::string ImpressionUrl;
    std::optional<std::vector<SRouteReplyAction>> ReplyActions;
    nlohmann::json ConversationTemplate;  // an object, or null when not sent
    bool ClickRateMonitoringEnabled = false;
    int64_t ClickRateMonitoringCheckLastItems = 0;
    double ClickRateMonitoringClickRateLimit = 0;
    bool FilteringRateMonitoringEnabled = false;
    int64_t FilteringRateMonitoringCheckLastItems = 0;
    double FilteringRateMonitoringFilteringRateLimit = 0;
    bool DomainFilteringRateMonitoringEnabled = false;
    int64_t DomainFilteringRateMonitoringCheckLastItems = 0;
    double DomainFilteringRateMonitoringFilteringRateLimit = 0;
    bool DomainClickRateMonitoringEnabled = false;
    int64_t DomainClickRateMonitoringCheckLastItems = 0;
    double DomainClickRateMonitoringClickRateLimit = 0;
    bool SmsHeartbeatEnabled = false;
    int64_t SmsHeartbeatTestEveryItems = 0;
    std::optional<std::vector<int64_t>> SmsHeartbeatOperators;
    int64_t SmsHeartbeatTestsPerCreativeOperator = 0;
    int64_t SmsHeartbeatPassRateLimit = 0;
    bool SmsHeartbeatKeepTestingEnabled = false;
    int64_t SmsHeartbeatKeepTestingIntervalMinutes = 0;
    int64_t BoostGroupSize = 0;
};

// The JSON of the templates: [{"id", "text", "enabled"}, ...] in the request's order.
nlohmann::json MessageTemplatesJson(const std::vector<render::SMessageTemplate>& templates);

class CampaignImport;
// The params object of a campaign job (lists not sent and absent defaults are null).
nlohmann::json CampaignParams(const CampaignImport& job);

// The keywords of a reply action: split at runs of white space, empty pieces dropped.
std::vector<std::string> SplitKeywords(const std::string& keywords);

// Stores the reply actions of a campaign in order; an action without keywords is skipped.
// Stops at the first failed insert (rows already inserted stay) and returns its error.
base::Error SaveReplyActions(db::Pool& db, int64_t campaignId,
                             const std::vector<SRouteReplyAction>& actions);

// "select o_partition_id, o_campaign_id from get_campaign_partition($1, $2)".
struct CampaignPartition {
    int64_t partition_id = 0;
    int64_t campaign_id = 0;
};
base::Result<CampaignPartition> CreateCampaignPartition(db::Pool& db, int64_t customerId,
                                                        int64_t kind);

// Boost grouping state shared by the row workers of one job (guarded by hashes_mutex).
struct BoostState;

// What preparation found and built; read by the row workers and the merge.
struct CampaignPlan {
    CampaignPlan();
    CampaignPlan(CampaignPlan&&) noexcept;
    CampaignPlan& operator=(CampaignPlan&&) noexcept;
    ~CampaignPlan();

    SRouteCampaign settings;  // the campaign's settings as sent
    int64_t phone_cut = 0;
    std::string phone_add;
    int64_t phone_book_id = 0;
    text::Thesaurus* thesaurus = nullptr;  // the process-wide store, or null
    // The customer's thesaurus, held from the job's start for as long as the plan lives.
    text::ThesaurusHold thesaurus_hold;
    std::shared_ptr<phone::SCountryDetector> detector;
    const phone::SCountry* country = nullptr;
    // Shared by the row workers; all three are safe from many threads.
    std::shared_ptr<shortlink::SShortLinkRoundRobin> round_robin;  // "shortlinks_book" only
    std::unique_ptr<shortlink::SShortLinkGenerator> generator;
    std::unique_ptr<BoostState> boost;
    // The link settings, the domains of the hashtags added to the hosts.
    shortlink::LinkSettings links;
    int phone_index = -1;
    int address_index = -1;
    service::Customer customer;
    text::GroupMapPtr groups;
    text::FieldMap defaults;
    // Reserved in preparation.
    int64_t campaign_id = 0;
    int64_t partition_id = 0;
    // The campaign record, completed with the counters and inserted by the merge.
    SCampaign record;
};

// The campaign import kind: the request's settings, set before the job is queued.
class CampaignImport final : public Kind<CampaignPlan> {
public:
    SRouteCampaign settings;
    int64_t phone_cut = 0;
    std::string phone_add;
    text::Thesaurus* thesaurus = nullptr;             // the process-wide store
    text::ThesaurusCache* thesaurus_cache = nullptr;  // its record of use (with the store)
    int64_t phone_book_id = 0;
    int64_t folder_id = 0;
    std::string source_type;
    std::string source_name;

    KindInfo Info() const override;
    base::Result<CampaignPlan> Prepare(JobContext& ctx) const override;
    std::unique_ptr<RowWorker> NewRowWorker(JobContext& ctx,
                                            const CampaignPlan& plan) const override;
    // Follow-up: the campaign partition's row count and the short link domains' last use
    // (failures are logged only).
    base::Result<Merged> Merge(JobContext& ctx, db::Pool& tx, const CampaignPlan& plan,
                               const service::ImportCounts& counts) const override;
};

}  // namespace imports

#include "imports/campaign.h"
#include "imports/job_prepare.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "imports/campaign_builder.h"
#include "imports/campaign_complete.h"

namespace imports {
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Records

const db::PGFieldList<SCampaign>& SCampaign::PGFields() {
    static const db::PGFieldList<SCampaign> fields{
        {"campaign_id", &SCampaign::CampaignId},
        {"campaign_uuid", &SCampaign::CampaignUuid},
        {"customer_id", &SCampaign::CustomerId},
        {"web_user_id", &SCampaign::WebUserId},
        {"campaign_name", &SCampaign::CampaignName},
        {"attachment_id", &SCampaign::Attachment},
        {"country_id", &SCampaign::CountryId},
        {"src_address", &SCampaign::SrcAddress},
        {"message_templates", &SCampaign::MessageTemplates},
        {"schedule_enabled", &SCampaign::ScheduleEnabled},
        {"schedule_tz", &SCampaign::ScheduleTz},
        {"schedule_times", &SCampaign::ScheduleTimes},
        {"campaign_description", &SCampaign::CampaignDescription},
        {"boost", &SCampaign::Boost},
        {"params", &SCampaign::Params},
        {"impression_url", &SCampaign::ImpressionUrl},
        {"connection_id", &SCampaign::ConnectionId},
        {"reply_connection_id", &SCampaign::ReplyConnectionId},
        {"conversation_template", &SCampaign::ConversationTemplate},
        {"sms_total", &SCampaign::SmsTotal},
        {"sms_new", &SCampaign::SmsNew},
        {"sms_failed", &SCampaign::SmsFailed},
        {"messages_total", &SCampaign::MessagesTotal},
        {"messages_failed_total", &SCampaign::MessagesFailedTotal},
        {"address_book_id", &SCampaign::PhoneBookId},
    };
    return fields;
}

const db::PGFieldList<SReplyAction>& SReplyAction::PGFields() {
    static const db::PGFieldList<SReplyAction> fields{
        {"id", &SReplyAction::Id},
        {"action_type", &SReplyAction::ActionType},
        {"campaign_id", &SReplyAction::CampaignId},
        {"message_template", &SReplyAction::MessageTemplate},
    };
    return fields;
}

const db::PGFieldList<SReplyKeyword>& SReplyKeyword::PGFields() {
    static const db::PGFieldList<SReplyKeyword> fields{
        {"id", &SReplyKeyword::Id},
        {"keyword_text", &SReplyKeyword::KeywordText},
        {"reply_action_id", &SReplyKeyword::ReplyActionId},
    };
    return fields;
}

Json MessageTemplatesJson(const std::vector<SMessageTemplate>& templates) {
    Json arr = Json::array();
    for (const auto& t : templates)
        arr.push_back({{"id", t.Id}, {"text", t.Text}, {"enabled", t.Enabled}});
    return arr;
}

Json CampaignParams(const SCampaignImporter& j) {
    auto list = [](const auto& opt) -> Json { return opt ? Json(*opt) : Json(); };
    Json replies;
    if (j.ReplyActions) {
        replies = Json::array();
        for (const auto& a : *j.ReplyActions)
            replies.push_back({{"keywords", a.Keywords},
                               {"action_type", a.ActionType},
                               {"message_template", a.MessageTemplate}});
    }
    return Json{
        {"shortlink_book_id", j.ShortLinkBookId},
        {"shortlink_type", j.ShortLinkType},
        {"shortlink_domains", list(j.ShortLinkHosts)},
        {"shortlink_hashtags", list(j.ShortLinkHashtags)},
        {"shortlink_track", true},
        {"shortlink_protocol", j.ShortLinkProtocol},
        {"shortlink_redirect_limit", j.ShortLinkRedirectLimit},
        {"shortlink_expire_ts", j.ShortLinkExpireTs},
        {"shortlink_desktop", j.ShortLinkDesktop},
        {"shortlink_preview", j.ShortLinkPreview},
        {"shortlink_mobile", j.ShortLinkMobile},
        {"reply_actions", replies},
        {"shortlink_use_subdomain", j.ShortLinkUseSubdomain},
        {"shortlink_use_domains_sequentially", j.ShortLinkUseDomainsSequentially},
        {"shortlink_geo_clicker_detection", j.ShortLinkGeoClickerDetection},
        {"subst_defaults", list(j.Defaults)},
        {"click_rate_monitoring_enabled", j.ClickRateMonitoringEnabled},
        {"click_rate_monitoring_check_last_items", j.ClickRateMonitoringCheckLastItems},
        {"click_rate_monitoring_click_rate_limit", j.ClickRateMonitoringClickRateLimit},
        {"domain_click_rate_monitoring_enabled", j.DomainClickRateMonitoringEnabled},
        {"domain_click_rate_monitoring_check_last_items",
         j.DomainClickRateMonitoringCheckLastItems},
        {"domain_click_rate_monitoring_click_rate_limit",
         j.DomainClickRateMonitoringClickRateLimit},
        {"filtering_rate_monitoring_enabled", j.FilteringRateMonitoringEnabled},
        {"filtering_rate_monitoring_check_last_items", j.FilteringRateMonitoringCheckLastItems},
        {"filtering_rate_monitoring_filtering_rate_limit",
         j.FilteringRateMonitoringFilteringRateLimit},
        {"domain_filtering_rate_monitoring_enabled", j.DomainFilteringRateMonitoringEnabled},
        {"domain_filtering_rate_monitoring_check_last_items",
         j.DomainFilteringRateMonitoringCheckLastItems},
        {"domain_filtering_rate_monitoring_filtering_rate_limit",
         j.DomainFilteringRateMonitoringFilteringRateLimit},
        {"sms_heartbeat_enabled", j.SmsHeartbeatEnabled},
        {"sms_heartbeat_test_every_items", j.SmsHeartbeatTestEveryItems},
        {"sms_heartbeat_operators", list(j.SmsHeartbeatOperators)},
        {"sms_heartbeat_tests_per_creative_operator", j.SmsHeartbeatTestsPerCreativeOperator},
        {"sms_heartbeat_pass_rate_limit", j.SmsHeartbeatPassRateLimit},
        {"sms_heartbeat_keep_testing_enabled", j.SmsHeartbeatKeepTestingEnabled},
        {"sms_heartbeat_keep_testing_interval_minutes", j.SmsHeartbeatKeepTestingIntervalMinutes},
        {"campaign_source_type", j.SourceType},
        {"campaign_source_name", j.SourceName},
        {"folder_id", j.FolderId},
        {"boost_group_size", j.BoostGroupSize},
    };
}

std::vector<std::string> SplitKeywords(const std::string& keywords) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : keywords) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

base::Error SaveReplyActions(db::Pool& db, int64_t campaignId,
                             const std::vector<SRouteReplyAction>& actions) {
    for (const auto& a : actions) {
        const auto keywords = SplitKeywords(a.Keywords);
        if (keywords.empty()) continue;
        SReplyAction action;
        action.ActionType = a.ActionType;
        action.CampaignId = campaignId;
        action.MessageTemplate = a.MessageTemplate;
        if (auto err = db::SaveObject(db, "reply_action", "id", action)) return err;
        for (const auto& k : keywords) {
            SReplyKeyword kw;
            kw.KeywordText = k;
            kw.ReplyActionId = action.Id;
            if (auto err = db::SaveObject(db, "reply_keyword", "id", kw)) return err;
        }
    }
    return {};
}

base::Result<CampaignPartition> CreateCampaignPartition(db::Pool& db, int64_t customerId,
                                                        int64_t kind) {
    auto r = db.QueryRow("select o_partition_id, o_campaign_id from get_campaign_partition($1, $2)",
                         {db::P(customerId), db::P(kind)});
    if (!r.ok()) return r.error();
    return CampaignPartition{r->Int(0, 0), r->Int(0, 1)};
}

// ---------------------------------------------------------------------------------------------
// The job

namespace {

std::optional<std::string> TextOrNull(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

base::Result<std::string> NewUuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text);
}

// Encodes `j` as JSON text to find values that cannot be encoded (texts that are not UTF-8).
base::Error CheckEncodable(const Json& j) {
    try {
        (void)j.dump();
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
    return {};
}

}  // namespace

SCampaignImporter::SCampaignImporter() = default;
SCampaignImporter::~SCampaignImporter() = default;

base::Logger SCampaignImporter::JobLogger(const base::Logger& base) const {
    return base.With("importType", "campaign");
}

base::Error SCampaignImporter::Prepare(JobContext& ctx) {
    ctx.SetStatus(service::kStatusRunning);

    if (auto err = PrepareCountryDetector(ctx, detector_)) return err;
    if (auto err = RequireCountry(ctx, *detector_, CountryId, country_)) return err;

    if (ShortLinkType == "shortlinks_book") {
        auto rr = shortlink::CreateShortLinkRoundRobin(ctx.db, ShortLinkBookId);
        if (!rr.ok()) {
            ctx.log.Error(
                fmt::format("Cannot create short link round robin: {}", rr.error().text()));
            return rr.error();
        }
        roundRobin_ = std::move(rr).value();
    }
    generator_ = std::make_unique<shortlink::SShortLinkGenerator>(ctx.db);

    if (auto err = RequirePhoneColumn(ctx, Mapping, phoneIndex_)) return err;
    addressIndex_ = MappedIndex(Mapping, "address_id");

    auto customer = service::GetCustomer(ctx.db, ImportId);
    if (customer.ok()) customer_ = *customer;

    auto partition = CreateCampaignPartition(ctx.db, customer_.customer_id, 0);
    if (!partition.ok()) {
        ctx.log.Error(partition.error().text());
        return partition.error();
    }
    campaignId = partition->campaignId;
    partitionId = partition->partitionId;
    ctx.log.Debug(fmt::format("Partition: {}, campaign ID: {}", partitionId, campaignId));

    auto uuid = NewUuid();
    if (!uuid.ok()) {
        ctx.log.Error(fmt::format("Invalid uuid: {}", uuid.error().text()));
        return uuid.error();
    }

    Json params = CampaignParams(*this);
    if (auto err = CheckEncodable(params)) {
        ctx.log.Error(fmt::format("Cannot encode campaign params: {}", err.text()));
        return err;
    }
    Json templates = MessageTemplatesJson(MessageTemplates);
    if (auto err = CheckEncodable(templates)) {
        ctx.log.Error(fmt::format("Cannot encode message templates: {}", err.text()));
        return err;
    }
    const int64_t replyConnection = ReplyConnectionId == 0 ? ConnectionId : ReplyConnectionId;
    std::string conversation;
    try {
        conversation = ConversationTemplate.dump();
    } catch (const std::exception& e) {
        ctx.log.Error(fmt::format("Cannot encode ConversationTemplate: {}", e.what()));
        return base::Error(e.what());
    }

    Campaign = SCampaign{};
    Campaign.CampaignId = campaignId;
    Campaign.CampaignUuid = db::Uuid{*uuid};
    Campaign.CustomerId = customer_.customer_id;
    if (customer_.web_user_id > 0) Campaign.WebUserId = customer_.web_user_id;
    Campaign.CampaignName = CampaignName;
    Campaign.Attachment = Attachment;
    Campaign.CountryId = CountryId;
    Campaign.SrcAddress = TextOrNull(SrcAddress);
    Campaign.MessageTemplates = std::move(templates);
    Campaign.ScheduleEnabled = ScheduleEnabled;
    Campaign.ScheduleTz = TextOrNull(ScheduleTz);
    Campaign.ScheduleTimes = TextOrNull(ScheduleTimes);
    Campaign.CampaignDescription = TextOrNull(CampaignDescription);
    Campaign.Boost = BoostMode;
    Campaign.Params = std::move(params);
    Campaign.ImpressionUrl = TextOrNull(ImpressionUrl);
    Campaign.ConnectionId = ConnectionId;
    Campaign.ReplyConnectionId = replyConnection;
    Campaign.ConversationTemplate = std::move(conversation);
    if (PhoneBookId > 0) Campaign.PhoneBookId = PhoneBookId;

    if (auto err = CreateTempCampaign(ctx.db, ImportId)) {
        ctx.log.Error(err.text());
        return base::Error(service::kErrCannotCreateTemp);
    }

    if (Thesaurus != nullptr) groups_ = Thesaurus->Load(customer_.customer_id);
    defaults_.clear();
    if (Defaults)
        for (const auto& [k, v] : *Defaults) defaults_[k] = v;
    boost_ = std::make_unique<BoostState>();
    totalSegments_.store(0);
    return {};
}

void SCampaignImporter::AddCounts(service::ImportCounts& counts) const {
    counts.total_segments = static_cast<int64_t>(totalSegments_.load());
}

base::Result<service::ImportCounts> SCampaignImporter::Merge(JobContext& ctx,
                                                             const service::ImportCounts& counts) {
    // The steps that make the campaign run in one transaction together with the import's final
    // record: either the messages are moved, the contacts marked, the campaign saved and the
    // record says done, or none of it happened and the failure names its step.
    auto tx = db::Transaction::Begin(ctx.db, service::JobApplicationName(ImportId));
    if (!tx.ok()) return base::Error(StepError(kStepBegin, tx.error()));
    db::Pool& t = (*tx)->pool();

    CampaignMoveInfo move;
    move.campaignId = campaignId;
    move.boost = BoostMode;
    move.geoClickerDetection = Campaign.Params.value("shortlink_geo_clicker_detection", false);
    move.boostGroupSize = Campaign.Params.value("boost_group_size", int64_t{1});
    auto moved = TempCampaignMove(t, ImportId, move, ctx.log);
    if (!moved.ok()) return base::Error(StepError(kStepMove, moved.error()));

    if (PhoneBookId > 0) {
        if (auto err = UpdateContactHistory(t, ImportId, PhoneBookId, campaignId, ctx.log))
            return base::Error(StepError(kStepContacts, err));
    }
    if (ShortLinkBookId > 0) {
        if (auto err = UpdateShortLinkCount(t, ShortLinkBookId, campaignId, ctx.log))
            return base::Error(StepError(kStepShortLinks, err));
    }

    const auto segments = static_cast<int64_t>(totalSegments_.load());
    Campaign.SmsTotal = segments;
    Campaign.SmsNew = segments;
    Campaign.SmsFailed = 0;
    Campaign.MessagesTotal = *moved;
    Campaign.MessagesFailedTotal = 0;
    if (auto err = db::SaveObject(t, "campaign", "", Campaign))
        return base::Error(StepError(kStepCampaign, err));

    if (ReplyActions) {
        if (auto err = SaveReplyActions(t, campaignId, *ReplyActions))
            return base::Error(StepError(kStepReplyActions, err));
    }

    service::ImportCounts out = counts;
    out.inserted = *moved;
    out.errors = counts.total - counts.skipped - out.inserted;
    out.duplicated = 0;
    out.total_segments = segments;
    out.approximate_cost = 0;

    const std::vector<std::string> lastErrors =
        ctx.errors ? ctx.errors->LastErrors() : std::vector<std::string>{};
    if (auto err = service::UpdateImportStatus(t, ImportId, service::kStatusDone, "", lastErrors,
                                               service::WriteRetry::Once()))
        return base::Error(StepError(kStepRecord, err));
    if (auto err = service::UpdateImportCounts(t, ImportId, out, service::WriteRetry::Once()))
        return base::Error(StepError(kStepRecord, err));
    if (auto err = (*tx)->Commit()) {
        // The answer to COMMIT can be lost after the server committed: the record tells.
        auto rec = ctx.db.QueryRow("select import_status from import_service where import_id = $1",
                                   {db::P(ImportId)});
        if (!rec.ok() || rec->Int(0, 0) != service::kStatusDone)
            return base::Error(StepError(kStepCommit, err));
    }

    // Bookkeeping outside the campaign: failures are logged only. The partition counts the rows
    // read.
    if (auto n = UpdateCampaignPartition(ctx.db, partitionId, counts.total); !n.ok())
        ctx.log.Error(fmt::format("Cannot update the campaign partition: {}", n.error().text()));
    if (ShortLinkHosts)
        (void)shortlink::UpdateShortlinkDomainsLastUse(ctx.db, customer_.customer_id,
                                                       *ShortLinkHosts);
    return out;
}

void SCampaignImporter::DropStaging(JobContext& ctx) { DropTempCampaign(ctx.db, ImportId); }

void SCampaignImporter::RowQueued(JobContext& ctx, uint64_t total) {
    if (total % 100000 == 0) ctx.log.Debug(fmt::format("Read: {}", total));
}

}  // namespace imports

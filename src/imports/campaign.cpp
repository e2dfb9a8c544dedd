#include "imports/campaign.h"
#include "imports/job_prepare.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "imports/campaign_builder.h"
#include "imports/campaign_complete.h"
#include "imports/import_request.h"
#include "imports/stop_list.h"
#include "sources/source_select.h"

namespace imports {
namespace http = service::http;
using Json = nlohmann::json;

namespace {

constexpr const char* kRecord = "SRouteCampaign";

std::string Unmarshal(const Json& j, std::string_view record, std::string_view key,
                      std::string_view type) {
    return fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", service::http::JsonTypeName(j),
                       record, key, type);
}

std::string RequiredFailure(std::string_view field) {
    return fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag",
                       kRecord, field, field);
}

// True when a list field was sent at all (repeated form values, or a non-null JSON value).
bool Sent(const http::Body& body, const std::string& key) { return body.Has(key); }

// A list of JSON objects: the JSON array under `jsonKey`, or one JSON object text per form
// value of `formKey`. nullopt when not sent.
base::Result<std::optional<std::vector<Json>>> ObjectList(const http::Body& body,
                                                          const std::string& formKey,
                                                          const std::string& jsonKey,
                                                          std::string_view type) {
    std::optional<std::vector<Json>> out;
    if (body.IsJson()) {
        auto it = body.json().find(jsonKey);
        if (it == body.json().end() || it->is_null()) return out;
        if (!it->is_array()) return base::Error(Unmarshal(*it, kRecord, jsonKey, type));
        out.emplace(it->begin(), it->end());
        return out;
    }
    if (!body.Has(formKey)) return out;
    out.emplace();
    for (const auto& text : body.Texts(formKey)) {
        auto j = service::http::ParseJsonText(text);
        if (!j.ok()) return j.error();
        out->push_back(std::move(j).value());
    }
    return out;
}

// Typed members of one element object.
base::Error GetInt(const Json& obj, std::string_view record, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_number_integer() && !it->is_number_unsigned())
        return base::Error(Unmarshal(*it, record, key, "int64"));
    out = it->get<int64_t>();
    return {};
}
base::Error GetText(const Json& obj, std::string_view record, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Error(Unmarshal(*it, record, key, "string"));
    out = it->get<std::string>();
    return {};
}
base::Error GetBool(const Json& obj, std::string_view record, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_boolean()) return base::Error(Unmarshal(*it, record, key, "bool"));
    out = it->get<bool>();
    return {};
}

base::Error ReadTemplates(const http::Body& body, SRouteCampaign& out) {
    auto list = ObjectList(body, "msg_templates", "message_templates", "[]SMessageTemplate");
    if (!list.ok()) return list.error();
    out.MessageTemplates.clear();
    if (!*list || (*list)->empty()) return base::Error(RequiredFailure("MessageTemplates"));
    for (const auto& e : **list) {
        if (!e.is_object())
            return base::Error(Unmarshal(e, kRecord, "MessageTemplates", "SMessageTemplate"));
        SMessageTemplate t;
        if (auto err = GetInt(e, "SMessageTemplate", "id", t.Id)) return err;
        if (auto err = GetText(e, "SMessageTemplate", "text", t.Text)) return err;
        if (auto err = GetBool(e, "SMessageTemplate", "enabled", t.Enabled)) return err;
        out.MessageTemplates.push_back(std::move(t));
    }
    return {};
}

base::Error ReadReplyActions(const http::Body& body, SRouteCampaign& out) {
    auto list = ObjectList(body, "reply_actions", "reply_actions", "[]SRouteReplyAction");
    if (!list.ok()) return list.error();
    out.ReplyActions.reset();
    if (!*list) return {};
    out.ReplyActions.emplace();
    for (const auto& e : **list) {
        if (!e.is_object())
            return base::Error(Unmarshal(e, kRecord, "ReplyActions", "SRouteReplyAction"));
        SRouteReplyAction a;
        if (auto err = GetText(e, "SRouteReplyAction", "keywords", a.Keywords)) return err;
        if (auto err = GetInt(e, "SRouteReplyAction", "action_type", a.ActionType)) return err;
        if (auto err = GetText(e, "SRouteReplyAction", "message_template", a.MessageTemplate))
            return err;
        out.ReplyActions->push_back(std::move(a));
    }
    return {};
}

}  // namespace

base::Error BindRouteCampaign(const http::Body& body, SRouteCampaign& out) {
    Json defaults;
    std::vector<std::string> hosts, hashtags;
    std::vector<int64_t> operators;
    http::Binder b(body, kRecord);
    b.Int("CountryId", "country_id", out.CountryId, {.required = true})
        .Text("CampaignName", "campaign_name", out.CampaignName, {.required = true})
        .Text("CampaignDescription", "campaign_description", out.CampaignDescription)
        .Text("SrcAddress", "src_address", out.SrcAddress)
        .Int("ConnectionId", "connection_id", out.ConnectionId, {.required = true})
        .Int("ReplyConnectionId", "reply_connection_id", out.ReplyConnectionId)
        .Text("Attachment", "attachment", out.Attachment)
        .JsonField("Defaults", "defaults", defaults)
        .Bool("ScheduleEnabled", "schedule_enabled", out.ScheduleEnabled)
        .Text("ScheduleTz", "schedule_tz", out.ScheduleTz)
        .Text("ScheduleTimes", "schedule_times", out.ScheduleTimes)
        .Int("ShortLinkBookId", "shortlink_book_id", out.ShortLinkBookId)
        .Text("ShortLinkType", "shortlink_type", out.ShortLinkType)
        .Text("ShortLinkDesktop", "shortlink_desktop", out.ShortLinkDesktop)
        .Text("ShortLinkMobile", "shortlink_mobile", out.ShortLinkMobile)
        .Text("ShortLinkPreview", "shortlink_preview", out.ShortLinkPreview)
        .TextList("ShortLinkHosts", "shortlink_hosts", hosts)
        .TextList("ShortLinkHashtags", "shortlink_hashtags", hashtags)
        .Bool("ShortLinkTrackMessage", "shortlink_track", out.ShortLinkTrackMessage)
        .Bool("ShortLinkProtocol", "shortlink_protocol", out.ShortLinkProtocol)
        .Int("ShortLinkRedirectLimit", "shortlink_redirect_limit", out.ShortLinkRedirectLimit)
        .Text("ShortLinkExpireTs", "shortlink_expire_ts", out.ShortLinkExpireTs)
        .Bool("ShortLinkUseSubdomain", "shortlink_use_subdomain", out.ShortLinkUseSubdomain)
        .Bool("ShortLinkUseDomainsSequentially", "shortlink_use_domains_sequentially",
              out.ShortLinkUseDomainsSequentially)
        .Bool("ShortLinkGeoClickerDetection", "shortlink_geo_clicker_detection",
              out.ShortLinkGeoClickerDetection)
        .Bool("BoostMode", "boost_mode", out.BoostMode)
        .Text("ImpressionUrl", "impression_url", out.ImpressionUrl)
        .JsonField("ConversationTemplate", "conversation_template", out.ConversationTemplate)
        .Bool("ClickRateMonitoringEnabled", "click_rate_monitoring_enabled",
              out.ClickRateMonitoringEnabled)
        .Int("ClickRateMonitoringCheckLastItems", "click_rate_monitoring_check_last_items",
             out.ClickRateMonitoringCheckLastItems)
        .Float("ClickRateMonitoringClickRateLimit", "click_rate_monitoring_click_rate_limit",
               out.ClickRateMonitoringClickRateLimit)
        .Bool("FilteringRateMonitoringEnabled", "filtering_rate_monitoring_enabled",
              out.FilteringRateMonitoringEnabled)
        .Int("FilteringRateMonitoringCheckLastItems", "filtering_rate_monitoring_check_last_items",
             out.FilteringRateMonitoringCheckLastItems)
        .Float("FilteringRateMonitoringFilteringRateLimit",
               "filtering_rate_monitoring_filtering_rate_limit",
               out.FilteringRateMonitoringFilteringRateLimit)
        .Bool("DomainFilteringRateMonitoringEnabled", "domain_filtering_rate_monitoring_enabled",
              out.DomainFilteringRateMonitoringEnabled)
        .Int("DomainFilteringRateMonitoringCheckLastItems",
             "domain_filtering_rate_monitoring_check_last_items",
             out.DomainFilteringRateMonitoringCheckLastItems)
        .Float("DomainFilteringRateMonitoringFilteringRateLimit",
               "domain_filtering_rate_monitoring_filtering_rate_limit",
               out.DomainFilteringRateMonitoringFilteringRateLimit)
        .Bool("DomainClickRateMonitoringEnabled", "domain_click_rate_monitoring_enabled",
              out.DomainClickRateMonitoringEnabled)
        .Int("DomainClickRateMonitoringCheckLastItems",
             "domain_click_rate_monitoring_check_last_items",
             out.DomainClickRateMonitoringCheckLastItems)
        .Float("DomainClickRateMonitoringClickRateLimit",
               "domain_click_rate_monitoring_click_rate_limit",
               out.DomainClickRateMonitoringClickRateLimit)
        .Bool("SmsHeartbeatEnabled", "sms_heartbeat_enabled", out.SmsHeartbeatEnabled)
        .Int("SmsHeartbeatTestEveryItems", "sms_heartbeat_test_every_items",
             out.SmsHeartbeatTestEveryItems)
        .IntList("SmsHeartbeatOperators", "sms_heartbeat_operators", operators)
        .Int("SmsHeartbeatTestsPerCreativeOperator", "sms_heartbeat_tests_per_creative_operator",
             out.SmsHeartbeatTestsPerCreativeOperator)
        .Int("SmsHeartbeatPassRateLimit", "sms_heartbeat_pass_rate_limit",
             out.SmsHeartbeatPassRateLimit)
        .Bool("SmsHeartbeatKeepTestingEnabled", "sms_heartbeat_keep_testing_enabled",
              out.SmsHeartbeatKeepTestingEnabled)
        .Int("SmsHeartbeatKeepTestingIntervalMinutes",
             "sms_heartbeat_keep_testing_interval_minutes",
             out.SmsHeartbeatKeepTestingIntervalMinutes)
        .Int("BoostGroupSize", "boost_group_size", out.BoostGroupSize);
    if (auto err = b.Finish()) return err;
    if (auto err = ReadTemplates(body, out)) return err;
    if (auto err = ReadReplyActions(body, out)) return err;

    out.ShortLinkHosts.reset();
    if (Sent(body, "shortlink_hosts")) out.ShortLinkHosts = std::move(hosts);
    out.ShortLinkHashtags.reset();
    if (Sent(body, "shortlink_hashtags")) out.ShortLinkHashtags = std::move(hashtags);
    out.SmsHeartbeatOperators.reset();
    if (Sent(body, "sms_heartbeat_operators")) out.SmsHeartbeatOperators = std::move(operators);

    out.Defaults.reset();
    if (!defaults.is_null()) {
        if (!defaults.is_object())
            return base::Error(Unmarshal(defaults, kRecord, "defaults", "map[string]string"));
        std::map<std::string, std::string> m;
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            if (!it->is_string()) return base::Error(Unmarshal(*it, kRecord, "defaults", "string"));
            m[it.key()] = it->get<std::string>();
        }
        out.Defaults = std::move(m);
    }
    if (!out.ConversationTemplate.is_null() && !out.ConversationTemplate.is_object())
        return base::Error(Unmarshal(out.ConversationTemplate, kRecord, "conversation_template",
                                     "map[string]interface {}"));
    return {};
}

base::Error BindRouteCampaignSource(const http::Body& body, SRouteCampaignSource& out) {
    return http::Binder(body, "SRouteCampaignSource")
        .Text("SourceType", "source_type", out.SourceType)
        .Int("PhoneBookId", "phone_book_id", out.PhoneBookId)
        .Int("FolderId", "folder_id", out.FolderId)
        .Finish();
}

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

// ---------------------------------------------------------------------------------------------
// Route

void ApplyCampaignSource(SCampaignImporter& job, const SRouteCampaignSource& source,
                         const sources::SourceInfo& info) {
    if (source.SourceType == sources::kSourcePhoneBook) {
        job.PhoneBookId = source.PhoneBookId;
        job.FolderId = source.FolderId;
    } else {
        job.PhoneBookId = info.phone_book_id;
        job.FolderId = 0;
    }
    if (source.SourceType == sources::kSourceNumberLookup && job.Mapping) {
        // The number-lookup source delivers the contact id as its first column.
        for (auto& [key, index] : *job.Mapping)
            if (index >= 0) index += 1;  // an absent column stays absent
        (*job.Mapping)["address_id"] = 0;
    }
    job.SourceType = source.SourceType;
    job.SourceName = info.source_name;
}

void RegisterCampaignImportRoutes(http::Server& server, queue::SQueue& q,
                                  text::Thesaurus& thesaurus, text::ThesaurusCache& cache) {
    http::Post(server, "/campaign/import",
               [&q, &thesaurus, &cache](const http::Request&, http::Response& res,
                                        const http::Body& body) {
                   auto job = std::make_shared<SCampaignImporter>();
                   ImportRequest request;
                   request.importType = service::kImportCampaign;
                   request.job = job;
                   request.bindKind = [&job](const http::Body& b) -> base::Error {
                       if (auto err = BindPhoneNumber(b, job->PhoneCut, job->PhoneAdd)) return err;
                       if (auto err = BindRouteCampaign(b, *job)) return err;
                       job->ShortLinkTrackMessage = true;
                       return {};
                   };
                   request.beforePush = [&job, &thesaurus, &cache](
                                            const http::Body& b, db::Pool& db,
                                            const sources::SourceInfo& info) {
                       // First use of the customer's thesaurus loads it; every use records the
                       // time.
                       auto customer = service::GetCustomer(db, job->ImportId);
                       if (customer.ok())
                           text::UseThesaurus(db, thesaurus, cache, customer->customer_id);
                       job->Thesaurus = &thesaurus;

                       SRouteCampaignSource source;
                       (void)BindRouteCampaignSource(b, source);
                       ApplyCampaignSource(*job, source, info);
                   };
                   HandleImportRequest(res, body, q, request);
               });
}

}  // namespace imports

#include "api/campaign_routes.h"

#include <fmt/format.h>

#include "api/import_request.h"
#include "api/import_routes.h"
#include "api/source_request.h"
#include "service/import_record.h"

namespace api {
namespace http = api::http;
using Json = nlohmann::json;

namespace {

constexpr const char* kRecord = "SRouteCampaign";

std::string Unmarshal(const Json& j, std::string_view record, std::string_view key,
                      std::string_view type) {
    return fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                       http::JsonTypeName(j), record, key, type);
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
        auto j = http::ParseJsonText(text);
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

base::Error ReadTemplates(const http::Body& body, imports::SRouteCampaign& out) {
    auto list = ObjectList(body, "msg_templates", "message_templates", "[]SMessageTemplate");
    if (!list.ok()) return list.error();
    out.MessageTemplates.clear();
    if (!*list || (*list)->empty()) return base::Error(RequiredFailure("MessageTemplates"));
    for (const auto& e : **list) {
        if (!e.is_object())
            return base::Error(Unmarshal(e, kRecord, "MessageTemplates", "SMessageTemplate"));
        imports::SMessageTemplate t;
        if (auto err = GetInt(e, "SMessageTemplate", "id", t.Id)) return err;
        if (auto err = GetText(e, "SMessageTemplate", "text", t.Text)) return err;
        if (auto err = GetBool(e, "SMessageTemplate", "enabled", t.Enabled)) return err;
        out.MessageTemplates.push_back(std::move(t));
    }
    return {};
}

base::Error ReadReplyActions(const http::Body& body, imports::SRouteCampaign& out) {
    auto list = ObjectList(body, "reply_actions", "reply_actions", "[]SRouteReplyAction");
    if (!list.ok()) return list.error();
    out.ReplyActions.reset();
    if (!*list) return {};
    out.ReplyActions.emplace();
    for (const auto& e : **list) {
        if (!e.is_object())
            return base::Error(Unmarshal(e, kRecord, "ReplyActions", "SRouteReplyAction"));
        imports::SRouteReplyAction a;
        if (auto err = GetText(e, "SRouteReplyAction", "keywords", a.Keywords)) return err;
        if (auto err = GetInt(e, "SRouteReplyAction", "action_type", a.ActionType)) return err;
        if (auto err = GetText(e, "SRouteReplyAction", "message_template", a.MessageTemplate))
            return err;
        out.ReplyActions->push_back(std::move(a));
    }
    return {};
}

}  // namespace

base::Error BindRouteCampaign(const http::Body& body, imports::SRouteCampaign& out) {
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

void ApplyCampaignSource(imports::SCampaignImporter& job, const SRouteCampaignSource& source,
                         const sources::SourceInfo& info) {
    if (source.SourceType == kSourcePhoneBook) {
        job.PhoneBookId = source.PhoneBookId;
        job.FolderId = source.FolderId;
    } else {
        job.PhoneBookId = info.phone_book_id;
        job.FolderId = 0;
    }
    if (source.SourceType == kSourceNumberLookup && job.Mapping) {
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
                   auto job = std::make_shared<imports::SCampaignImporter>();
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

}  // namespace api

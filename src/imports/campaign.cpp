#include "imports/campaign.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <memory>

#include "imports/campaign_builder.h"
#include "imports/campaign_complete.h"
#include "imports/campaign_fields.h"
#include "imports/job_prepare.h"
#include "phone/npanxx.h"
#include "render/message.h"
#include "sources/row_source.h"
#include "text/sms_alphabet.h"

namespace imports {
using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Settings as records

Json MessageTemplatesJson(const std::vector<render::SMessageTemplate>& templates) {
    // Starts as an explicit array so that no templates give [] and not null.
    Json arr = Json::array();
    for (const auto& t : templates)
        arr.push_back({{"id", t.Id}, {"text", t.Text}, {"enabled", t.Enabled}});
    return arr;
}

namespace {

// A setting as the params JSON holds it: lists and maps not sent are null.
template <typename T>
Json ParamValue(const T& v) {
    return Json(v);
}
// The more specialized overload, so overload resolution picks it for optional settings. An unset
// optional becomes JSON null, while a set but empty list stays [].
template <typename T>
Json ParamValue(const std::optional<T>& v) {
    return v ? Json(*v) : Json();
}

}  // namespace

// Most keys come from the CampaignFields table: each entry holds a pointer to a settings member,
// and std::visit picks the ParamValue overload for its type. Entries without a param name are left
// out of the JSON. A setting added to that table with a param name therefore shows up here without
// a change to this function.
Json CampaignParams(const CampaignImport& j) {
    const SRouteCampaign& settings = j.settings;
    Json params = Json::object();
    for (const auto& f : CampaignFields()) {
        if (f.param == nullptr) continue;
        std::visit([&](auto member) { params[f.param] = ParamValue(settings.*member); }, f.member);
    }
    // Stays null when no reply actions were sent and becomes [] when an empty list was sent, the
    // same distinction ParamValue makes.
    Json replies;
    if (settings.ReplyActions) {
        replies = Json::array();
        for (const auto& a : *settings.ReplyActions)
            replies.push_back({{"keywords", a.Keywords},
                               {"action_type", a.ActionType},
                               {"message_template", a.MessageTemplate}});
    }
    params["reply_actions"] = std::move(replies);
    params["shortlink_track"] = true;
    params["campaign_source_type"] = j.source_type;
    params["campaign_source_name"] = j.source_name;
    params["folder_id"] = j.folder_id;
    return params;
}

// Runs of whitespace count as one separator, and leading or trailing whitespace adds nothing, so
// no empty keyword is returned. "stop  end " gives "stop" and "end".
std::vector<std::string> SplitKeywords(const std::string& keywords) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : keywords) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before the next
            // keyword is collected.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Writes one reply_action row per action and one reply_keyword row per keyword. An action without
// a keyword is skipped altogether. The first failure returns with earlier rows already written, so
// the caller should pass a transaction, as Merge does.
base::Error SaveReplyActions(db::Pool& db, int64_t campaignId,
                             const std::vector<SRouteReplyAction>& actions) {
    for (const auto& a : actions) {
        const auto keywords = SplitKeywords(a.Keywords);
        if (keywords.empty()) continue;
        SReplyAction action;
        action.ActionType = a.ActionType;
        action.CampaignId = campaignId;
        action.MessageTemplate = a.MessageTemplate;
        // The action is saved before its keywords because they refer to it through action.Id.
        if (auto err = db::SaveObject(db, "reply_action", "id", action); !err.ok()) return err;
        for (const auto& k : keywords) {
            SReplyKeyword kw;
            kw.KeywordText = k;
            kw.ReplyActionId = action.Id;
            if (auto err = db::SaveObject(db, "reply_keyword", "id", kw); !err.ok()) return err;
        }
    }
    return {};
}

// One database function supplies both ids. They are read by position: column 0 is the partition,
// column 1 the campaign, matching the order in the select list.
base::Result<CampaignPartition> CreateCampaignPartition(db::Pool& db, int64_t customerId,
                                                        int64_t kind) {
    auto r = db.QueryRow("select o_partition_id, o_campaign_id from get_campaign_partition($1, $2)",
                         {db::P(customerId), db::P(kind)});
    if (!r.ok()) return r.error();
    return CampaignPartition{r->Int(0, 0), r->Int(0, 1)};
}

// ---------------------------------------------------------------------------------------------
// Row worker

class CampaignRowWorker final : public RowWorker {
public:
    CampaignRowWorker(const CampaignPlan& plan, JobContext& ctx)
        : plan_(plan), settings_(plan.settings), segments_(ctx.counters.segments) {
        // Fields: every key of the mapping, refilled per row.
        if (const auto& mapping = ctx.input().mapping) {
            for (const auto& [key, index] : *mapping) {
                fields_[key] = "";
                columns_.emplace_back(key, index);
                keys_.push_back(key);
            }
        }
        std::sort(keys_.begin(), keys_.end());
        rng_.Seed(0);

        std::vector<std::string> texts;
        for (const auto& t : settings_.MessageTemplates) texts.push_back(t.Text);
        skeleton_ = PlaceholderSkeleton(texts);
        wrong_country_ = fmt::format(kErrPhoneCountryIsNot, plan.country->CountryName);
        campaign_id_ = std::to_string(plan.campaign_id);
        customer_id_ = std::to_string(plan.customer.customer_id);
        defaults_ = settings_.Defaults ? &plan.defaults : nullptr;
    }

    RowVerdict Check(const QueuedRow& line, std::string& batch, RowError& err) override {
        // 1. Telephone number.
        NormalizePhone(Cell(line.cells, plan_.phone_index), plan_.phone_cut, plan_.phone_add,
                       number_);
        if (number_.empty()) {
            err.message = kErrPhoneRequired;
            return RowVerdict::kRejected;
        }
        // 2. Country.
        const phone::SCountry* found = plan_.detector->CountriesTree.Find(number_);
        if (found == nullptr || found->CountryId != plan_.country->CountryId) {
            err.value = number_;
            err.message = wrong_country_;
            return RowVerdict::kRejected;
        }
        // 3. Fields.
        for (const auto& [key, index] : columns_) fields_[key].assign(Cell(line.cells, index));

        // 4. Url extra (and the group seed in boost mode).
        int64_t urlExtra = static_cast<int64_t>(line.number);
        if (settings_.BoostMode) {
            const uint64_t hash = BoostContentHash(skeleton_, fields_, defaults_);
            const bool geo = settings_.ShortLinkGeoClickerDetection && number_[0] == '1';
            uint64_t lata = 0;
            if (geo) lata = phone::NpaNxxLata(std::string_view(number_).substr(1, 6));
            const uint64_t seed = plan_.boost->Seed(hash, settings_.BoostGroupSize, geo, lata);
            rng_.Seed(static_cast<int64_t>(seed));
            urlExtra = rng_.Intn(kBoostUrlExtraRange);
        }

        // 5. Template.
        const auto& templates = settings_.MessageTemplates;
        const render::SMessageTemplate& tmpl =
            templates[static_cast<size_t>(urlExtra % static_cast<int64_t>(templates.size()))];
        if (tmpl.Text.empty()) {
            err.message = kErrMessageTextRequired;
            return RowVerdict::kRejected;
        }

        // 6. Rendering: fields, thesaurus, rotations.
        renderer_.Fields(tmpl.Text, &fields_, defaults_);
        std::shared_ptr<const text::GroupIdMap> groupToId;
        if (plan_.thesaurus != nullptr)
            groupToId = plan_.thesaurus->Snapshot(plan_.customer.customer_id).group_to_id;
        renderer_.Words({plan_.groups.get(), groupToId.get()}, rng_);

        // 7. Short links.
        std::optional<int64_t> shortlinkId;
        const shortlink::LinkSettings& links = plan_.links;
        if (links.Generates()) {
            if (!renderer_.GenerateLinks(rng_, links, *plan_.generator, plan_.campaign_id, urlExtra)
                     .ok()) {
                err.value = number_;
                err.message = kErrCannotReplaceUrl;
                return RowVerdict::kRejected;
            }
        } else if (links.type == "shortlinks_book") {
            if (const shortlink::SShortLink* link =
                    renderer_.BookLink(*plan_.round_robin, urlExtra))
                shortlinkId = link->ShortLinkId;
        }

        // 8. Encoding, 9. segments.
        const render::Encoded encoded = renderer_.Encode();
        if (encoded.encoding == nullptr) {
            err.message = kErrCannotDetectEncoding;
            return RowVerdict::kRejected;
        }
        const text::IEncoding* enc = encoded.encoding;
        const int segments = encoded.segments;
        const std::string& rendered = renderer_.text();
        segments_.fetch_add(static_cast<uint64_t>(segments));

        // 10. Placeholders, 11. the staging row.
        const auto addressId = sources::LineGetIntPtr(line.cells, plan_.address_index);
        db::AppendCopyField(batch, campaign_id_);
        batch.push_back('\t');
        if (addressId)
            db::AppendCopyField(batch, std::to_string(*addressId));
        else
            db::AppendCopyNull(batch);
        batch.push_back('\t');
        db::AppendCopyField(batch, number_);
        batch.push_back('\t');
        db::AppendCopyField(batch, rendered);
        batch.push_back('\t');
        db::AppendCopyField(batch, enc->Name());
        batch.push_back('\t');
        db::AppendCopyField(batch, std::to_string(segments));
        batch.push_back('\t');
        json_.clear();
        AppendFieldsJson(json_, keys_, fields_);
        db::AppendCopyField(batch, json_);
        batch.push_back('\t');
        if (shortlinkId)
            db::AppendCopyField(batch, std::to_string(*shortlinkId));
        else
            db::AppendCopyNull(batch);
        batch.push_back('\t');
        db::AppendCopyField(batch, customer_id_);
        batch.push_back('\t');
        db::AppendCopyTextOrNull(batch, settings_.SrcAddress);
        batch.push_back('\t');
        db::AppendCopyField(batch, std::to_string(urlExtra));
        batch.push_back('\t');
        db::AppendCopyField(batch, std::to_string(tmpl.Id));
        batch.push_back('\n');
        return RowVerdict::kAccepted;
    }

private:
    const CampaignPlan& plan_;
    const SRouteCampaign& settings_;
    std::atomic<uint64_t>& segments_;  // the job's counter
    text::FieldMap fields_;
    std::vector<std::pair<std::string, int>> columns_;
    std::vector<std::string> keys_;
    base::Rng rng_;
    render::MessageRenderer renderer_;
    std::string skeleton_;
    std::string wrong_country_;
    std::string campaign_id_;
    std::string customer_id_;
    // Points into the plan; null when the settings carry no defaults.
    const text::FieldMap* defaults_ = nullptr;
    std::string number_;
    std::string json_;
};

std::unique_ptr<RowWorker> CampaignImport::NewRowWorker(JobContext& ctx,
                                                        const CampaignPlan& plan) const {
    return std::make_unique<CampaignRowWorker>(plan, ctx);
}

// ---------------------------------------------------------------------------------------------
// The job

namespace {

// Lets an empty setting reach the record as an absent value and not as empty text.
std::optional<std::string> TextOrNull(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

base::Result<std::string> NewUuid() {
    uuid_t id;
    uuid_generate_random(id);
    // A UUID's text form has 36 characters, and uuid_unparse_lower adds a terminating zero.
    char text[37];
    uuid_unparse_lower(id, text);
    return std::string(text);
}

// Encodes `j` as JSON text to find values that cannot be encoded (texts that are not UTF-8).
base::Error CheckEncodable(const Json& j) {
    // dump throws on invalid UTF-8 under its default error handler, and the text it returns is of
    // no interest here. Prepare runs this check early, so that bad settings fail before the rows
    // are worked on and not when Merge saves the campaign.
    try {
        (void)j.dump();
    } catch (const std::exception& e) {
        return base::Error(e.what());
    }
    return {};
}

}  // namespace

// Every new plan owns a BoostState, which Check dereferences in boost mode. Moving the plan hands
// over the pointer, so the state itself stays at the same address.
CampaignPlan::CampaignPlan() : boost(std::make_unique<BoostState>()) {}
CampaignPlan::CampaignPlan(CampaignPlan&&) noexcept = default;
CampaignPlan& CampaignPlan::operator=(CampaignPlan&&) noexcept = default;
CampaignPlan::~CampaignPlan() = default;

KindInfo CampaignImport::Info() const {
    return {.staging = &kCampaignStaging,
            .error_header = "Line #,Phone number,Error",
            .log_key = "importType",
            .log_value = "campaign",
            .log_error_file = true};
}

base::Result<CampaignPlan> CampaignImport::Prepare(JobContext& ctx) const {
    const SRouteCampaign& s = settings;
    CampaignPlan plan;
    plan.settings = settings;
    plan.phone_cut = phone_cut;
    plan.phone_add = phone_add;
    plan.phone_book_id = phone_book_id;
    plan.thesaurus = thesaurus;

    if (auto err = PrepareCountryDetector(ctx, plan.detector); !err.ok()) return err;
    if (auto err = RequireCountry(ctx, *plan.detector, s.CountryId, plan.country); !err.ok())
        return err;

    if (s.ShortLinkType == "shortlinks_book") {
        auto rr = shortlink::CreateShortLinkRoundRobin(ctx.db, s.ShortLinkBookId);
        if (!rr.ok()) {
            ctx.log.Error(
                fmt::format("Cannot create short link round robin: {}", rr.error().text()));
            return rr.error();
        }
        plan.round_robin = std::move(rr).value();
    }
    plan.generator = std::make_unique<shortlink::SShortLinkGenerator>(ctx.db);

    const auto& mapping = ctx.input().mapping;
    if (auto err = RequirePhoneColumn(ctx, mapping, plan.phone_index); !err.ok()) return err;
    plan.address_index = MappedIndex(mapping, "address_id");

    auto customer = ImportingCustomer(ctx);
    if (!customer.ok()) return customer.error();
    plan.customer = *customer;
    const service::Customer& cust = plan.customer;
    // The customer's thesaurus is used (loaded when the refresh dropped it while the job
    // waited) and held until the job ends, so that every row renders with it however long the
    // job runs.
    if (thesaurus != nullptr && thesaurus_cache != nullptr) {
        plan.thesaurus_hold = thesaurus_cache->Hold(cust.customer_id);
        text::UseThesaurus(ctx.db, *thesaurus, *thesaurus_cache, cust.customer_id);
    }

    auto partition = CreateCampaignPartition(ctx.db, cust.customer_id, 0);
    if (!partition.ok()) {
        ctx.log.Error(partition.error().text());
        return partition.error();
    }
    plan.campaign_id = partition->campaign_id;
    plan.partition_id = partition->partition_id;
    ctx.log.Debug(
        fmt::format("Partition: {}, campaign ID: {}", plan.partition_id, plan.campaign_id));

    auto uuid = NewUuid();
    if (!uuid.ok()) {
        ctx.log.Error(fmt::format("Invalid uuid: {}", uuid.error().text()));
        return uuid.error();
    }

    Json params = CampaignParams(*this);
    if (auto err = CheckEncodable(params); !err.ok()) {
        ctx.log.Error(fmt::format("Cannot encode campaign params: {}", err.text()));
        return err;
    }
    Json templates = MessageTemplatesJson(s.MessageTemplates);
    if (auto err = CheckEncodable(templates); !err.ok()) {
        ctx.log.Error(fmt::format("Cannot encode message templates: {}", err.text()));
        return err;
    }
    const int64_t replyConnection = s.ReplyConnectionId == 0 ? s.ConnectionId : s.ReplyConnectionId;
    std::string conversation;
    try {
        conversation = s.ConversationTemplate.dump();
    } catch (const std::exception& e) {
        ctx.log.Error(fmt::format("Cannot encode ConversationTemplate: {}", e.what()));
        return base::Error(e.what());
    }

    SCampaign& record = plan.record;
    record.CampaignId = plan.campaign_id;
    record.CampaignUuid = db::Uuid{*uuid};
    record.CustomerId = cust.customer_id;
    if (cust.web_user_id > 0) record.WebUserId = cust.web_user_id;
    record.CampaignName = s.CampaignName;
    record.Attachment = s.Attachment;
    record.CountryId = s.CountryId;
    record.SrcAddress = TextOrNull(s.SrcAddress);
    record.MessageTemplates = std::move(templates);
    record.ScheduleEnabled = s.ScheduleEnabled;
    record.ScheduleTz = TextOrNull(s.ScheduleTz);
    record.ScheduleTimes = TextOrNull(s.ScheduleTimes);
    record.CampaignDescription = TextOrNull(s.CampaignDescription);
    record.Boost = s.BoostMode;
    record.Params = std::move(params);
    record.ImpressionUrl = TextOrNull(s.ImpressionUrl);
    record.ConnectionId = s.ConnectionId;
    record.ReplyConnectionId = replyConnection;
    record.ConversationTemplate = std::move(conversation);
    if (phone_book_id > 0) record.PhoneBookId = phone_book_id;

    if (thesaurus != nullptr) plan.groups = thesaurus->Load(cust.customer_id);
    if (s.Defaults)
        for (const auto& [k, v] : *s.Defaults) plan.defaults[k] = v;

    // The link settings as the campaign keeps them in its params, where replies read them too.
    // Generated links go on the hosts, then the hashtags' domains not already listed; the other
    // modes use no domain.
    shortlink::LinkSettings& links = plan.links;
    links = shortlink::LinkSettingsFromParams(record.Params);
    if (!links.Generates()) {
        links.domains.clear();
    } else if (s.ShortLinkHashtags && !s.ShortLinkHashtags->empty()) {
        // Domains that cannot be read leave the hosts alone.
        auto more = shortlink::GetDomains(ctx.db, *s.ShortLinkHashtags);
        if (more.ok()) {
            for (auto& d : *more)
                if (std::find(links.domains.begin(), links.domains.end(), d) == links.domains.end())
                    links.domains.push_back(d);
        }
    }
    return plan;
}

base::Result<Merged> CampaignImport::Merge(JobContext& ctx, db::Pool& tx, const CampaignPlan& plan,
                                           const service::ImportCounts& counts) const {
    const SRouteCampaign& settings = plan.settings;
    const int64_t importId = ctx.import_id();
    // The steps that make the campaign run all run in the merge transaction, which the
    // import's final record joins: either the messages are moved, the contacts marked, the
    // campaign saved and the record says done, or none of it happened and the failure names its
    // step.
    db::Pool& t = tx;

    CampaignMoveInfo move;
    move.campaign_id = plan.campaign_id;
    move.boost = settings.BoostMode;
    move.geo_clicker_detection = settings.ShortLinkGeoClickerDetection;
    move.boost_group_size = settings.BoostGroupSize;
    auto moved = TempCampaignMove(t, importId, move, ctx.log);
    if (!moved.ok()) return base::Error(StepError(kStepMove, moved.error()));

    if (plan.phone_book_id > 0) {
        if (auto err =
                UpdateContactHistory(t, importId, plan.phone_book_id, plan.campaign_id, ctx.log);
            !err.ok())
            return base::Error(StepError(kStepContacts, err));
    }
    if (settings.ShortLinkBookId > 0) {
        if (auto err = UpdateShortLinkCount(t, settings.ShortLinkBookId, plan.campaign_id, ctx.log);
            !err.ok())
            return base::Error(StepError(kStepShortLinks, err));
    }

    const auto segments = static_cast<int64_t>(ctx.counters.segments.load());
    SCampaign record = plan.record;
    record.SmsTotal = segments;
    record.SmsNew = segments;
    record.SmsFailed = 0;
    record.MessagesTotal = *moved;
    record.MessagesFailedTotal = 0;
    if (auto err = db::SaveObject(t, "campaign", "", record); !err.ok())
        return base::Error(StepError(kStepCampaign, err));

    if (settings.ReplyActions) {
        if (auto err = SaveReplyActions(t, plan.campaign_id, *settings.ReplyActions); !err.ok())
            return base::Error(StepError(kStepReplyActions, err));
    }

    Merged out{.counts = counts};
    out.counts.inserted = *moved;
    out.counts.errors = counts.total - counts.skipped - out.counts.inserted;
    out.counts.duplicated = 0;
    out.counts.total_segments = segments;
    out.counts.approximate_cost = 0;
    // Bookkeeping outside the campaign: failures are logged only. The partition counts the rows
    // read.
    out.follow_up = [partition = plan.partition_id, customer = plan.customer.customer_id,
                     hosts = settings.ShortLinkHosts](JobContext& ctx) {
        const auto total = static_cast<int64_t>(ctx.counters.total.load());
        if (auto n = UpdateCampaignPartition(ctx.db, partition, total); !n.ok())
            ctx.log.Error(
                fmt::format("Cannot update the campaign partition: {}", n.error().text()));
        if (hosts) (void)shortlink::UpdateShortlinkDomainsLastUse(ctx.db, customer, *hosts);
    };
    return out;
}

}  // namespace imports

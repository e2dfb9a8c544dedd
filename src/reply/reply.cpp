#include "reply/reply.h"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "render/message.h"
#include "shortlink/link_settings.h"

namespace reply {

using Json = nlohmann::json;

namespace {

// The url extra of a follow-up is drawn below this bound.
constexpr int64_t kUrlExtraBound = 10000000;

// The value of `key` in a JSON object, or nullptr when absent or null.
const Json* Member(const Json& object, const char* key) {
    // A JSON null is treated like a missing key, so callers test one pointer only. The pointer
    // leads into `object` and is good only while that object lives and is not reassigned.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Every text entry of a JSON object as a field map.
text::FieldMap TextFields(const Json* object) {
    // Numbers, booleans and nested values are left out. For the placeholders this means that the
    // text initial_message_id can be used as a field, but the numeric reply_number cannot.
    text::FieldMap out;
    if (!object || !object->is_object()) return out;
    for (const auto& [k, v] : object->items())
        if (v.is_string()) out.emplace(k, v.get<std::string>());
    return out;
}

// An empty text counts as not set, which lets the sender choice in ProcessReply move on to the
// next candidate.
bool IsSet(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

// A failed lookup: logged, and refused as an invalid argument with its own text whatever its
// kind, since the route answers every failed lookup with 400.
base::Error Fail(const base::Error& err) {
    base::Log().Error(err.text());
    return base::Error(base::ErrorCode::kInvalidArgument, err.text());
}

}  // namespace

// Built once, on the first call, and shared afterwards. SaveCampaignMessage does not use this
// list, so a new column has to be added in both places if it is to be written as well as read.
const db::PGFieldList<SCampaignMessage>& SCampaignMessage::PGFields() {
    static const db::PGFieldList<SCampaignMessage> fields{
        {"message_id", &SCampaignMessage::MessageId},
        {"campaign_id", &SCampaignMessage::CampaignId},
        {"customer_id", &SCampaignMessage::CustomerId},
        {"src_address", &SCampaignMessage::SrcAddress},
        {"dst_address", &SCampaignMessage::DstAddress},
        {"sim_phone_number", &SCampaignMessage::SimPhoneNumber},
        {"message_text", &SCampaignMessage::MessageText},
        {"encoding", &SCampaignMessage::Encoding},
        {"total_segments", &SCampaignMessage::TotalSegments},
        {"ignore_stop_list", &SCampaignMessage::IgnoreStopList},
        {"placeholders", &SCampaignMessage::Placeholders},
        {"url_extra", &SCampaignMessage::UrlExtra},
    };
    return fields;
}

std::optional<std::string> CampaignMessagePartition(std::string_view messageId) {
    // One leading character plus six digits make seven, the shortest id that substr can be applied
    // to here. The leading character itself is not checked: M0123456 gives message_012345.
    if (messageId.size() < 7) return std::nullopt;
    std::string_view part = messageId.substr(1, 6);
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    return "message_" + std::string(part);
}

// The table name is part of the query and depends on the id, so it is validated and looked up
// first. Reading a partition that does not exist would come back as a database error instead of
// "not found".
base::Result<SCampaignMessage> GetCampaignMessage(db::Pool& pool, std::string_view messageId) {
    auto table = CampaignMessagePartition(messageId);
    if (!table) return base::Error(kCampaignMessageNotFound);
    // An id of a partition that was never made names no message either.
    auto exists = pool.QueryRow("select to_regclass($1) is not null", {db::P(*table)});
    if (!exists.ok()) return exists.error();
    if (!exists->Bool(0, 0)) return base::Error(kCampaignMessageNotFound);
    std::vector<SCampaignMessage> found;
    auto count = db::GetObjects(
        pool, *table, found, db::ValueMap{{"message_id", db::Value(messageId)}}, db::Value(), 1, 0);
    if (!count.ok()) return count.error();
    if (found.empty()) return base::Error(kCampaignMessageNotFound);
    return std::move(found.front());
}

base::Result<campaign_tables::SCampaign> GetCampaign(db::Pool& pool, int64_t campaignId) {
    std::vector<campaign_tables::SCampaign> found;
    auto count =
        db::GetObjects(pool, "campaign", found,
                       db::ValueMap{{"campaign_id", db::Value(campaignId)}}, db::Value(), 1, 0);
    if (!count.ok()) return count.error();
    if (found.empty()) return base::Error(kCampaignNotFound);
    return std::move(found.front());
}

// The arguments are matched by position, so their order must stay that of the database function:
// customer before campaign, placeholders as JSON text in eighth place. Absent numbers are sent as
// 0 and absent texts as "", while an absent url_extra stays NULL.
base::Error SaveCampaignMessage(db::Pool& pool, const SCampaignMessage& m) {
    auto rows = pool.Exec(
        "select insert_campaign_message($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
        {db::P(m.CustomerId.value_or(0)), db::P(m.CampaignId), db::P(m.SrcAddress.value_or("")),
         db::P(m.DstAddress), db::P(m.Encoding.value_or("")), db::P(m.IgnoreStopList),
         db::P(m.MessageText.value_or("")), db::P(m.Placeholders.dump()),
         db::P(m.TotalSegments.value_or(0)), m.UrlExtra ? db::P(*m.UrlExtra) : db::Null()});
    return rows.ok() ? base::Error() : rows.error();
}

base::Error ProcessReply(const SRouteProcessReply& request, ReplyDeps& deps, double max_replies) {
    // The answered message and its place in the chain.
    auto answered = GetCampaignMessage(deps.pool, request.MessageId);
    if (!answered.ok()) return Fail(answered.error());
    Json placeholders =
        answered->Placeholders.is_object() ? answered->Placeholders : Json::object();
    int64_t replyNumber = 0;
    if (const Json* n = Member(placeholders, "reply_number"))
        replyNumber = shortlink::WholeNumber(*n).value_or(0);
    if (static_cast<double>(replyNumber) + 1 >= max_replies) {
        base::Log().Info("replyNumber > MAX_REPLIES_COUNT");
        return {};
    }

    // The model message: the one that started the chain.
    SCampaignMessage model;
    const Json* initialId = Member(placeholders, "initial_message_id");
    if (initialId && initialId->is_string()) {
        auto initial = GetCampaignMessage(deps.pool, initialId->get<std::string>());
        if (!initial.ok()) return Fail(initial.error());
        model = std::move(initial).value();
        placeholders = model.Placeholders.is_object() ? model.Placeholders : Json::object();
    } else {
        model = std::move(answered).value();
        placeholders["initial_message_id"] = model.MessageId;
    }
    placeholders["reply_number"] = replyNumber + 1;

    auto campaign = GetCampaign(deps.pool, request.CampaignId);
    if (!campaign.ok()) return Fail(campaign.error());
    const Json& params = campaign->Params;

    const text::FieldMap fields = TextFields(&placeholders);
    const text::FieldMap defaults = TextFields(Member(params, "subst_defaults"));
    const text::ThesaurusView thesaurus =
        text::UseThesaurus(deps.pool, deps.thesaurus, deps.cache, campaign->CustomerId);
    const shortlink::LinkSettings links = shortlink::LinkSettingsFromParams(params);

    render::MessageRenderer renderer;
    std::optional<int64_t> urlExtra;
    int64_t extra = 0;
    std::optional<size_t> domain;  // the draw of the link domain, when links are generated
    {
        // Every draw of this request happens under the generator's lock, in one run; nothing
        // under it waits for the database.
        std::lock_guard lock(deps.generator_mutex);
        renderer.Fields(request.TemplateText, &fields, &defaults);
        renderer.Words({thesaurus.groups.get(), thesaurus.group_to_id.get()}, deps.generator);
        extra = deps.generator.Intn(kUrlExtraBound);
        if (links.Generates() && !links.domains.empty())
            domain = static_cast<size_t>(
                deps.generator.Intn(static_cast<int64_t>(links.domains.size())));
    }

    // Links, which may ask the database (a new code, the first read of a book), after the lock.
    if (links.Generates()) {
        shortlink::LinkSettings drawn = links;
        if (domain) drawn.domains = {links.domains[*domain]};
        // One domain left: the renderer's own domain draw has nothing to choose.
        base::Rng single(0);
        auto generator = deps.holders.GetShortLinkGenerator(request.CampaignId);
        if (auto err =
                renderer.GenerateLinks(single, drawn, *generator, request.RelatedCampaignId, extra);
            !err.ok()) {
            base::Log().With("error", err.text()).Error("cannot replace url");
            return {};
        }
        urlExtra = extra;
    } else if (links.type == "shortlinks_book") {
        auto book = deps.holders.GetShortLinkRoundRobin(links.book_id);
        if (!book.ok()) {
            base::Log().Error(
                fmt::format("Cannot create short link round robin: {}", book.error().text()));
            return {};
        }
        // A book always has an entry (an empty one cannot be built).
        renderer.BookLink(**book, extra);
    }

    const render::Encoded encoded = renderer.Encode();
    if (encoded.encoding == nullptr) {
        base::Log().With("text", renderer.text()).Error("cannot detect encoding");
        return {};
    }

    SCampaignMessage reply;
    reply.CampaignId = request.RelatedCampaignId;
    reply.CustomerId = campaign->CustomerId;
    if (IsSet(model.SimPhoneNumber))
        reply.SrcAddress = model.SimPhoneNumber;
    else if (IsSet(model.SrcAddress))
        reply.SrcAddress = model.SrcAddress;
    reply.DstAddress = model.DstAddress;
    reply.TotalSegments = encoded.segments;
    reply.MessageText = std::move(renderer.text());
    reply.Encoding = encoded.encoding->Name();
    reply.Placeholders = std::move(placeholders);
    reply.UrlExtra = urlExtra;
    reply.IgnoreStopList = true;

    if (auto err = SaveCampaignMessage(deps.pool, reply); !err.ok())
        base::Log().With("error", err.text()).Error("Error add message to DB.");
    return {};
}

}  // namespace reply

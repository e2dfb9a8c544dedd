/*
 * Reads a preview request from a JSON or form body, decodes its sample rows and renders them,
 * answering the result under "data". BindRoutePreview fills one PreviewRequest in stages: the
 * customer, the templates, the rows with the phone settings, the defaults, then the remaining
 * options. The first stage that fails ends the binding, so the order of the stages decides which
 * error a request with several gets. UpdatePreview then moves texts and lists out of the record
 * into the renderer's options.
 */
#include "api/preview_routes.h"

#include <fmt/format.h>

#include "base/json_limits.h"
#include "base/log.h"
#include "render/preview.h"

namespace api {
using Json = nlohmann::json;
namespace {

// The binder gets this name for its errors; TypeError calls below spell the same name out inside
// their field paths, so a rename has to touch both.
constexpr const char* kRecord = "SRoutePreview";

// An "id" of "x" in a template gives a text ending in "into field SMessageTemplate.id of type
// int"; the kind of the value is named, not the value.
base::Error TypeError(const Json& j, std::string_view field, std::string_view type) {
    return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   http::JsonTypeName(j), field, type));
}

base::Error ParseTemplate(const Json& j, render::SMessageTemplate& t) {
    if (!j.is_object()) return TypeError(j, "SRoutePreview.message_templates", "SMessageTemplate");
    // A member that is absent or null leaves the field of `t` as it was, so the caller passes a
    // fresh template for each object.
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
        // A number written with a fraction, even 5.0, is parsed as a float and refused just as a
        // text would be.
        if (it->is_number_integer() || it->is_number_unsigned())
            t.Id = it->get<int64_t>();
        else
            return TypeError(*it, "SMessageTemplate.id", "int");
    }
    if (auto it = j.find("text"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return TypeError(*it, "SMessageTemplate.text", "string");
        t.Text = it->get<std::string>();
    }
    if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return TypeError(*it, "SMessageTemplate.enabled", "bool");
        t.Enabled = it->get<bool>();
    }
    return {};
}

// Message templates: a JSON array of objects, or in a form one JSON object text per value.
base::Error BindTemplates(const http::Body& body, std::vector<render::SMessageTemplate>& out) {
    out.clear();
    std::vector<Json> items;
    if (body.IsJson()) {
        Json list;
        if (auto err =
                http::Binder(body, kRecord)
                    .JsonField("MessageTemplates", "message_templates", list, {.required = true})
                    .Finish();
            !err.ok())
            return err;
        // Without this test an object would pass, since iterating a JSON object yields its values
        // as an array yields its elements.
        if (!list.is_array())
            return TypeError(list, "SRoutePreview.message_templates", "[]SMessageTemplate");
        items.assign(list.begin(), list.end());
    } else {
        std::vector<std::string> texts;
        if (auto err =
                http::Binder(body, kRecord)
                    .TextList("MessageTemplates", "message_templates", texts, {.required = true})
                    .Finish();
            !err.ok())
            return err;
        for (const auto& t : texts) {
            if (base::JsonDepthExceeds(t)) return base::Error(base::JsonTooDeepText());
            // With exceptions turned off a malformed text comes back as a discarded value, which
            // must be tested before any other use.
            Json j = Json::parse(t, nullptr, false);
            if (j.is_discarded())
                return base::Error(fmt::format("invalid character in message_templates: {}", t));
            items.push_back(std::move(j));
        }
    }
    for (const auto& j : items) {
        render::SMessageTemplate t;
        // The first bad template ends the loop and leaves the earlier ones in `out`, so `out`
        // counts only when no error is returned.
        if (auto err = ParseTemplate(j, t); !err.ok()) return err;
        out.push_back(std::move(t));
    }
    return {};
}

base::Error BindDefaults(const http::Body& body, text::FieldMap& out) {
    out.clear();
    Json j;
    if (auto err = http::Binder(body, kRecord).JsonField("Defaults", "defaults", j).Finish();
        !err.ok())
        return err;
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "SRoutePreview.defaults", "map[string]string");
    for (auto it = j.begin(); it != j.end(); ++it) {
        // For {"name": null, "city": "Riga"} the map gets name = "" and city = "Riga": a null
        // keeps its key. A number as a value is refused.
        if (it->is_null()) {
            out[it.key()] = "";
        } else if (it->is_string()) {
            out[it.key()] = it->get<std::string>();
        } else {
            return TypeError(*it, "SRoutePreview.defaults", "string");
        }
    }
    return {};
}

}  // namespace

base::Error BindRoutePreview(const http::Body& body, PreviewRequest& out) {
    // Clears whatever an earlier use left in `out`; after an error the record may stay partly
    // filled.
    out = PreviewRequest{};
    if (auto err = http::Binder(body, kRecord)
                       .Int("CustomerId", "customer_id", out.CustomerId, {.required = true})
                       .Finish();
        !err.ok())
        return err;
    if (auto err = BindTemplates(body, out.MessageTemplates); !err.ok()) return err;
    // An empty JSON array of rows is a given rowset; only an absent one breaks the rule.
    const bool rows_given =
        body.IsJson() && body.json().contains("rowset") && body.json()["rowset"].is_array();
    // With "rowset": [] in a JSON body the required rule is lifted and the request goes on without
    // rows; a form body, or a JSON one without the field, keeps the rule. Testing contains() first
    // keeps the index from being applied to a missing key.
    if (auto err = http::Binder(body, kRecord)
                       .JsonTextList("RowSet", "rowset", out.RowSet, {.required = !rows_given})
                       .Text("PhoneAdd", "phone_add", out.PhoneAdd)
                       .Int("PhoneCut", "phone_cut", out.PhoneCut)
                       .Finish();
        !err.ok())
        return err;
    if (auto err = BindDefaults(body, out.Defaults); !err.ok()) return err;
    return http::Binder(body, kRecord)
        .Bool("BoostMode", "boost_mode", out.BoostMode)
        .Bool("ShortLinkTrackMessage", "short_link_track_message", out.ShortLinkTrackMessage)
        .IntMap("Mapping", "mapping", out.Mapping)
        .Int("ShortLinkBookId", "short_link_book_id", out.ShortLinkBookId)
        .Text("ShortLinkType", "short_link_type", out.ShortLinkType)
        .TextList("ShortLinkDomains", "short_link_domains", out.ShortLinkDomains)
        .TextList("ShortLinkHashtags", "short_link_hashtags", out.ShortLinkHashtags)
        .Bool("ShortLinkProtocol", "short_link_protocol", out.ShortLinkProtocol)
        .Bool("ShortLinkWww", "short_link_www", out.ShortLinkWww)
        .Bool("ShortLinkUseSubdomain", "short_link_use_subdomain", out.ShortLinkUseSubdomain)
        .Int("BoostGroupSize", "boost_group_size", out.BoostGroupSize)
        .Finish();
}

http::Answer UpdatePreview(const http::Body& body, db::Pool& pool, text::Thesaurus& thesaurus,
                           text::ThesaurusCache& cache, const text::UnixClock& clock) {
    PreviewRequest r;
    if (auto err = BindRoutePreview(body, r); !err.ok()) {
        base::Log().Error(err.text());
        return {400, Json{{"error", err.text()}}};
    }
    std::vector<sources::Row> rows;
    rows.reserve(r.RowSet.size());
    for (const auto& entry : r.RowSet) rows.push_back(render::DecodePreviewRow(entry));

    const text::ThesaurusView view =
        text::UseThesaurus(pool, thesaurus, cache, r.CustomerId, clock);

    render::PreviewOptions o;
    o.boost_mode = r.BoostMode;
    o.templates.reserve(r.MessageTemplates.size());
    // Only the text of a template goes to the renderer, in request order. The texts are moved, so
    // they must not be read from `r` afterwards.
    for (auto& t : r.MessageTemplates) o.templates.push_back(std::move(t.Text));
    o.mapping = std::move(r.Mapping);
    o.short_link_book_id = r.ShortLinkBookId;
    o.short_link_type = std::move(r.ShortLinkType);
    o.short_link_domains = std::move(r.ShortLinkDomains);
    o.short_link_hashtags = std::move(r.ShortLinkHashtags);
    o.short_link_protocol = r.ShortLinkProtocol;
    o.short_link_www = r.ShortLinkWww;
    o.short_link_use_subdomain = r.ShortLinkUseSubdomain;
    o.boost_group_size = r.BoostGroupSize;

    auto data = render::GeneratePreview(pool, view, rows, r.PhoneAdd, r.PhoneCut, r.Defaults, o);
    // A preview without a result is still a 200, answered as {"data": null}.
    Json answer = {{"data", nullptr}};
    if (data) answer["data"] = std::move(*data);
    return {200, std::move(answer)};
}

void RegisterPreviewRoutes(http::Server& server, db::Pool& pool, text::Thesaurus& thesaurus,
                           text::ThesaurusCache& cache) {
    // No clock is passed, so the route runs on the default SystemUnixSeconds; other callers can
    // give their own.
    http::Post(server, "/campaign/updatePreview",
               [&pool, &thesaurus, &cache](const http::Request&, http::Response& res,
                                           const http::Body& body) {
                   http::Answer answer = UpdatePreview(body, pool, thesaurus, cache);
                   http::Reply(res, answer.status, answer.body);
               });
}

}  // namespace api

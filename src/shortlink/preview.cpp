#include "shortlink/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/fnv.h"
#include "base/json_limits.h"
#include "base/log.h"
#include "base/rng.h"
#include "base/utf8.h"
#include "shortlink/book.h"
#include "shortlink/replace_url.h"
#include "shortlink/round_robin.h"
#include "shortlink/shortlink.h"
#include "text/thesaurus_text.h"

namespace shortlink {

namespace http = service::http;
using Json = nlohmann::json;

namespace {

constexpr const char* kRecord = "SRoutePreview";
constexpr int64_t kUrlExtraBound = 10000000;

base::Error TypeError(const Json& j, std::string_view field, std::string_view type) {
    return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   service::http::JsonTypeName(j), field, type));
}

base::Error ParseTemplate(const Json& j, SMessageTemplate& t) {
    if (!j.is_object()) return TypeError(j, "SRoutePreview.message_templates", "SMessageTemplate");
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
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
base::Error BindTemplates(const http::Body& body, std::vector<SMessageTemplate>& out) {
    out.clear();
    std::vector<Json> items;
    if (body.IsJson()) {
        Json list;
        if (auto err =
                http::Binder(body, kRecord)
                    .JsonField("MessageTemplates", "message_templates", list, {.required = true})
                    .Finish())
            return err;
        if (!list.is_array())
            return TypeError(list, "SRoutePreview.message_templates", "[]SMessageTemplate");
        items.assign(list.begin(), list.end());
    } else {
        std::vector<std::string> texts;
        if (auto err =
                http::Binder(body, kRecord)
                    .TextList("MessageTemplates", "message_templates", texts, {.required = true})
                    .Finish())
            return err;
        for (const auto& t : texts) {
            if (base::JsonDepthExceeds(t)) return base::Error(base::JsonTooDeepText());
            Json j = Json::parse(t, nullptr, false);
            if (j.is_discarded())
                return base::Error(fmt::format("invalid character in message_templates: {}", t));
            items.push_back(std::move(j));
        }
    }
    for (const auto& j : items) {
        SMessageTemplate t;
        if (auto err = ParseTemplate(j, t)) return err;
        out.push_back(std::move(t));
    }
    return {};
}

base::Error BindDefaults(const http::Body& body, text::FieldMap& out) {
    out.clear();
    Json j;
    if (auto err = http::Binder(body, kRecord).JsonField("Defaults", "defaults", j).Finish())
        return err;
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, "SRoutePreview.defaults", "map[string]string");
    for (auto it = j.begin(); it != j.end(); ++it) {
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

// The digits of the phone cell after its first `cut` bytes, behind the prefix. A cut outside
// the cell (negative or longer than the cell) leaves nothing of the cell.
std::string PhoneText(const sources::Row& row, int64_t column, std::string_view add, int64_t cut) {
    std::string out(add);
    if (column < 0 || column >= static_cast<int64_t>(row.size())) return out;
    std::string_view cell = row[static_cast<size_t>(column)];
    if (cut < 0 || cut > static_cast<int64_t>(cell.size())) return out;
    for (char c : cell.substr(static_cast<size_t>(cut)))
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// Replaces every match of the URL or link placeholder pattern by `link`.
std::string ReplaceMatches(const std::string& text, bool link_placeholder, std::string_view link) {
    auto matches = FindAllMatches(text, link_placeholder);
    if (matches.empty()) return text;
    std::string out;
    out.reserve(text.size() + matches.size() * link.size());
    size_t last = 0;
    for (std::string_view m : matches) {
        const size_t start = static_cast<size_t>(m.data() - text.data());
        out.append(text, last, start - last);
        out.append(link);
        last = start + m.size();
    }
    out.append(text, last, std::string::npos);
    return out;
}

}  // namespace

base::Error BindRoutePreview(const http::Body& body, SRoutePreview& out) {
    out = SRoutePreview{};
    if (auto err = http::Binder(body, kRecord)
                       .Int("CustomerId", "customer_id", out.CustomerId, {.required = true})
                       .Finish())
        return err;
    if (auto err = BindTemplates(body, out.MessageTemplates)) return err;
    // An empty JSON array of rows is a given rowset; only an absent one breaks the rule.
    const bool rows_given =
        body.IsJson() && body.json().contains("rowset") && body.json()["rowset"].is_array();
    if (auto err = http::Binder(body, kRecord)
                       .JsonTextList("RowSet", "rowset", out.RowSet, {.required = !rows_given})
                       .Text("PhoneAdd", "phone_add", out.PhoneAdd)
                       .Int("PhoneCut", "phone_cut", out.PhoneCut)
                       .Finish())
        return err;
    if (auto err = BindDefaults(body, out.Defaults)) return err;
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

sources::Row DecodePreviewRow(std::string_view entry) {
    sources::Row row;
    if (base::JsonDepthExceeds(entry)) {
        base::Log().Warn(fmt::format("rowset entry: {}", base::JsonTooDeepText()));
        return row;
    }
    const Json j = Json::parse(base::ToValidUtf8(entry), nullptr, false);
    if (j.is_discarded()) {
        base::Log().Warn(fmt::format("invalid character in rowset entry: {}", entry));
        return row;
    }
    if (j.is_null()) return row;
    if (!j.is_array()) {
        base::Log().Warn(
            fmt::format("json: cannot unmarshal {} into Go value of type []string", service::http::JsonTypeName(j)));
        return row;
    }
    row.reserve(j.size());
    bool warned = false;
    for (const auto& cell : j) {
        if (cell.is_string()) {
            row.push_back(cell.get<std::string>());
            continue;
        }
        row.emplace_back();
        if (!cell.is_null() && !warned) {
            base::Log().Warn(fmt::format("json: cannot unmarshal {} into Go value of type string",
                                         service::http::JsonTypeName(cell)));
            warned = true;
        }
    }
    return row;
}

std::string PreviewLink(std::string_view domain, bool protocol, bool www, bool use_subdomain) {
    std::string out = " ";
    if (protocol) out += "https://";
    if (www) out += "www.";
    if (use_subdomain) out += "XXXXXX.";
    out += domain;
    out += '/';
    if (!use_subdomain) out += "XXXXXX";
    out += "YYYY ";
    return out;
}

std::optional<std::vector<std::string>> GeneratePreview(
    db::Pool& pool, int64_t customer_id, const text::ThesaurusView& thesaurus,
    const std::vector<sources::Row>& rows, std::string_view phone_add, int64_t phone_cut,
    const text::FieldMap& defaults, const PreviewOptions& o) {
    const auto& log = base::Log();
    const bool book_links = o.ShortLinkType == "shortlinks_book";
    const bool parse = o.ShortLinkType == "parse";
    const bool create = o.ShortLinkType == "create";

    std::shared_ptr<SShortLinkRoundRobin> book;
    if (book_links) {
        auto rr = CreateShortLinkRoundRobin(pool, o.ShortLinkBookId);
        if (rr.ok())
            book = std::move(rr).value();
        else
            log.Error(fmt::format("Cannot create short link round robin: {}", rr.error().text()));
    }

    int64_t phone_column = -1;
    if (o.Mapping) {
        if (auto it = o.Mapping->find("phone_number"); it != o.Mapping->end())
            phone_column = it->second;
    }
    if (phone_column < 0) {
        log.Error("unknown mapping for phone_number");
        return std::nullopt;
    }

    const text::GroupMap* groups = thesaurus.groups.get();
    const text::GroupIdMap* group_to_id = thesaurus.group_to_id.get();

    text::FieldMap values;
    if (o.Mapping)
        for (const auto& [key, index] : *o.Mapping) values[key] = "";

    base::Rng rng(0);

    std::vector<std::string> domains = o.ShortLinkDomains;
    if ((parse || create) && !o.ShortLinkHashtags.empty()) {
        auto found = GetDomains(pool, o.ShortLinkHashtags);
        if (!found.ok()) {
            log.Error(found.error().text());
        } else {
            for (auto& d : *found)
                if (std::find(domains.begin(), domains.end(), d) == domains.end())
                    domains.push_back(std::move(d));
        }
    }
    auto domain_rr = NewRoundRobin(std::move(domains));
    auto template_rr = NewRoundRobin(o.MessageTemplates);

    const uint64_t group_size = o.BoostGroupSize < 1 ? 1 : static_cast<uint64_t>(o.BoostGroupSize);
    std::unordered_map<uint64_t, uint64_t> occurrences;

    std::vector<std::string> out(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (!sources::CheckValidLine(row)) {
            log.Debug(fmt::format("{}: unable to decode line as UTF-8", i));
            continue;
        }
        if (PhoneText(row, phone_column, phone_add, phone_cut).empty()) {
            log.Debug(fmt::format("{}: phone number is required", i));
            continue;
        }
        const SMessageTemplate* tmpl = template_rr.Next();
        if (tmpl == nullptr || tmpl->Text.empty()) {
            log.Debug(fmt::format("{}: message text is required", i));
            continue;
        }

        if (o.Mapping) {
            for (const auto& [key, index] : *o.Mapping) {
                values[key] = index >= 0 && index < static_cast<int64_t>(row.size())
                                  ? row[static_cast<size_t>(index)]
                                  : std::string();
            }
        }
        std::string msg = text::ReplaceTemplate(tmpl->Text, &values, &defaults);

        if (o.BoostMode) {
            const uint64_t hash = base::Fnv1Hash64(msg);
            const uint64_t seen = occurrences[hash]++;
            rng.Seed(static_cast<int64_t>(hash + seen / group_size));
        }

        msg = text::ReplaceRotate(text::ReplaceThesaurus(msg, groups, group_to_id, rng), rng);

        if (book_links) {
            if (book) {
                const int64_t index =
                    o.BoostMode ? rng.Intn(kUrlExtraBound) : static_cast<int64_t>(i);
                if (const SShortLink* link = book->Next(index))
                    ReplaceAllText(msg, "[link]", link->ShortLinkUrl);
            }
        } else if (parse || create) {
            if (o.BoostMode) rng.Intn(kUrlExtraBound);
            if (const std::string* domain = domain_rr.Next()) {
                msg = ReplaceMatches(msg, create,
                                     PreviewLink(*domain, o.ShortLinkProtocol, o.ShortLinkWww,
                                                 o.ShortLinkUseSubdomain));
            }
        }
        out[i] = std::move(msg);
    }
    return out;
}

PreviewAnswer UpdatePreview(const http::Body& body, db::Pool& pool, text::Thesaurus& thesaurus,
                            text::ThesaurusCache& cache, const text::UnixClock& clock) {
    SRoutePreview r;
    if (auto err = BindRoutePreview(body, r)) {
        base::Log().Error(err.text());
        return {400, Json{{"error", err.text()}}};
    }
    std::vector<sources::Row> rows;
    rows.reserve(r.RowSet.size());
    for (const auto& entry : r.RowSet) rows.push_back(DecodePreviewRow(entry));

    const text::ThesaurusView view =
        text::UseThesaurus(pool, thesaurus, cache, r.CustomerId, clock);

    PreviewOptions o;
    o.BoostMode = r.BoostMode;
    o.ShortLinkTrackMessage = true;
    o.MessageTemplates = std::move(r.MessageTemplates);
    o.Mapping = std::move(r.Mapping);
    o.ShortLinkBookId = r.ShortLinkBookId;
    o.ShortLinkType = std::move(r.ShortLinkType);
    o.ShortLinkDomains = std::move(r.ShortLinkDomains);
    o.ShortLinkHashtags = std::move(r.ShortLinkHashtags);
    o.ShortLinkProtocol = r.ShortLinkProtocol;
    o.ShortLinkWww = r.ShortLinkWww;
    o.ShortLinkUseSubdomain = r.ShortLinkUseSubdomain;
    o.BoostGroupSize = r.BoostGroupSize;

    auto data =
        GeneratePreview(pool, r.CustomerId, view, rows, r.PhoneAdd, r.PhoneCut, r.Defaults, o);
    Json answer = {{"data", nullptr}};
    if (data) answer["data"] = std::move(*data);
    return {200, std::move(answer)};
}

void RegisterPreviewRoutes(http::Server& server, db::Pool& pool, text::Thesaurus& thesaurus,
                           text::ThesaurusCache& cache) {
    http::Post(server, "/campaign/updatePreview",
               [&pool, &thesaurus, &cache](const http::Request&, http::Response& res,
                                           const http::Body& body) {
                   PreviewAnswer answer = UpdatePreview(body, pool, thesaurus, cache);
                   http::Reply(res, answer.status, answer.body);
               });
}

}  // namespace shortlink

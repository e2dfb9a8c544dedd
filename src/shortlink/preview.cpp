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

using Json = nlohmann::json;

namespace {

constexpr int64_t kUrlExtraBound = 10000000;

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
            fmt::format("json: cannot unmarshal {} into Go value of type []string", base::JsonTypeName(j)));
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
                                         base::JsonTypeName(cell)));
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

}  // namespace shortlink

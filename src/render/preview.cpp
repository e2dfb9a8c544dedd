/*
 * Renders sample messages for a set of rows without creating real links, and decodes such rows
 * from JSON text. GeneratePreview sends each usable row through one MessageRenderer: fields,
 * words, then a book link or a made-up link from PreviewLink. Templates and domains are dealt out
 * in turn, and the random generator is shared by the whole run. A row that cannot be rendered
 * leaves an empty string at its index, so results line up with the input rows.
 */
#include "render/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "base/fnv.h"
#include "base/json_limits.h"
#include "base/log.h"
#include "base/rng.h"
#include "base/utf8.h"
#include "render/message.h"
#include "shortlink/book.h"
#include "shortlink/round_robin.h"
#include "shortlink/shortlink.h"

namespace render {

namespace {

constexpr int64_t kUrlExtraBound = 10000000;

// The digits of the phone cell after its first `cut` bytes, behind the prefix. A cut outside
// the cell (negative or longer than the cell) leaves nothing of the cell.
std::string PhoneText(const sources::Row& row, int64_t column, std::string_view add, int64_t cut) {
    // The prefix is there from the start, so the result is empty only when the prefix is empty and
    // the cell gives no digits. Prefix "49", cut 1 and cell "0151-23" give "4915123".
    std::string out(add);
    if (column < 0 || column >= static_cast<int64_t>(row.size())) return out;
    std::string_view cell = row[static_cast<size_t>(column)];
    if (cut < 0 || cut > static_cast<int64_t>(cell.size())) return out;
    for (char c : cell.substr(static_cast<size_t>(cut)))
        if (c >= '0' && c <= '9') out += c;
    return out;
}

}  // namespace

// Stands in for a generated link, with a space on both sides to keep it apart from the
// neighbouring text. For domain "d" without protocol and www it gives " d/XXXXXXYYYY ", or "
// XXXXXX.d/YYYY " with a subdomain.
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

// Returns nullopt only when `phone_number` has no column. Other failures are logged and the
// preview goes on: without a book the link markers stay, and a failed hashtag lookup leaves just
// the domains given in the options.
std::optional<std::vector<std::string>> GeneratePreview(
    db::Pool& pool, const text::ThesaurusView& thesaurus, const std::vector<sources::Row>& rows,
    std::string_view phone_add, int64_t phone_cut, const text::FieldMap& defaults,
    const PreviewOptions& o) {
    const auto& log = base::Log();
    const bool book_links = o.short_link_type == "shortlinks_book";
    const bool parse = o.short_link_type == "parse";
    const bool create = o.short_link_type == "create";

    std::shared_ptr<shortlink::SShortLinkRoundRobin> book;
    if (book_links) {
        auto rr = shortlink::CreateShortLinkRoundRobin(pool, o.short_link_book_id);
        if (rr.ok())
            book = std::move(rr).value();
        else
            log.Error(fmt::format("Cannot create short link round robin: {}", rr.error().text()));
    }

    int64_t phone_column = -1;
    if (o.mapping) {
        if (auto it = o.mapping->find("phone_number"); it != o.mapping->end())
            phone_column = it->second;
    }
    if (phone_column < 0) {
        log.Error("unknown mapping for phone_number");
        return std::nullopt;
    }

    const render::Words words{thesaurus.groups.get(), thesaurus.group_to_id.get()};

    text::FieldMap values;
    if (o.mapping)
        for (const auto& [key, index] : *o.mapping) values[key] = "";

    // The fixed seed makes a repeated preview start from the same draws.
    base::Rng rng(0);

    std::vector<std::string> domains = o.short_link_domains;
    if ((parse || create) && !o.short_link_hashtags.empty()) {
        auto found = shortlink::GetDomains(pool, o.short_link_hashtags);
        if (!found.ok()) {
            log.Error(found.error().text());
        } else {
            // Adds only domains not yet listed, since a repeated one would get more than one turn
            // in the rotation.
            for (auto& d : *found)
                if (std::find(domains.begin(), domains.end(), d) == domains.end())
                    domains.push_back(std::move(d));
        }
    }
    auto domain_rr = shortlink::NewRoundRobin(std::move(domains));
    auto template_rr = shortlink::NewRoundRobin(o.templates);

    // At least 1, because it is the divisor in the seed below.
    const uint64_t group_size =
        o.boost_group_size < 1 ? 1 : static_cast<uint64_t>(o.boost_group_size);
    std::unordered_map<uint64_t, uint64_t> occurrences;

    MessageRenderer renderer;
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
        // Taken after the row checks, so a row rejected there does not use up a template's turn.
        const std::string* tmpl = template_rr.Next();
        if (tmpl == nullptr || tmpl->empty()) {
            log.Debug(fmt::format("{}: message text is required", i));
            continue;
        }

        if (o.mapping) {
            // Writes every mapped key for each row, with an empty string for a column the row
            // lacks; otherwise the preceding row's value would show up in this message.
            for (const auto& [key, index] : *o.mapping) {
                values[key] = index >= 0 && index < static_cast<int64_t>(row.size())
                                  ? row[static_cast<size_t>(index)]
                                  : std::string();
            }
        }
        renderer.Fields(*tmpl, &values, &defaults);

        if (o.boost_mode) {
            // Alike messages share their draws: the generator restarts per group of alike texts.
            const uint64_t hash = base::Fnv1Hash64(renderer.text());
            // `seen` is the count before this row. With a group size of 3, the first three alike
            // texts seed with hash + 0 and the fourth with hash + 1, so it starts a new set of
            // draws. The hash must be taken before Words, while alike texts are still identical.
            const uint64_t seen = occurrences[hash]++;
            rng.Seed(static_cast<int64_t>(hash + seen / group_size));
        }

        renderer.Words(words, rng);

        if (book_links) {
            // In boost mode the key is drawn from the generator just reseeded, so alike messages
            // of one group ask the book for the same key; otherwise it is the row's index, skipped
            // rows included.
            if (book) {
                const int64_t index =
                    o.boost_mode ? rng.Intn(kUrlExtraBound) : static_cast<int64_t>(i);
                renderer.BookLink(*book, index);
            }
        } else if (parse || create) {
            if (o.boost_mode) rng.Intn(kUrlExtraBound);
            // Without any domain the text keeps what it had. The flag is true for "create", which
            // replaces link placeholders, and false for "parse", which replaces URLs.
            if (const std::string* domain = domain_rr.Next()) {
                renderer.PlaceholderLinks(
                    create, PreviewLink(*domain, o.short_link_protocol, o.short_link_www,
                                        o.short_link_use_subdomain));
            }
        }
        // Moving the text out is fine for the next row, because Fields clears the buffer before
        // writing to it.
        out[i] = std::move(renderer.text());
    }
    return out;
}

// Turns one JSON array of strings into a row. Input that is too deep, malformed or not an array
// gives an empty row and a warning; a JSON null gives an empty row silently.
sources::Row DecodePreviewRow(std::string_view entry) {
    sources::Row row;
    if (base::JsonDepthExceeds(entry)) {
        base::Log().Warn(fmt::format("rowset entry: {}", base::JsonTooDeepText()));
        return row;
    }
    // Invalid UTF-8 is repaired first, as the parser would reject it. With exceptions switched
    // off, a syntax error comes back as a discarded value.
    const nlohmann::json j = nlohmann::json::parse(base::ToValidUtf8(entry), nullptr, false);
    if (j.is_discarded()) {
        base::Log().Warn(fmt::format("invalid character in rowset entry: {}", entry));
        return row;
    }
    if (j.is_null()) return row;
    if (!j.is_array()) {
        base::Log().Warn(fmt::format("json: cannot unmarshal {} into Go value of type []string",
                                     base::JsonTypeName(j)));
        return row;
    }
    row.reserve(j.size());
    bool warned = false;
    for (const auto& cell : j) {
        if (cell.is_string()) {
            row.push_back(cell.get<std::string>());
            continue;
        }
        // A cell that is not a string still takes its place, so later cells keep the column
        // numbers the mapping refers to: ["a", 5, null, "b"] becomes "a", "", "", "b", with one
        // warning, for the 5.
        row.emplace_back();
        if (!cell.is_null() && !warned) {
            base::Log().Warn(fmt::format("json: cannot unmarshal {} into Go value of type string",
                                         base::JsonTypeName(cell)));
            warned = true;
        }
    }
    return row;
}

}  // namespace render

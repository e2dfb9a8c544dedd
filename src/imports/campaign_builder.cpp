#include "imports/campaign_builder.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/fnv.h"
#include "base/rng.h"
#include "shortlink/replace_url.h"

namespace imports {

// ---------------------------------------------------------------------------------------------
// Staging table

namespace {
// message_id is absent because the move generates it. The SQL in campaign_complete.cpp spells out
// address_id, url_extra and message_text, so renaming one of these means changing it there too.
constexpr StagingColumn kCampaignColumns[] = {
    {"campaign_id", "INTEGER"}, {"address_id", "BIGINT"},   {"dst_address", "TEXT"},
    {"message_text", "TEXT"},   {"encoding", "TEXT"},       {"total_segments", "INTEGER"},
    {"placeholders", "JSONB"},  {"shortlink_id", "BIGINT"}, {"customer_id", "INTEGER"},
    {"src_address", "VARCHAR"}, {"url_extra", "INTEGER"},   {"template_id", "INTEGER"},
};
}  // namespace

const StagingTable kCampaignStaging{service::kImportCampaign, kCampaignColumns};

// ---------------------------------------------------------------------------------------------
// Boost grouping

std::string PlaceholderSkeleton(const std::vector<std::string>& templates) {
    std::string out;
    bool inside = false;
    for (const auto& t : templates) {
        for (char c : t) {
            // The opening bracket is tested before the copy and the closing one after it, so both
            // are kept: "Hi [name]!" leaves "[name]" and a line feed.
            if (c == '[') inside = true;
            if (inside) out.push_back(c);
            if (c == ']') inside = false;
        }
        out.push_back('\n');
    }
    return out;
}

uint64_t BoostContentHash(std::string_view skeleton, const text::FieldMap& fields,
                          const text::FieldMap* defaults) {
    return base::Fnv1Hash64(text::ReplaceTemplate(skeleton, &fields, defaults));
}

uint64_t BoostState::Seed(uint64_t hash, int64_t groupSize, bool geo, uint64_t lata) {
    std::lock_guard lock(hashes_mutex);
    const uint64_t size = groupSize < 1 ? 1 : static_cast<uint64_t>(groupSize);
    if (geo) {
        const uint64_t full = full_group_counters[hash];
        const uint64_t next = lata_counters[{hash, lata}];
        const uint64_t n = std::max(full, next);
        const uint64_t members = ++group_sizes[{hash, n}];
        if (members >= size) full_group_counters[hash] = n + 1;
        lata_counters[{hash, lata}] = n + 1;
        return hash + n;
    }
    const uint64_t c = hashes[hash]++;
    return hash + c / size;
}

// ---------------------------------------------------------------------------------------------
// Placeholders JSON

namespace {

void AppendJsonString(std::string& out, std::string_view s) {
    out.push_back('"');
    // The bytes must be unsigned: as negative chars, those of multi-byte UTF-8 characters would
    // pass the test below 0x20 and be escaped instead of copied.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

}  // namespace

void AppendFieldsJson(std::string& out, const std::vector<std::string>& keys,
                      const text::FieldMap& fields) {
    out.push_back('{');
    bool first = true;
    for (const auto& k : keys) {
        auto it = fields.find(k);
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, k);
        out.push_back(':');
        // A key the row lacks is written as an empty string, so each object carries the full key
        // list.
        AppendJsonString(out, it == fields.end() ? std::string_view() : it->second);
    }
    out.push_back('}');
}

}  // namespace imports

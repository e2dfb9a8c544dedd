#pragma once
// The campaign's staging table and the parts of the campaign row work that stand on their own:
// the boost grouping (rows whose bracketed fields render alike share one group, and every
// member of a group gets the same text, url extra and link) and the placeholders JSON. The row
// worker itself is beside its kind (campaign.cpp).

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "db/pg.h"
#include "imports/pipeline.h"
#include "imports/staging.h"
#include "text/template.h"

namespace imports {

// The staging table tmp_campaign_<import id>; its columns in table and COPY order are the
// message partition's columns the move fills.
extern const StagingTable kCampaignStaging;

// The largest url extra drawn for a boost group, plus one.
inline constexpr int64_t kBoostUrlExtraRange = 10000000;

inline constexpr const char* kErrMessageTextRequired = "message text is required";
inline constexpr const char* kErrCannotReplaceUrl = "cannot replace url";
inline constexpr const char* kErrCannotDetectEncoding = "cannot detect encoding";
inline constexpr const char* kErrPhoneCountryIsNot = "phone country is not: {}";

// The bracketed parts of all templates: from each "[" up to and including the next "]",
// a line feed after each template; the inside-bracket state runs on across templates.
std::string PlaceholderSkeleton(const std::vector<std::string>& templates);

// The shared boost grouping state of one job.
struct BoostState {
    struct PairHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
            return std::hash<uint64_t>{}(p.first * 0x9e3779b97f4a7c15ULL ^ p.second);
        }
    };
    std::mutex hashes_mutex;
    std::unordered_map<uint64_t, uint64_t> hashes;
    std::unordered_map<uint64_t, uint64_t> full_group_counters;
    std::unordered_map<std::pair<uint64_t, uint64_t>, uint64_t, PairHash> lata_counters;
    std::unordered_map<std::pair<uint64_t, uint64_t>, uint64_t, PairHash> group_sizes;

    // The group seed of a row with content hash `hash`. On the geo path (`geo`) `lata` keeps
    // two numbers of one LATA out of the same group.
    uint64_t Seed(uint64_t hash, int64_t groupSize, bool geo, uint64_t lata);
};

// The content hash of a row: FNV-1 of the skeleton rendered with the row's fields.
uint64_t BoostContentHash(std::string_view skeleton, const text::FieldMap& fields,
                          const text::FieldMap* defaults);

// The JSON object of a fields map with keys in sorted order (`keys` sorted), appended to out.
void AppendFieldsJson(std::string& out, const std::vector<std::string>& keys,
                      const text::FieldMap& fields);

}  // namespace imports

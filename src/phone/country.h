#pragma once
// Country and region detection from the platform's reference tables (country, country_code,
// country_region, country_region_code).
//
// A detector is never refreshed: a job builds one (or takes the shared detector's current one)
// at its start, and /detect_country answers from a SharedCountryDetector that builds a new one
// once its current one is older than DETECT_COUNTRY_MAX_AGE. Its country map and tree are
// complete before it is shared and read without a lock afterwards; the region trees are built
// lazily, one country at a time, under the detector's read-write lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "db/pg.h"
#include "phone/prefix_tree.h"

namespace phone {

struct SCountryCode {
    int64_t CountryId = 0;          // country_id
    std::optional<int64_t> MinLen;  // min_len
    std::optional<int64_t> MaxLen;  // max_len
    std::string Code;               // code
};

struct SCountry {
    int64_t CountryId = 0;            // country_id
    std::string CountryIso2;          // country_iso2
    std::string CountryName;          // country_name
    std::vector<SCountryCode> Codes;  // filled in memory
};

struct SCountryRegionCode {
    int64_t CountryRegionId = 0;  // country_region_id
    std::string Code;             // code
};

struct SCountryRegion {
    int64_t CountryId = 0;                       // country_id
    int64_t CountryRegionId = 0;                 // country_region_id
    std::string CountryRegionName;               // country_region_name
    std::string CountryRegionCode;               // country_region_code
    std::optional<std::string> CountryRegionTz;  // country_region_tz
    std::vector<SCountryRegionCode> Codes;       // filled in memory
};

// Node-based maps: the trees point into them, so their elements must not move.
using CountryMap = std::unordered_map<int64_t, SCountry>;
using RegionMap = std::unordered_map<int64_t, SCountryRegion>;
using NameSet = std::unordered_set<std::string>;

// Every country with its codes, by CountryId.
base::Result<CountryMap> GetCountries(db::Pool& pool);
// The regions of one country with their codes, by CountryRegionId.
base::Result<RegionMap> GetRegions(db::Pool& pool, int64_t countryId);

// Trees over the codes; values point into the given map, which must outlive the tree.
PrefixTree<SCountry> CreateCountryTree(const CountryMap& countries);
PrefixTree<SCountryRegion> CreateRegionTree(const RegionMap& regions);

class SCountryDetector {
public:
    // Read-only once the detector is built.
    CountryMap Countries;
    PrefixTree<SCountry> CountriesTree;

    // The region of `country` whose code is the longest prefix of `number`, or nullptr. Loads
    // and builds the country's region tree on first use; a failed load counts as no regions
    // for the rest of the detector's life. Safe from many threads at once.
    const SCountryRegion* DetectRegion(const SCountry& country, std::string_view number);
    // The region tree DetectRegion searches for `country` (loaded and built as there). It stays
    // where it is and unchanged for the detector's life, so that a caller detecting the regions
    // of many numbers of one country may keep it and search it without the detector's lock.
    const PrefixTree<SCountryRegion>& RegionTree(const SCountry& country);

    // Country by id, or nullptr.
    const SCountry* CountryById(int64_t id) const {
        auto it = Countries.find(id);
        return it == Countries.end() ? nullptr : &it->second;
    }

private:
    friend base::Result<std::shared_ptr<SCountryDetector>> CreateCountryDetector(db::Pool& pool);
    explicit SCountryDetector(db::Pool* pool) : pool_(pool) {}

    db::Pool* pool_;
    std::shared_mutex mtx;
    std::unordered_map<int64_t, RegionMap> Regions;
    std::unordered_map<int64_t, PrefixTree<SCountryRegion>> RegionsTree;
};

// Reads the country tables and builds a detector; the pool must outlive it.
base::Result<std::shared_ptr<SCountryDetector>> CreateCountryDetector(db::Pool& pool);

// One detector shared by many callers, built again from the tables once it is older than
// `max_age` (0: for every caller). While one caller builds, the others go on with the previous
// detector; only the first build is waited for. A failed build is returned to the caller that
// tried it and nothing is kept of it. Callers keep what Get gives them as a snapshot: a newer
// detector never changes it.
class SharedCountryDetector {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    SharedCountryDetector(
        db::Pool& pool, std::chrono::milliseconds max_age,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    base::Result<std::shared_ptr<SCountryDetector>> Get();

private:
    // The current detector when it is young enough (or when `any_age`), else null.
    std::shared_ptr<SCountryDetector> Current(bool any_age);

    db::Pool& pool_;
    const std::chrono::milliseconds max_age_;
    const Clock clock_;
    std::mutex build_;  // one build at a time
    std::mutex mu_;     // guards the two below
    std::shared_ptr<SCountryDetector> current_;
    std::chrono::steady_clock::time_point built_{};
};

// Start-up name sets for column guessing: lower-cased country names and ISO codes, and
// lower-cased region codes and names.
base::Result<NameSet> GetCountryNameCache(db::Pool& pool);
base::Result<NameSet> GetRegionCache(db::Pool& pool);

// JSON forms of the records (field names as keys; nullable values as {"Int64"|"String", "Valid"}).
nlohmann::json ToJson(const SCountry& c);
nlohmann::json ToJson(const SCountryRegion& r);

// POST /detect_country/:number: looks `number` up unchanged (no normalisation), with a detector
// built for this call. The answer {"country": ..., "region": ...}; an empty number is an invalid
// argument ("empty number"), tables that cannot be read an internal error ("internal error").
base::Result<nlohmann::json> DetectCountry(db::Pool& pool, std::string_view number);
// The same from the shared detector.
base::Result<nlohmann::json> DetectCountry(SharedCountryDetector& shared, std::string_view number);

}  // namespace phone

/*
 * Loads the country and region tables into maps, builds prefix trees over their codes and answers
 * number lookups as JSON. A lookup searches the country tree first; the country it finds decides
 * which region tree is searched, and that tree is loaded from the database when first asked for.
 * Tree values are pointers into the maps, so a map has to be filled before its tree is built. The
 * two public lookups differ in where the detector comes from: one builds its own, the other takes
 * a snapshot that many callers share until it reaches its maximum age.
 */
#include "phone/country.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"

namespace phone {

base::Result<CountryMap> GetCountries(db::Pool& pool) {
    auto rows = pool.Exec("select country_id, country_iso2, country_name from country");
    if (!rows.ok()) {
        base::Log().Error(fmt::format("Cannot get countries: {}", rows.error().text()));
        return rows.error();
    }
    CountryMap countries;
    const db::Rows& r = rows.value();
    countries.reserve(static_cast<size_t>(r.size()));
    for (int i = 0; i < r.size(); ++i) {
        SCountry c;
        c.CountryId = r.Int(i, 0);
        c.CountryIso2 = r.Text(i, 1);
        c.CountryName = r.Text(i, 2);
        countries[c.CountryId] = std::move(c);
    }

    auto codes = pool.Exec("select country_id, min_len, max_len, code from country_code");
    if (!codes.ok()) {
        base::Log().Error(fmt::format("Cannot get countries codes: {}", codes.error().text()));
        return codes.error();
    }
    const db::Rows& cr = codes.value();
    for (int i = 0; i < cr.size(); ++i) {
        SCountryCode code;
        code.CountryId = cr.Int(i, 0);
        // A NULL length stays distinct from a stored 0 here, because ToJson reports the
        // difference; the tree does not see it.
        code.MinLen = cr.OptInt(i, 1);
        code.MaxLen = cr.OptInt(i, 2);
        code.Code = cr.Text(i, 3);
        auto it = countries.find(code.CountryId);
        // The two statements run one after the other, so a code may name a country the first did
        // not return. Using find instead of operator[] keeps such a code from creating a blank
        // country.
        if (it == countries.end()) continue;  // code of an unknown country
        it->second.Codes.push_back(std::move(code));
    }
    return countries;
}

base::Result<RegionMap> GetRegions(db::Pool& pool, int64_t countryId) {
    auto rows = pool.Exec(
        "select country_id, country_region_id, country_region_name, country_region_code, "
        "country_region_tz from country_region where country_id = $1",
        {db::P(countryId)});
    if (!rows.ok()) {
        base::Log().Error(fmt::format("Cannot get regions: {}", rows.error().text()));
        return rows.error();
    }
    RegionMap regions;
    const db::Rows& r = rows.value();
    std::string ids = "{";
    for (int i = 0; i < r.size(); ++i) {
        SCountryRegion reg;
        reg.CountryId = r.Int(i, 0);
        reg.CountryRegionId = r.Int(i, 1);
        reg.CountryRegionName = r.Text(i, 2);
        reg.CountryRegionCode = r.Text(i, 3);
        reg.CountryRegionTz = r.OptText(i, 4);
        // Builds a PostgreSQL array literal, such as {12,15} for two regions, so the second
        // statement needs one parameter however many regions there are.
        if (i > 0) ids += ',';
        ids += std::to_string(reg.CountryRegionId);
        regions[reg.CountryRegionId] = std::move(reg);
    }
    ids += '}';
    if (regions.empty()) return regions;

    auto codes = pool.Exec(
        "select country_region_id, code from country_region_code "
        "where country_region_id = any($1::bigint[])",
        {db::P(ids)});
    if (!codes.ok()) {
        base::Log().Error(fmt::format("Cannot get regions code: {}", codes.error().text()));
        return codes.error();
    }
    const db::Rows& cr = codes.value();
    for (int i = 0; i < cr.size(); ++i) {
        SCountryRegionCode code;
        code.CountryRegionId = cr.Int(i, 0);
        code.Code = cr.Text(i, 1);
        auto it = regions.find(code.CountryRegionId);
        if (it != regions.end()) it->second.Codes.push_back(std::move(code));
    }
    return regions;
}

PrefixTree<SCountry> CreateCountryTree(const CountryMap& countries) {
    PrefixTree<SCountry> tree;
    for (const auto& [id, country] : countries) {
        for (const auto& code : country.Codes) {
            // Codes of one country all lead to the same SCountry element. A NULL length is passed
            // as 0, so the tree cannot tell the two apart.
            tree.Add(code.Code, code.MinLen.value_or(0), code.MaxLen.value_or(0), &country);
        }
    }
    return tree;
}

PrefixTree<SCountryRegion> CreateRegionTree(const RegionMap& regions) {
    PrefixTree<SCountryRegion> tree;
    for (const auto& [id, region] : regions) {
        for (const auto& code : region.Codes) tree.Add(code.Code, 0, 0, &region);
    }
    return tree;
}

base::Result<std::shared_ptr<SCountryDetector>> CreateCountryDetector(db::Pool& pool) {
    auto countries = GetCountries(pool);
    if (!countries.ok()) return countries.error();
    // The constructor is private and open to this function as a friend; std::make_shared could not
    // call it.
    std::shared_ptr<SCountryDetector> d(new SCountryDetector(&pool));
    d->Countries = std::move(countries).value();
    // Built from the map in its final place, so the pointers aim at elements the detector itself
    // owns.
    d->CountriesTree = CreateCountryTree(d->Countries);
    return d;
}

const SCountryRegion* SCountryDetector::DetectRegion(const SCountry& country,
                                                     std::string_view number) {
    return RegionTree(country).Find(number);
}

const PrefixTree<SCountryRegion>& SCountryDetector::RegionTree(const SCountry& country) {
    const PrefixTree<SCountryRegion>* tree = nullptr;
    {
        std::shared_lock lock(mtx);
        auto it = RegionsTree.find(country.CountryId);
        if (it != RegionsTree.end()) tree = &it->second;
    }
    if (tree == nullptr) {
        // A shared lock cannot be upgraded, so it is released first. Another thread may build the
        // same tree in between, hence the second find under the exclusive lock.
        std::unique_lock lock(mtx);
        auto it = RegionsTree.find(country.CountryId);
        if (it != RegionsTree.end()) {
            tree = &it->second;
        } else {
            // The tables are read with the exclusive lock held, so lookups for other countries
            // wait too, even those whose trees exist.
            auto loaded = GetRegions(*pool_, country.CountryId);
            // After a failed load this entry stays an empty map, and the empty tree made from it
            // is stored like any other. That is why the load is not tried again; GetRegions has
            // already logged the reason.
            RegionMap& regions = Regions[country.CountryId];
            if (loaded.ok()) regions = std::move(loaded).value();
            // Map elements keep their addresses when the outer maps grow, so the tree may
            // point into `regions` and be used after the lock is released.
            tree = &RegionsTree.emplace(country.CountryId, CreateRegionTree(regions)).first->second;
        }
    }
    return *tree;
}

namespace {

base::Result<NameSet> LoadNameSet(db::Pool& pool, const char* sql) {
    auto rows = pool.Exec(sql);
    if (!rows.ok()) return rows.error();
    NameSet set;
    const db::Rows& r = rows.value();
    for (int i = 0; i < r.size(); ++i) {
        // In SQL, lower() of NULL is NULL, so one incomplete row fails the whole load. The message
        // names the first NULL column: 0 when both are NULL.
        if (r.IsNull(i, 0) || r.IsNull(i, 1)) {
            return base::Error(fmt::format(
                "sql: Scan error on column index {}: converting NULL to string is unsupported",
                r.IsNull(i, 0) ? 0 : 1));
        }
        set.insert(r.Text(i, 0));
        set.insert(r.Text(i, 1));
    }
    return set;
}

nlohmann::json NullInt(const std::optional<int64_t>& v) {
    // Two-element lists that start with a string become an object: no value gives {"Int64": 0,
    // "Valid": false}, a stored 0 the same with true.
    return {{"Int64", v.value_or(0)}, {"Valid", v.has_value()}};
}

nlohmann::json NullString(const std::optional<std::string>& v) {
    return {{"String", v.value_or("")}, {"Valid", v.has_value()}};
}

}  // namespace

base::Result<NameSet> GetCountryNameCache(db::Pool& pool) {
    return LoadNameSet(pool,
                       "select lower(country_name), lower(country_iso2) from sms_master.country");
}

base::Result<NameSet> GetRegionCache(db::Pool& pool) {
    return LoadNameSet(pool,
                       "select lower(country_region_code), lower(country_region_name) from "
                       "sms_master.country_region");
}

nlohmann::json ToJson(const SCountry& c) {
    // Starting from an explicit array makes a country without codes render as [] and not null.
    nlohmann::json codes = nlohmann::json::array();
    for (const auto& code : c.Codes) {
        codes.push_back({{"CountryId", code.CountryId},
                         {"MinLen", NullInt(code.MinLen)},
                         {"MaxLen", NullInt(code.MaxLen)},
                         {"Code", code.Code}});
    }
    return {{"CountryId", c.CountryId},
            {"CountryIso2", c.CountryIso2},
            {"CountryName", c.CountryName},
            {"Codes", std::move(codes)}};
}

nlohmann::json ToJson(const SCountryRegion& r) {
    nlohmann::json codes = nlohmann::json::array();
    for (const auto& code : r.Codes) {
        codes.push_back({{"CountryRegionId", code.CountryRegionId}, {"Code", code.Code}});
    }
    return {{"CountryId", r.CountryId},
            {"CountryRegionId", r.CountryRegionId},
            {"CountryRegionName", r.CountryRegionName},
            {"CountryRegionCode", r.CountryRegionCode},
            {"CountryRegionTz", NullString(r.CountryRegionTz)},
            {"Codes", std::move(codes)}};
}

SharedCountryDetector::SharedCountryDetector(db::Pool& pool, std::chrono::milliseconds max_age,
                                             Clock clock)
    : pool_(pool), max_age_(max_age), clock_(std::move(clock)) {}

std::shared_ptr<SCountryDetector> SharedCountryDetector::Current(bool any_age) {
    std::lock_guard lock(mu_);
    // The comparison is strict: with a limit of 1000 ms, an age of 999 is reused and 1000 is not,
    // and a limit of 0 never matches. The clock runs under mu_ here and without it in Get, so it
    // must tolerate concurrent calls and must not call back into this object.
    if (current_ && (any_age || clock_() - built_ < max_age_)) return current_;
    return nullptr;
}

// Locks are taken in the order build_, then mu_. Only build_ is held while the tables are read, so
// Current stays quick for other callers.
base::Result<std::shared_ptr<SCountryDetector>> SharedCountryDetector::Get() {
    if (auto d = Current(false)) return d;
    std::unique_lock building(build_, std::try_to_lock);
    if (!building.owns_lock()) {
        // Another caller is building: the previous detector answers meanwhile.
        if (auto d = Current(true)) return d;
        // Reached only when no detector has ever been stored, so there is nothing to answer with
        // but the build in progress.
        building.lock();
    }
    if (auto d = Current(false)) return d;  // built while this caller waited
    // The age counts from before the tables are read.
    const auto started = clock_();
    auto fresh = CreateCountryDetector(pool_);
    // Leaves current_ and built_ untouched, so the next caller that gets build_ tries again.
    if (!fresh.ok()) return fresh.error();
    std::lock_guard lock(mu_);
    current_ = *fresh;
    built_ = started;
    return current_;
}

namespace {

base::Result<nlohmann::json> Detect(SCountryDetector& d, std::string_view number) {
    nlohmann::json country = nullptr;
    nlohmann::json region = nullptr;
    // Without a country no region is searched, and both members stay null. A region load that
    // failed also shows as a null region.
    if (const SCountry* c = d.CountriesTree.Find(number)) {
        country = ToJson(*c);
        if (const SCountryRegion* r = d.DetectRegion(*c, number)) region = ToJson(*r);
    }
    return nlohmann::json{{"country", std::move(country)}, {"region", std::move(region)}};
}

}  // namespace

base::Result<nlohmann::json> DetectCountry(db::Pool& pool, std::string_view number) {
    if (number.empty()) return base::Error(base::ErrorCode::kInvalidArgument, "empty number");
    auto detector = CreateCountryDetector(pool);
    // The caller gets a general text; the database's own message was logged by GetCountries.
    if (!detector.ok()) return base::Error(base::ErrorCode::kInternal, "internal error");
    return Detect(*detector.value(), number);
}

base::Result<nlohmann::json> DetectCountry(SharedCountryDetector& shared, std::string_view number) {
    if (number.empty()) return base::Error(base::ErrorCode::kInvalidArgument, "empty number");
    // The local shared_ptr keeps this snapshot alive through Detect, even if a newer detector
    // replaces it meanwhile. Region trees loaded by earlier calls are reused until then; a new
    // detector starts with none.
    auto detector = shared.Get();
    if (!detector.ok()) return base::Error(base::ErrorCode::kInternal, "internal error");
    return Detect(*detector.value(), number);
}

}  // namespace phone

#pragma once
// The customers' thesauri in memory: named groups of interchangeable words, loaded from
// PostgreSQL on a customer's first use, reloaded when the customer's change number grows and
// dropped after an hour without use, with the lookup tables derived from them.
//
// Use protocol, followed by every endpoint that renders or checks templates: UseThesaurus()
// (load on first use, record the time of use), then read the returned snapshot.
//
// Everything reachable from the store (group maps, groups, derived maps) is immutable once
// installed; a reload builds new objects and swaps them in, so a snapshot stays valid after
// the lock is released.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/pg.h"
#include "text/template.h"

namespace text {

struct ThesaurusWord {
    int64_t Id = 0;                  // JSON "word_id"
    std::string Word;                // JSON "word", as stored
    std::string GetRegExId() const;  // "w%d"
};

struct ThesaurusGroup {
    int64_t Id = 0;                           // JSON "group_id"
    std::string GroupName;                    // JSON "group_name"
    std::vector<ThesaurusWord> Words;         // all words in load order (not serialised)
    std::vector<ThesaurusWord> WordsPreview;  // JSON "words": the first seven words
    std::string GetRegExId() const;           // "g%d"
};

inline constexpr size_t kThesaurusPreviewWords = 7;

void to_json(nlohmann::json& j, const ThesaurusWord& w);
void to_json(nlohmann::json& j, const ThesaurusGroup& g);

using ThesaurusGroupPtr = std::shared_ptr<const ThesaurusGroup>;
// Group id -> group of one customer.
using GroupMap = std::map<int64_t, ThesaurusGroupPtr>;
using GroupMapPtr = std::shared_ptr<const GroupMap>;
// Lower-cased group name -> group id.
using GroupIdMap = std::unordered_map<std::string, int64_t, StringHash, std::equal_to<>>;
// Lower-cased word -> the groups holding it (each group once).
using WordGroupMap =
    std::unordered_map<std::string, std::vector<ThesaurusGroupPtr>, StringHash, std::equal_to<>>;
// Customer id -> groups, as loaded from the database.
using LoadedThesauri = std::unordered_map<int64_t, GroupMap>;

// What a renderer reads for one customer. Empty pointers when the customer is not loaded.
struct ThesaurusView {
    GroupMapPtr groups;
    std::shared_ptr<const GroupIdMap> group_to_id;
    std::shared_ptr<const WordGroupMap> word_groups;
    std::shared_ptr<const std::vector<int>> word_lengths;  // distinct lengths, longest first
};

// The process-wide store.
class Thesaurus {
public:
    // The customer's group map, or null when the customer is not loaded.
    GroupMapPtr Load(int64_t customer) const;
    // Replaces the group map of every customer in `loaded`; others keep what they had.
    void Update(LoadedThesauri&& loaded);
    // Removes the customer and its derived maps.
    void Delete(int64_t customer);
    std::vector<int64_t> GetCustomers() const;
    // Rebuilds the customer's group-to-id, word-to-groups and word-length tables.
    void FillCaches(int64_t customer);

    // All of one customer's tables, read under one lock.
    ThesaurusView Snapshot(int64_t customer) const;

private:
    mutable std::shared_mutex Mx;
    std::unordered_map<int64_t, GroupMapPtr> m;
    std::unordered_map<int64_t, std::shared_ptr<const GroupIdMap>> GroupToId;
    std::unordered_map<int64_t, std::shared_ptr<const WordGroupMap>> WordGroups;
    std::unordered_map<int64_t, std::shared_ptr<const std::vector<int>>> WordLengths;
};

class ThesaurusCache;

// Keeps one customer's thesaurus from being dropped as idle while it lives: a campaign job holds
// its customer's thesaurus from its start to its end, however long it runs. Movable, not
// copyable; an empty hold holds nothing.
class ThesaurusHold {
public:
    ThesaurusHold() = default;
    ThesaurusHold(ThesaurusHold&& o) noexcept;
    ThesaurusHold& operator=(ThesaurusHold&& o) noexcept;
    ThesaurusHold(const ThesaurusHold&) = delete;
    ThesaurusHold& operator=(const ThesaurusHold&) = delete;
    ~ThesaurusHold();

private:
    friend class ThesaurusCache;
    ThesaurusHold(ThesaurusCache* cache, int64_t customer) : cache_(cache), customer_(customer) {}
    void Release();

    ThesaurusCache* cache_ = nullptr;
    int64_t customer_ = 0;
};

// The process-wide record of last use (Unix seconds); a customer is loaded exactly when it
// has an entry here.
class ThesaurusCache {
public:
    std::optional<int64_t> Load(int64_t customer) const;
    void Update(int64_t customer, int64_t last_use);
    void Delete(int64_t customer);
    std::vector<int64_t> GetCustomers() const;

    // Holds the customer until the returned hold ends (holds of one customer add up).
    ThesaurusHold Hold(int64_t customer);
    bool Held(int64_t customer) const;
    // Removes every customer not held and last used more than `idle` seconds before `now`,
    // calling `drop` for each under the record's lock (so that a hold or use cannot come
    // between the record and the store).
    void DropIdle(int64_t now, int64_t idle, const std::function<void(int64_t)>& drop);

private:
    friend class ThesaurusHold;
    void Unhold(int64_t customer);

    mutable std::shared_mutex Mx;
    std::unordered_map<int64_t, int64_t> m;
    std::unordered_map<int64_t, int> holds_;  // customer -> holds alive
};

// Unix time in seconds; injectable so that idleness can be tested without waiting.
using UnixClock = std::function<int64_t()>;
int64_t SystemUnixSeconds();

// Idle time after which a customer's thesaurus is dropped, and the refresh pause.
inline constexpr int64_t kThesaurusIdleSeconds = 3600;
inline constexpr int kThesaurusRefreshSeconds = 5;

// All groups of one customer with their words; no entry for a customer without words.
base::Result<LoadedThesauri> GetThesaurusFull(db::Pool& pool, int64_t customer);
// The customers whose change number is above the known one, or who are not known yet,
// with their new change number.
base::Result<std::unordered_map<int64_t, int64_t>> GetThesaurusScn(
    db::Pool& pool, const std::unordered_map<int64_t, int64_t>& known);

// Loads one customer into the store and derives its tables. A database error is logged and
// changes nothing.
void thesaurusUpdateByCustomer(db::Pool& pool, Thesaurus& thesaurus, int64_t customer);

// The use protocol: loads the customer synchronously on first use, records the time of use,
// and returns the customer's tables.
ThesaurusView UseThesaurus(db::Pool& pool, Thesaurus& thesaurus, ThesaurusCache& cache,
                           int64_t customer, const UnixClock& clock = SystemUnixSeconds);

// The refresh task's state: the known change numbers, and one pass of the loop.
class ThesaurusRefresher {
public:
    ThesaurusRefresher(db::Pool& pool, Thesaurus& thesaurus, ThesaurusCache& cache,
                       UnixClock clock = SystemUnixSeconds);
    // Drops customers idle for more than an hour and not held, then reloads loaded customers
    // whose change number grew.
    void Pass();

private:
    db::Pool& pool_;
    Thesaurus& thesaurus_;
    ThesaurusCache& cache_;
    UnixClock clock_;
    std::unordered_map<int64_t, int64_t> known_;
};

// The refresh loop: a pass every 5 seconds until `stop` is requested (the service never
// requests it).
void thesaurusUpdate(db::Pool& pool, Thesaurus& thesaurus, ThesaurusCache& cache,
                     const std::stop_token& stop = {}, UnixClock clock = SystemUnixSeconds);

}  // namespace text

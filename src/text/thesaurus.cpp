#include "text/thesaurus.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "text/letter_case.h"

namespace text {

// The prefixes keep word and group ids apart: word 5 is "w5", group 5 is "g5".
std::string ThesaurusWord::GetRegExId() const { return fmt::format("w{}", Id); }
std::string ThesaurusGroup::GetRegExId() const { return fmt::format("g{}", Id); }

void to_json(nlohmann::json& j, const ThesaurusWord& w) {
    j = nlohmann::json{{"word_id", w.Id}, {"word", w.Word}};
}

void to_json(nlohmann::json& j, const ThesaurusGroup& g) {
    // Only the preview words go out as "words", not the full list.
    j = nlohmann::json{{"group_id", g.Id}, {"group_name", g.GroupName}, {"words", g.WordsPreview}};
}

// ---------------------------------------------------------------------------------------------
// Store

GroupMapPtr Thesaurus::Load(int64_t customer) const {
    // The pointer is copied under the lock, so the caller's map survives a later Update or Delete.
    std::shared_lock lock(Mx);
    auto it = m.find(customer);
    return it == m.end() ? nullptr : it->second;
}

void Thesaurus::Update(LoadedThesauri&& loaded) {
    // The new maps are built before the lock is taken, so readers wait only for the pointer swaps.
    // Customers absent from loaded keep what they have.
    std::vector<std::pair<int64_t, GroupMapPtr>> fresh;
    fresh.reserve(loaded.size());
    for (auto& [customer, groups] : loaded) {
        fresh.emplace_back(customer, std::make_shared<const GroupMap>(std::move(groups)));
    }
    std::unique_lock lock(Mx);
    for (auto& [customer, groups] : fresh) m[customer] = std::move(groups);
}

void Thesaurus::Delete(int64_t customer) {
    // One lock covers all four maps, so Snapshot cannot see a customer half removed.
    std::unique_lock lock(Mx);
    m.erase(customer);
    GroupToId.erase(customer);
    WordGroups.erase(customer);
    WordLengths.erase(customer);
}

std::vector<int64_t> Thesaurus::GetCustomers() const {
    std::shared_lock lock(Mx);
    std::vector<int64_t> out;
    out.reserve(m.size());
    for (const auto& [customer, groups] : m) out.push_back(customer);
    return out;
}

// Must run after Update, because it derives the tables from the stored groups. A customer without
// groups gets empty tables, not missing ones.
void Thesaurus::FillCaches(int64_t customer) {
    // Load takes Mx itself, so this call has to come before the exclusive lock below.
    GroupMapPtr groups = Load(customer);
    auto group_to_id = std::make_shared<GroupIdMap>();
    auto word_groups = std::make_shared<WordGroupMap>();
    // The set removes duplicate lengths and sorts them from longest to shortest.
    std::set<int, std::greater<>> lengths;
    if (groups) {
        for (const auto& [id, group] : *groups) {
            (*group_to_id)[ToLower(group->GroupName)] = id;
            for (const auto& word : group->Words) {
                auto& list = (*word_groups)[ToLower(word.Word)];
                // Groups are visited one after another, so a repeat within one group can only
                // match the last entry. "Hi" and "hi" in the same group thus list it once.
                if (list.empty() || list.back() != group) list.push_back(group);
                // Lengths are counted in characters, not bytes.
                lengths.insert(static_cast<int>(base::RuneCount(word.Word)));
            }
        }
    }
    auto word_lengths = std::make_shared<const std::vector<int>>(lengths.begin(), lengths.end());
    std::unique_lock lock(Mx);
    GroupToId[customer] = std::move(group_to_id);
    WordGroups[customer] = std::move(word_groups);
    WordLengths[customer] = std::move(word_lengths);
}

ThesaurusView Thesaurus::Snapshot(int64_t customer) const {
    ThesaurusView v;
    // A single shared lock covers the four lookups; whatever is not found leaves its member as the
    // view was created.
    std::shared_lock lock(Mx);
    if (auto it = m.find(customer); it != m.end()) v.groups = it->second;
    if (auto it = GroupToId.find(customer); it != GroupToId.end()) v.group_to_id = it->second;
    if (auto it = WordGroups.find(customer); it != WordGroups.end()) v.word_groups = it->second;
    if (auto it = WordLengths.find(customer); it != WordLengths.end()) v.word_lengths = it->second;
    return v;
}

// ---------------------------------------------------------------------------------------------
// Use cache

std::optional<int64_t> ThesaurusCache::Load(int64_t customer) const {
    std::shared_lock lock(Mx);
    auto it = m.find(customer);
    // No entry means the customer is not loaded, which UseThesaurus takes as the signal to load.
    if (it == m.end()) return std::nullopt;
    return it->second;
}

void ThesaurusCache::Update(int64_t customer, int64_t last_use) {
    std::unique_lock lock(Mx);
    m[customer] = last_use;
}

void ThesaurusCache::Delete(int64_t customer) {
    std::unique_lock lock(Mx);
    m.erase(customer);
}

std::vector<int64_t> ThesaurusCache::GetCustomers() const {
    std::shared_lock lock(Mx);
    std::vector<int64_t> out;
    out.reserve(m.size());
    for (const auto& [customer, t] : m) out.push_back(customer);
    return out;
}

ThesaurusHold ThesaurusCache::Hold(int64_t customer) {
    std::unique_lock lock(Mx);
    ++holds_[customer];
    return ThesaurusHold(this, customer);
}

bool ThesaurusCache::Held(int64_t customer) const {
    std::shared_lock lock(Mx);
    return holds_.count(customer) != 0;
}

void ThesaurusCache::Unhold(int64_t customer) {
    std::unique_lock lock(Mx);
    auto it = holds_.find(customer);
    if (it != holds_.end() && --it->second == 0) holds_.erase(it);
}

void ThesaurusCache::DropIdle(int64_t now, int64_t idle, const std::function<void(int64_t)>& drop) {
    std::unique_lock lock(Mx);
    for (auto it = m.begin(); it != m.end();) {
        if (now - it->second > idle && holds_.count(it->first) == 0) {
            drop(it->first);
            it = m.erase(it);
        } else {
            ++it;
        }
    }
}

// Clearing the source pointer leaves one owner, so the count is given back once.
ThesaurusHold::ThesaurusHold(ThesaurusHold&& o) noexcept
    : cache_(std::exchange(o.cache_, nullptr)), customer_(o.customer_) {}

ThesaurusHold& ThesaurusHold::operator=(ThesaurusHold&& o) noexcept {
    if (this != &o) {
        // The hold owned so far is given back before the other one is taken over.
        Release();
        cache_ = std::exchange(o.cache_, nullptr);
        customer_ = o.customer_;
    }
    return *this;
}

ThesaurusHold::~ThesaurusHold() { Release(); }

void ThesaurusHold::Release() {
    // The pointer is cleared before Unhold runs, so a second Release does nothing. The cache must
    // outlive its holds.
    if (cache_ != nullptr) std::exchange(cache_, nullptr)->Unhold(customer_);
}

int64_t SystemUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------------------
// Database

base::Result<LoadedThesauri> GetThesaurusFull(db::Pool& pool, int64_t customer) {
    auto rows = pool.Exec(
        "select tg.group_id, tg.\"group\", tw.word_id, tw.word from thesaurus_word tw join "
        "thesaurus_group tg on tw.group_id = tg.group_id where tg.customer_id = $1",
        {db::P(customer)});
    if (!rows.ok()) return rows.error();
    LoadedThesauri out;
    if (rows->empty()) return out;
    // Build mutable groups first, then freeze them.
    std::map<int64_t, std::shared_ptr<ThesaurusGroup>> groups;
    // The query sets no row order, so rows of one group may be scattered; the map gathers them by
    // id, and the first row seen supplies the name.
    for (int r = 0; r < rows->size(); ++r) {
        const int64_t group_id = rows->Int(r, 0);
        auto& g = groups[group_id];
        if (!g) {
            g = std::make_shared<ThesaurusGroup>();
            g->Id = group_id;
            g->GroupName = rows->Text(r, 1);
        }
        ThesaurusWord w{rows->Int(r, 2), rows->Text(r, 3)};
        // The preview takes the first words up to the limit. The copy must come before the move on
        // the next line, which empties w.
        if (g->Words.size() < kThesaurusPreviewWords) g->WordsPreview.push_back(w);
        g->Words.push_back(std::move(w));
    }
    GroupMap& frozen = out[customer];
    for (auto& [id, g] : groups) frozen.emplace(id, std::move(g));
    return out;
}

base::Result<std::unordered_map<int64_t, int64_t>> GetThesaurusScn(
    db::Pool& pool, const std::unordered_map<int64_t, int64_t>& known) {
    auto rows = pool.Exec("select t.customer_id, t.scn from thesaurus_scn t");
    if (!rows.ok()) return rows.error();
    std::unordered_map<int64_t, int64_t> changed;
    for (int r = 0; r < rows->size(); ++r) {
        const int64_t customer = rows->Int(r, 0);
        const int64_t scn = rows->Int(r, 1);
        auto it = known.find(customer);
        // Reports customers that are new or whose number has grown: with 3 known, a row with 3 is
        // skipped and one with 4 is returned.
        if (it == known.end() || scn > it->second) changed[customer] = scn;
    }
    return changed;
}

// ---------------------------------------------------------------------------------------------
// Loading, use and refresh

void thesaurusUpdateByCustomer(db::Pool& pool, Thesaurus& thesaurus, int64_t customer) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = GetThesaurusFull(pool, customer);
    if (!loaded.ok()) {
        base::Log().Error(loaded.error().text());
    } else {
        // FillCaches reads back what Update has just stored, so the two calls cannot be swapped.
        // After a failed query neither runs and the store keeps its previous contents.
        thesaurus.Update(std::move(loaded).value());
        thesaurus.FillCaches(customer);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    base::Log().Info(fmt::format("Updated thesaurus: customer_id={}, {}ms", customer, ms));
}

ThesaurusView UseThesaurus(db::Pool& pool, Thesaurus& thesaurus, ThesaurusCache& cache,
                           int64_t customer, const UnixClock& clock) {
    // Only a customer without a cache entry costs a database query here; later changes are picked
    // up by the refresher.
    if (!cache.Load(customer)) thesaurusUpdateByCustomer(pool, thesaurus, customer);
    cache.Update(customer, clock());
    return thesaurus.Snapshot(customer);
}

ThesaurusRefresher::ThesaurusRefresher(db::Pool& pool, Thesaurus& thesaurus, ThesaurusCache& cache,
                                       UnixClock clock)
    : pool_(pool), thesaurus_(thesaurus), cache_(cache), clock_(std::move(clock)) {}

void ThesaurusRefresher::Pass() {
    // Idle customers go first, so that the reload below does not query data about to be dropped.
    cache_.DropIdle(clock_(), kThesaurusIdleSeconds, [this](int64_t customer) {
        thesaurus_.Delete(customer);
        base::Log().Info(fmt::format("Clear thesaurus: customer_id={}", customer));
    });
    auto changed = GetThesaurusScn(pool_, known_);
    // On failure known_ stays as it was, so the same changes are reported again on the next pass.
    if (!changed.ok()) {
        base::Log().Error(changed.error().text());
        return;
    }
    for (const auto& [customer, scn] : *changed) {
        // The number is recorded even for customers not in use, since their first use reads the
        // current data anyway.
        known_[customer] = scn;
        if (cache_.Load(customer)) thesaurusUpdateByCustomer(pool_, thesaurus_, customer);
    }
}

void thesaurusUpdate(db::Pool& pool, Thesaurus& thesaurus, ThesaurusCache& cache,
                     const std::stop_token& stop, UnixClock clock) {
    ThesaurusRefresher refresher(pool, thesaurus, cache, std::move(clock));
    // The mutex and the condition variable exist only for the timed wait; no other code notifies
    // them.
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        refresher.Pass();
        std::unique_lock lock(mu);
        // The predicate is always false, so a spurious wakeup does not end the wait. It ends after
        // the refresh interval or at once on a stop request, which the loop condition then sees.
        cv.wait_for(lock, stop, std::chrono::seconds(kThesaurusRefreshSeconds),
                    [] { return false; });
    }
}

}  // namespace text

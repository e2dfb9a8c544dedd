#include "shortlink/holders.h"

#include <condition_variable>
#include <thread>

namespace shortlink {

ShortLinkHolders::ShortLinkHolders(db::Pool& pool, HolderClock clock)
    : pool_(pool), clock_(std::move(clock)) {}

std::shared_ptr<SShortLinkGenerator> ShortLinkHolders::GetShortLinkGenerator(int64_t campaign_id) {
    const auto now = clock_();
    std::lock_guard lock(mtx_);
    auto& holder = generators_[campaign_id];
    if (!holder.ShortLinkGenerator)
        holder.ShortLinkGenerator = std::make_shared<SShortLinkGenerator>(pool_);
    holder.LastUsed = now;
    return holder.ShortLinkGenerator;
}

base::Result<std::shared_ptr<SShortLinkRoundRobin>> ShortLinkHolders::GetShortLinkRoundRobin(
    int64_t book_id) {
    {
        const auto now = clock_();
        std::lock_guard lock(mtx_);
        if (auto it = books_.find(book_id); it != books_.end()) {
            it->second.LastUsed = now;
            return it->second.ShortLinkRoundRobin;
        }
    }
    // The book is read without the mutex, so a slow query does not hold up other lookups. Two
    // threads may therefore read the same book; try_emplace keeps the entry stored first, and both
    // return that one.
    auto created = CreateShortLinkRoundRobin(pool_, book_id);
    if (!created.ok()) return created.error();
    const auto now = clock_();
    std::lock_guard lock(mtx_);
    auto [it, inserted] = books_.try_emplace(book_id);
    if (inserted) it->second.ShortLinkRoundRobin = std::move(created).value();
    it->second.LastUsed = now;
    return it->second.ShortLinkRoundRobin;
}

void ShortLinkHolders::Expire() {
    const auto now = clock_();
    std::lock_guard lock(mtx_);
    std::erase_if(books_, [&](const auto& e) { return now - e.second.LastUsed > kHolderIdle; });
    std::erase_if(generators_,
                  [&](const auto& e) { return now - e.second.LastUsed > kHolderIdle; });
}

size_t ShortLinkHolders::GeneratorCount() const {
    std::lock_guard lock(mtx_);
    return generators_.size();
}

size_t ShortLinkHolders::BookCount() const {
    std::lock_guard lock(mtx_);
    return books_.size();
}

void AuditShortlinkMaps(ShortLinkHolders& holders, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        holders.Expire();
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, kAuditInterval, [] { return false; });
    }
}

void StartAuditShortlinkMaps(ShortLinkHolders& holders) {
    std::thread([&holders] { AuditShortlinkMaps(holders); }).detach();
}

}  // namespace shortlink

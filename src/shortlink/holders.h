#pragma once
// The long-lived short link state of the reply endpoint: one generator per campaign and one
// round robin per short link book, each kept until it has not been used for more than an hour.
// One mutex guards both maps; the expiry task (AuditShortlinkMaps) removes stale holders every
// 10 seconds.
//
// Start-up creates one ShortLinkHolders for the process and starts its expiry task:
//
//     static shortlink::ShortLinkHolders holders(pool);
//     shortlink::StartAuditShortlinkMaps(holders);
//     ... holders.GetShortLinkGenerator(campaign_id) / holders.GetShortLinkRoundRobin(book_id)

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/error.h"
#include "db/pg.h"
#include "shortlink/book.h"
#include "shortlink/shortlink.h"

namespace shortlink {

using HolderClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::chrono::hours kHolderIdle{1};
inline constexpr std::chrono::seconds kAuditInterval{10};

struct SShortLinkGeneratorHolder {
    std::chrono::system_clock::time_point LastUsed;
    std::shared_ptr<SShortLinkGenerator> ShortLinkGenerator;
};

struct SShortLinkBookHolder {
    std::chrono::system_clock::time_point LastUsed;
    std::shared_ptr<SShortLinkRoundRobin> ShortLinkRoundRobin;
};

class ShortLinkHolders {
public:
    // `pool` must outlive the holders; `clock` gives the time of use and of expiry passes.
    explicit ShortLinkHolders(
        db::Pool& pool, HolderClock clock = [] { return std::chrono::system_clock::now(); });

    // The campaign's generator, created on first use; marks it used now. Two requests for the
    // same campaign get the same generator.
    std::shared_ptr<SShortLinkGenerator> GetShortLinkGenerator(int64_t campaign_id);

    // The book's round robin, read from the database on first use (outside the lock; when two
    // requests race, the first stored wins); marks it used now. Errors are those of
    // CreateShortLinkRoundRobin, and nothing is stored for them.
    base::Result<std::shared_ptr<SShortLinkRoundRobin>> GetShortLinkRoundRobin(int64_t book_id);

    // One expiry pass: removes every holder last used more than an hour before now.
    void Expire();

    size_t GeneratorCount() const;
    size_t BookCount() const;

private:
    db::Pool& pool_;
    HolderClock clock_;
    mutable std::mutex mtx_;
    std::map<int64_t, SShortLinkGeneratorHolder> generators_;
    std::map<int64_t, SShortLinkBookHolder> books_;
};

// The expiry task: a pass, then 10 seconds of sleep, until `stop` is requested (the service
// never requests it).
void AuditShortlinkMaps(ShortLinkHolders& holders, const std::stop_token& stop = {});

// Starts AuditShortlinkMaps on its own thread for the life of the process.
void StartAuditShortlinkMaps(ShortLinkHolders& holders);

}  // namespace shortlink

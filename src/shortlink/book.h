#pragma once
// Short link books: lists of ready short URLs that a campaign hands out least used first.
// A book's round robin reads the book once; every key (a message's url extra) keeps the entry
// it got first, so all messages sharing a key share one link.
//
//     auto rr = shortlink::CreateShortLinkRoundRobin(pool, book_id);
//     if (!rr.ok()) ...;                          // database error or "empty shortlink book"
//     const shortlink::SShortLink* link = (*rr)->Next(url_extra);

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/object_store.h"
#include "db/pg.h"
#include "shortlink/round_robin.h"

namespace shortlink {

inline constexpr const char* kEmptyShortLinkBook = "empty shortlink book";

// One entry of a short link book (table shortlink). The entries of book b have the ids
// b * 1000000000 .. (b + 1) * 1000000000 - 1.
struct SShortLink {
    int64_t ShortLinkId = 0;
    std::string ShortLinkUrl;
    std::optional<std::string> ShortLinkName;

    static const db::PGFieldList<SShortLink>& PGFields();
};

// The book's entries, ascending by campaign_count, then by shortlink_id. A failure is logged
// as "Cannot get shortlinks: %v" and returned.
base::Result<std::vector<SShortLink>> GetShortLinks(db::Pool& pool, int64_t book_id);

class SShortLinkRoundRobin {
public:
    explicit SShortLinkRoundRobin(std::vector<SShortLink> links) : rr_(std::move(links)) {}

    // The entry for `key`: the one the key got first, or the next entry in turn for a new key.
    // nullptr only for an empty book. The pointer lives as long as the round robin.
    const SShortLink* Next(int64_t key);

    size_t Size() const { return rr_.Size(); }

private:
    RoundRobin<SShortLink> rr_;
    std::unordered_map<int64_t, const SShortLink*> cache_;
    std::mutex cache_lock_;
};

// Reads the book and builds its round robin; the reading error, or "empty shortlink book".
base::Result<std::shared_ptr<SShortLinkRoundRobin>> CreateShortLinkRoundRobin(db::Pool& pool,
                                                                              int64_t book_id);

}  // namespace shortlink

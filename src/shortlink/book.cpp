#include "shortlink/book.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace shortlink {

const db::PGFieldList<SShortLink>& SShortLink::PGFields() {
    static const db::PGFieldList<SShortLink> fields{
        {"shortlink_id", &SShortLink::ShortLinkId},
        {"shortlink_url", &SShortLink::ShortLinkUrl},
        {"shortlink_name", &SShortLink::ShortLinkName},
    };
    return fields;
}

base::Result<std::vector<SShortLink>> GetShortLinks(db::Pool& pool, int64_t book_id) {
    // The book is encoded in the id: book 3 covers 3000000000 to 3999999999. The cast keeps the
    // product in bigint, as 3 * 1000000000 is already too large for a 32-bit integer.
    db::Value filter = db::ValueMap{
        {"$and",
         db::ValueList{
             db::NewRaw("shortlink_id >= CAST(1000000000 AS BIGINT) * ?", {book_id}),
             db::NewRaw("shortlink_id <= CAST(1000000000 AS BIGINT) * (? + 1) - 1", {book_id}),
         }}};
    db::Value sort = nlohmann::json::array({{{"campaign_count", 1}}, {{"shortlink_id", 1}}});
    std::vector<SShortLink> links;
    auto count = db::GetObjects(pool, "shortlink", links, filter, sort, 0, 0);
    if (!count.ok()) {
        base::Log().Error(fmt::format("Cannot get shortlinks: {}", count.error().text()));
        return count.error();
    }
    return links;
}

const SShortLink* SShortLinkRoundRobin::Next(int64_t key) {
    std::lock_guard lock(cache_lock_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    const SShortLink* link = rr_.Next();
    if (link != nullptr) cache_.emplace(key, link);
    return link;
}

base::Result<std::shared_ptr<SShortLinkRoundRobin>> CreateShortLinkRoundRobin(db::Pool& pool,
                                                                              int64_t book_id) {
    auto links = GetShortLinks(pool, book_id);
    if (!links.ok()) return links.error();
    if (links->empty()) return base::Error(kEmptyShortLinkBook);
    return std::make_shared<SShortLinkRoundRobin>(std::move(links).value());
}

}  // namespace shortlink

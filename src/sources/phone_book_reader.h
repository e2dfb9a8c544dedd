#pragma once
// The contacts of one phone book as a row source. A book's contacts are spread over numbered
// partitions of one million ids each (contact_BBBBPPP); the source reads the union of the
// partitions that exist, or the book's id range of `contact` when none does. A few filter keys
// that stand for contact history (clicked, campaign, speed, last_mnp_ts, last_dnc_ts) become
// raw SQL conditions.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sources/sql_reader.h"

namespace sources {

class PhoneBookReader final : public DatabaseReader {
public:
    explicit PhoneBookReader(db::Pool& pool) : DatabaseReader(pool) {}

    // The book's contact counter (contact ids ever given out).
    static constexpr int64_t kContactsPerPartition = 1000000;
    static constexpr int64_t kContactsPerBook = 1000000000;

protected:
    base::Result<SelectFrom> Select() override;
    base::Result<db::FilterItemPtr> TranslateFilter(db::FilterItemPtr filter) override;
    void PrepareRows(const db::Rows& rows) override;
    base::Error ConvertRow(const db::Rows& rows, int r, Row& row) override;
    int64_t PreviewCount() override { return Size(); }
    const char* QueryLogFormat() const override { return "Phone book query: {}, {}"; }

private:
    std::vector<int> positions_;  // result column -> cell position (-1: not handed out)
};

// The phone book source: names read from the book and its folder (a failure is logged and
// leaves the names empty), the fixed mapping of the ten contact columns.
std::unique_ptr<PhoneBookReader> NewPhoneBookReader(int64_t phoneBookId, db::Pool& pool);

// The columns a phone book source selects, in order.
const std::vector<std::string>& PhoneBookColumns();
// The fixed mapping: the ten columns at 0..9 plus address_id at 0.
const Mapping& PhoneBookMapping();

// Replaces each top-level comparison on clicked, campaign, speed, last_mnp_ts or last_dnc_ts
// by its raw condition; a value that is not text rejects the whole filter.
base::Result<db::FilterItemPtr> TranslatePhoneBookFilter(const db::FilterItemPtr& filter);

// "24 hours" for "24h", "7 days" for "7d" (a number that does not parse counts as 0).
std::string FilterInterval(std::string_view text);
// Seconds of "2m" (120), "3h" (10800), "5s" (5); any other unit gives 0.
int64_t FilterSpeedSeconds(std::string_view text);

}  // namespace sources

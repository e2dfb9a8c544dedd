#include "sources/phone_book_reader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "base/log.h"

namespace sources {
namespace {

// The decimal integer of `text` (an optional sign, then digits only), or 0.
int64_t DecimalOrZero(std::string_view text) {
    // std::from_chars accepts a minus sign but not a plus, so the plus is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Trailing characters and values outside int64_t count as failures too: "12x" gives 0, not 12.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

struct SpecialKey {
    const char* name;
    const char* condition;
    bool speed;  // bound to seconds instead of an interval text
};

// Each (?) takes the one value bound by TranslatePhoneBookFilter. The campaign and speed
// conditions also accept contacts whose column is null, while a null timestamp does not satisfy
// the other three.
constexpr SpecialKey kSpecialKeys[] = {
    {"clicked", "last_click_ts >= now() - (?)::interval", false},
    {"campaign", "last_campaign_ts is null or last_campaign_ts < now() - (?)::interval", false},
    {"speed", "last_click_submit_delta IS NULL OR last_click_submit_delta > (?)", true},
    {"last_mnp_ts", "last_mnp_ts >= now() - (?)::interval", false},
    {"last_dnc_ts", "last_dnc_ts >= now() - (?)::interval", false},
};

const SpecialKey* FindSpecialKey(std::string_view name) {
    for (const auto& k : kSpecialKeys)
        if (name == k.name) return &k;
    return nullptr;
}

}  // namespace

const std::vector<std::string>& PhoneBookColumns() {
    // The order is significant: PhoneBookMapping takes each name's index here as its cell
    // position.
    static const std::vector<std::string> cols = {
        "contact_id", "phone_number", "state",    "tz",       "first_name",
        "last_name",  "gender",       "custom_1", "custom_2", "custom_3"};
    return cols;
}

const Mapping& PhoneBookMapping() {
    static const Mapping m = [] {
        Mapping out;
        const auto& cols = PhoneBookColumns();
        for (size_t i = 0; i < cols.size(); ++i) out[cols[i]] = static_cast<int>(i);
        // A second name for cell 0, which contact_id already holds.
        out["address_id"] = 0;
        return out;
    }();
    return m;
}

std::string FilterInterval(std::string_view text) {
    if (text.empty()) return "0 days";
    // The last character is split off as the unit; any unit other than 'h' counts as days.
    const int64_t n = DecimalOrZero(text.substr(0, text.size() - 1));
    return fmt::format("{} {}", n, text.back() == 'h' ? "hours" : "days");
}

int64_t FilterSpeedSeconds(std::string_view text) {
    if (text.empty()) return 0;
    const int64_t n = DecimalOrZero(text.substr(0, text.size() - 1));
    int64_t unit = 0;
    switch (text.back()) {
        case 'h':
            unit = 3600;
            break;
        case 'm':
            unit = 60;
            break;
        case 's':
            unit = 1;
            break;
        default:
            return 0;
    }
    int64_t out = 0;
    // A product too large for int64_t gives 0, the same result as an unknown unit.
    if (__builtin_mul_overflow(n, unit, &out)) return 0;
    return out;
}

base::Result<db::FilterItemPtr> TranslatePhoneBookFilter(const db::FilterItemPtr& filter) {
    if (!filter) return filter;
    // The callback can only return a filter item, so it reports a failure through this variable,
    // which is checked once the walk is over.
    base::Error bad;
    auto out = db::MangoFilterMapComparison(
        filter, [&bad](const std::shared_ptr<const db::SFilterComparison>& c) -> db::FilterItemPtr {
            const SpecialKey* key = FindSpecialKey(c->GetName());
            // Comparisons on ordinary columns pass through unchanged.
            if (key == nullptr) return c;
            const auto* j = c->GetValue().json();
            if (j == nullptr || !j->is_string()) {
                // Only the first error is kept; later ones do not overwrite it.
                if (bad.ok())
                    bad = base::Error(
                        fmt::format("invalid mango filter: {} needs a text value", key->name));
                return c;
            }
            const auto& text = j->get_ref<const std::string&>();
            // An empty value turns the comparison into a condition that is true for every row, so
            // it restricts nothing. Without this test the helpers would bind "0 days" or 0
            // seconds.
            if (text.empty()) return db::NewRaw("1 = 1");
            if (key->speed)
                return db::NewRaw(key->condition, {db::Value(FilterSpeedSeconds(text))});
            return db::NewRaw(key->condition, {db::Value(FilterInterval(text))});
        });
    if (!bad.ok()) return bad;
    return out;
}

base::Result<SelectFrom> PhoneBookReader::Select() {
    auto counter = pool_->QueryRow("select contact_id_seq from phone_book where phone_book_id = $1",
                                   {db::P(Id)});
    if (!counter.ok()) return counter.error();
    const int64_t used = counter->Int(0, 0);
    // Rounds up to whole partitions: a counter of 1000000 needs one, 1000001 needs two, and zero
    // or less needs none.
    const int64_t parts =
        used <= 0 ? 0 : (used + kContactsPerPartition - 1) / kContactsPerPartition;

    std::vector<std::string> selects;
    for (int64_t i = 0; i < parts; ++i) {
        // Partition names are made from the two integers only.
        const std::string name = fmt::format("contact_{:04d}{:03d}", Id, i);
        const std::string ident = db::QuoteIdent(name);
        // to_regclass yields null for an unknown relation instead of raising an error, so a
        // missing partition comes back as an ordinary false.
        auto exists =
            pool_->QueryRow("SELECT to_regclass($1) is not null as part_exists", {db::P(ident)});
        // A missing partition or a failed check ends the scan; the partitions found so far are
        // still used.
        if (!exists.ok() || !exists->Bool(0, 0)) {
            base::Log().Debug(fmt::format("partition does not exist {}", name));
            break;
        }
        selects.push_back("select * from " + ident);
    }

    SelectFrom src;
    if (!selects.empty()) {
        src.table = fmt::format("({}) contact_union", fmt::join(selects, " union all "));
        return src;
    }
    // The range is half open, so neighbouring books do not overlap: book 12 covers 12000000000 up
    // to, but not including, 13000000000.
    const int64_t lo = Id * kContactsPerBook;
    src.table = "contact";
    src.restriction = db::ValueMap{
        {"$and", db::ValueList{
                     db::ValueMap{{"contact_id", db::ValueMap{{"$gte", lo}}}},
                     db::ValueMap{{"contact_id", db::ValueMap{{"$lt", lo + kContactsPerBook}}}}}}};
    return src;
}

base::Result<db::FilterItemPtr> PhoneBookReader::TranslateFilter(db::FilterItemPtr filter) {
    return TranslatePhoneBookFilter(filter);
}

void PhoneBookReader::PrepareRows(const db::Rows& rows) {
    positions_.assign(rows.columns(), -1);
    const Mapping& m = info.mapping ? *info.mapping : PhoneBookMapping();
    for (int c = 0; c < rows.columns(); ++c) {
        auto it = m.find(rows.ColumnName(c));
        if (it != m.end() && it->second >= 0 && it->second < row_len) positions_[c] = it->second;
    }
}

base::Error PhoneBookReader::ConvertRow(const db::Rows& rows, int r, Row& row) {
    row.resize(static_cast<size_t>(row_len));
    for (auto& cell : row) cell.clear();
    for (int c = 0; c < rows.columns() && c < static_cast<int>(positions_.size()); ++c)
        if (positions_[c] >= 0) row[positions_[c]] = GetStringValue(rows, r, c);
    return {};
}

std::unique_ptr<PhoneBookReader> NewPhoneBookReader(int64_t phoneBookId, db::Pool& pool) {
    auto reader = std::make_unique<PhoneBookReader>(pool);
    reader->Id = phoneBookId;
    reader->info.phone_book_id = phoneBookId;
    reader->columns = PhoneBookColumns();
    reader->row_len = static_cast<int>(reader->columns.size());
    reader->info.mapping = PhoneBookMapping();

    auto names = pool.QueryRow(
        "select phone_book_name, f.folder from tessal.phone_book b left join "
        "tessal.phone_book_folder f on b.folder_id = f.folder_id where b.phone_book_id = $1",
        {db::P(phoneBookId)});
    if (!names.ok()) {
        base::Log().With("book", phoneBookId).Error(names.error().text());
        return reader;
    }
    const std::string name = names->Text(0, 0);
    if (names->IsNull(0, 1))
        reader->info.source_name = fmt::format("No folder / {}", name);
    else
        reader->info.source_name = fmt::format("{} / {}", names->Text(0, 1), name);
    return reader;
}

}  // namespace sources

#include "sources/campaign_reader.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "db/object_store.h"

namespace sources {
namespace {

// The part of a campaign record this source needs.
struct SCampaignSourceRecord {
    int64_t campaign_id = 0;
    std::string campaign_name;
    std::optional<int64_t> address_book_id;

    static const db::PGFieldList<SCampaignSourceRecord>& PGFields() {
        static const db::PGFieldList<SCampaignSourceRecord> fields{
            {"campaign_id", &SCampaignSourceRecord::campaign_id},
            {"campaign_name", &SCampaignSourceRecord::campaign_name},
            {"address_book_id", &SCampaignSourceRecord::address_book_id},
        };
        return fields;
    }
};

std::optional<std::string> OptCell(const db::Rows& rows, int r, int c) {
    // A column the result does not have counts as absent, just like an SQL null.
    if (c >= rows.columns() || rows.IsNull(r, c)) return std::nullopt;
    return rows.Text(r, c);
}

}  // namespace

const Mapping& CampaignMapping() {
    static const Mapping m = [] {
        Mapping out{{"address_id", 0}, {"phone_number", 1}, {"country", 2},   {"state", 3},
                    {"tz", 4},         {"first_name", 5},   {"last_name", 6}, {"gender", 7}};
        // custom_1 lands at 8 and custom_10 at 17, the last cell. CampaignRow indexes by these
        // positions unchecked, so they must stay below kRowLen.
        for (int i = 1; i <= 10; ++i) out[fmt::format("custom_{}", i)] = 7 + i;
        return out;
    }();
    return m;
}

std::string CampaignMessageTable(int64_t campaignId) {
    // Integer division puts a thousand ids in one partition: 1234567 gives message_001234, as do
    // 1234000 to 1234999.
    return fmt::format("message_{:06d}", campaignId / 1000);
}

base::Result<Row> CampaignRow(const std::optional<std::string>& addressId,
                              const std::optional<std::string>& dstAddress,
                              const std::optional<std::string>& placeholders) {
    Row row(CampaignReader::kRowLen);
    if (placeholders) {
        nlohmann::json doc = nlohmann::json::parse(*placeholders, nullptr, false);
        if (doc.is_discarded()) return base::Error("cannot decode placeholders");
        if (!doc.is_null()) {
            if (!doc.is_object()) return base::Error("placeholders are not an object");
            // Going through the mapping and not the document means that placeholders with unknown
            // names are ignored.
            for (const auto& [name, pos] : CampaignMapping()) {
                auto it = doc.find(name);
                if (it == doc.end() || it->is_null()) continue;
                std::string text = it->is_string() ? it->get<std::string>() : it->dump();
                if (!text.empty()) row[pos] = std::move(text);
            }
        }
    }
    // Written after the placeholders so that the message's own columns win. An address_id
    // placeholder survives when the column is null; a phone_number placeholder is always
    // overwritten, even by an empty destination.
    if (addressId) row[0] = *addressId;
    row[1] = dstAddress.value_or(std::string());
    return row;
}

base::Result<SelectFrom> CampaignReader::Select() {
    SelectFrom src;
    // The partition name is made from the integer id only.
    src.table = db::QuoteIdent(CampaignMessageTable(Id));
    // Needed because the partition also holds the messages of neighbouring campaigns.
    src.restriction = db::ValueMap{{"campaign_id", Id}};
    return src;
}

base::Error CampaignReader::ConvertRow(const db::Rows& rows, int r, Row& row) {
    // The indexes follow the order of the columns list in NewCampaignReader; change both together.
    // On an error the caller's row is left as it was.
    auto got = CampaignRow(OptCell(rows, r, 0), OptCell(rows, r, 1), OptCell(rows, r, 2));
    if (!got.ok()) return got.error();
    row = std::move(got).value();
    return {};
}

std::unique_ptr<CampaignReader> NewCampaignReader(int64_t campaignId, db::Pool& pool) {
    auto reader = std::make_unique<CampaignReader>(pool);
    reader->Id = campaignId;
    reader->columns = {"address_id", "dst_address", "placeholders"};
    reader->row_len = CampaignReader::kRowLen;
    reader->info.mapping = CampaignMapping();

    std::vector<SCampaignSourceRecord> found;
    auto count = db::GetObjects(pool, "campaign", found, db::ValueMap{{"campaign_id", campaignId}},
                                db::Value(), 1, 0);
    if (!count.ok()) {
        base::Log().With("campaign", campaignId).Error(count.error().text());
        return reader;
    }
    if (found.empty()) {
        base::Log().With("campaign", campaignId).Error("campaign not found");
        return reader;
    }
    reader->info.source_name = fmt::format("{} (ID:{})", found[0].campaign_name, campaignId);
    reader->info.phone_book_id = found[0].address_book_id.value_or(0);
    return reader;
}

}  // namespace sources

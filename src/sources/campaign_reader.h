#pragma once
// The messages of an earlier campaign as a row source: each message of the campaign's message
// partition (message_NNNNNN, campaign id / 1000) gives a row of 18 cells filled from its
// recipient (address_id, dst_address) and its placeholders.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sources/sql_reader.h"

namespace sources {

class CampaignReader final : public DatabaseReader {
public:
    explicit CampaignReader(db::Pool& pool) : DatabaseReader(pool) {}

    static constexpr int kRowLen = 18;

protected:
    base::Result<SelectFrom> Select() override;
    base::Error ConvertRow(const db::Rows& rows, int r, Row& row) override;
    const char* QueryLogFormat() const override { return "Campaign query: {}, {}"; }
};

// The campaign source: name and phone book read from the campaign's record (a failure is
// logged and leaves the name empty and the phone book 0), the fixed mapping of the 18 cells.
std::unique_ptr<CampaignReader> NewCampaignReader(int64_t campaignId, db::Pool& pool);

// address_id 0, phone_number 1, country 2, state 3, tz 4, first_name 5, last_name 6, gender 7,
// custom_1 to custom_10 at 8 to 17.
const Mapping& CampaignMapping();

// The name of the message partition that holds a campaign's messages.
std::string CampaignMessageTable(int64_t campaignId);

// The row of one message: placeholders named in the campaign mapping at their positions,
// then the address id (when present) at 0 and the destination at 1. Placeholders are a JSON
// object (absent for none); text values are taken as they are, numbers and booleans in their
// JSON form, null as empty. Anything other than an object is an error.
base::Result<Row> CampaignRow(const std::optional<std::string>& addressId,
                              const std::optional<std::string>& dstAddress,
                              const std::optional<std::string>& placeholders);

}  // namespace sources

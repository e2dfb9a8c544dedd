// The staging tables of the import kinds: the statements the database sees, byte for byte.

#include "imports/staging.h"

#include <gtest/gtest.h>

#include <string>

#include "imports/campaign_builder.h"
#include "imports/contacts.h"
#include "imports/number_lookup.h"
#include "imports/short_link_book.h"
#include "imports/stop_list.h"

namespace {

// One import kind: its table description and the exact texts expected from it for id 42. The
// descriptions are held by pointer, so the test reads the same objects the imports use.
struct Case {
    const imports::StagingTable* table;
    const char* name;
    const char* create;
    const char* copy;
};

TEST(StagingTable, StatementsOfEveryKind) {
    // Each COPY names its columns in the order of its CREATE, so a column added to a kind has to
    // be added at the same place in both texts. UNLOGGED tables skip PostgreSQL's write-ahead log,
    // which makes loading cheaper, and are emptied after a crash. The "C" collation compares text
    // by its bytes, whatever the database's locale.
    const Case cases[] = {
        {&imports::kStopListStaging, "tmp_stop_list_42",
         "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_stop_list_42 ( phone_number varchar NOT NULL "
         "COLLATE \"C\" )",
         "COPY tmp_stop_list_42 (phone_number) FROM STDIN"},
        {&imports::kContactStaging, "tmp_contact_42",
         "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_contact_42 ( phone_book_id INTEGER NOT NULL, "
         "phone_number VARCHAR COLLATE pg_catalog.\"C\" NOT NULL, state VARCHAR COLLATE "
         "pg_catalog.\"C\", tz VARCHAR COLLATE pg_catalog.\"C\", first_name VARCHAR, last_name "
         "VARCHAR, gender VARCHAR, custom_1 VARCHAR, custom_2 VARCHAR, custom_3 VARCHAR )",
         "COPY tmp_contact_42 (phone_book_id, phone_number, state, tz, first_name, last_name, "
         "gender, custom_1, custom_2, custom_3) FROM STDIN"},
        {&imports::kShortLinkStaging, "tmp_short_link_42",
         "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_short_link_42 ( shortlink_url VARCHAR COLLATE "
         "pg_catalog.\"C\" NOT NULL, shortlink_name VARCHAR, custom_1 VARCHAR, custom_2 VARCHAR )",
         "COPY tmp_short_link_42 (shortlink_url, shortlink_name, custom_1, custom_2) FROM STDIN"},
        {&imports::kNumberLookupStaging, "tmp_number_lookup_42",
         "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_number_lookup_42 ( row_id integer not null, "
         "phone_number varchar, c0 varchar, c1 varchar, c2 varchar, c3 varchar, c4 varchar, c5 "
         "varchar, c6 varchar, c7 varchar, c8 varchar, c9 varchar )",
         "COPY tmp_number_lookup_42 (row_id, phone_number, c0, c1, c2, c3, c4, c5, c6, c7, c8, "
         "c9) FROM STDIN"},
        {&imports::kCampaignStaging, "tmp_campaign_42",
         "CREATE UNLOGGED TABLE IF NOT EXISTS tmp_campaign_42 ( campaign_id INTEGER, address_id "
         "BIGINT, dst_address TEXT, message_text TEXT, encoding TEXT, total_segments INTEGER, "
         "placeholders JSONB, shortlink_id BIGINT, customer_id INTEGER, src_address VARCHAR, "
         "url_extra INTEGER, template_id INTEGER )",
         "COPY tmp_campaign_42 (campaign_id, address_id, dst_address, message_text, encoding, "
         "total_segments, placeholders, shortlink_id, customer_id, src_address, url_extra, "
         "template_id) FROM STDIN"},
    };
    for (const Case& c : cases) {
        // The name is a prefix for the kind plus the id. The HTTP tests build the same names by
        // hand, such as "tmp_stop_list_" and the import id, to check that a table is gone, so a
        // changed prefix has to be changed there too.
        EXPECT_EQ(c.table->Name(42), c.name);
        EXPECT_EQ(c.table->CreateStatement(42), c.create);
        EXPECT_EQ(c.table->CopyStatement(42), c.copy);
    }
}

}  // namespace

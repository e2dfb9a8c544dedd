#include "imports/campaign_complete.h"

#include <fmt/format.h>

#include <algorithm>

#include "imports/campaign_builder.h"

namespace imports {

int64_t ContactParts(int64_t contactIdSeq) {
    if (contactIdSeq <= 0) return 0;
    // Rounds up without adding to the input first, which could overflow near the top of the range:
    // 2500000 gives 2 + 1 = 3 parts, 2000000 gives 2.
    const int64_t parts = contactIdSeq / 1000000 + (contactIdSeq % 1000000 != 0 ? 1 : 0);
    return std::min(parts, kMaxContactParts);
}

std::string StepError(std::string_view step, const base::Error& err) {
    return fmt::format("{} failed: {}", step, err.text());
}

// A thousand consecutive ids share one name: prefix "message" with id 12345 gives
// "message_000012".
std::string GetPartitionName(std::string_view prefix, int64_t id) {
    return fmt::format("{}_{:06d}", prefix, id / 1000);
}

base::Result<int64_t> UpdateCampaignPartition(db::Pool& db, int64_t partitionId, int64_t count) {
    // The addition happens inside the update, so imports finishing at the same time in one
    // partition do not overwrite each other's counts. The result is the new total, not the number
    // added.
    auto r = db.QueryRow(
        "update campaign_partition set last_ts = now(), num_messages = num_messages + $1 where "
        "partition_id = $2 returning num_messages",
        {db::P(count), db::P(partitionId)});
    if (!r.ok()) return r.error();
    return r->Int(0, 0);
}

base::Result<std::string> GetPartitionByCampaignId(db::Pool& db, int64_t campaignId,
                                                   const base::Logger& log) {
    auto r =
        db.QueryRow("select get_partition_name_by_campaign_id('message', $1)", {db::P(campaignId)});
    if (!r.ok()) {
        log.Error(fmt::format("error while get_partition_name_by_campaign_id('message', {})",
                              campaignId));
        return r.error();
    }
    return r->Text(0, 0);
}

base::Result<int64_t> TempCampaignMove(db::Pool& db, int64_t importId, const CampaignMoveInfo& c,
                                       const base::Logger& log) {
    auto dest = db.QueryRow("select get_partition_name_by_campaign_id('message', $1)",
                            {db::P(c.campaign_id)});
    if (!dest.ok()) return dest.error();
    const std::string partition = dest->Text(0, 0);
    log.Debug(fmt::format("Move destination: {}, geo clicker detection: {}, boost group size: {}",
                          partition, c.geo_clicker_detection, c.boost_group_size));

    std::string order;
    if (c.boost) {
        log.Debug("Making temp index...");
        auto idx = db.Exec(fmt::format("CREATE INDEX {0}_idx ON {0} (url_extra, message_text)",
                                       kCampaignStaging.Name(importId)));
        if (!idx.ok()) return idx.error();
        order = "order by url_extra, message_text";
    }
    const std::string columns = kCampaignStaging.ColumnList();
    // The partition name comes from the database function, never from a request.
    const std::string sql = fmt::format(
        "insert into {0} (message_id, {1}) select 'M' || lpad($1, 9, '0') || '-' || "
        "lpad((row_number() over ({2}))::text, 12, '0'), {1} from {3}",
        db::QuoteIdent(partition), columns, order, kCampaignStaging.Name(importId));
    log.Debug(fmt::format("Move campaign from temp: {}", sql));
    auto ins = db.Exec(sql, {db::P(std::to_string(c.campaign_id))});
    if (!ins.ok()) return ins.error();
    return ins->Affected();
}

base::Error UpdateContactHistory(db::Pool& db, int64_t importId, int64_t phoneBookId,
                                 int64_t campaignId, const base::Logger& log) {
    auto seq = db.QueryRow("select contact_id_seq from phone_book where phone_book_id = $1",
                           {db::P(phoneBookId)});
    if (!seq.ok()) {
        log.Error(fmt::format("import={} cannot get contact_id_seq", importId));
        return seq.error();
    }
    const int64_t contactIdSeq = seq->Int(0, 0);
    // A book's contact ids lie below the next book's first id: at most kMaxContactParts parts,
    // and no id computation can overflow.
    if (phoneBookId < 0 || phoneBookId > kMaxPhoneBookId)
        return base::Error(fmt::format("phone book id {} is out of range", phoneBookId));
    const int64_t parts = ContactParts(contactIdSeq);

    log.Debug(fmt::format("import={} Making temp index on address_id...", importId));
    const std::string staging = kCampaignStaging.Name(importId);
    // Each pass of the loop below selects one range of address_id, up to twice; the index spares
    // it a scan of the whole staging table.
    auto idx = db.Exec(fmt::format("CREATE INDEX {0}_address_id_idx ON {0} (address_id)", staging));
    if (!idx.ok()) {
        log.Error(fmt::format("import={} cannot create temp index", importId));
        return idx.error();
    }

    base::Error lastQuestion;
    for (int64_t i = 0; i < parts; ++i) {
        // Book 12, part 3 gives contact_0012003, holding ids 12003000000 to 12003999999. The name
        // and the range below are derived from the same two numbers and must change together.
        const std::string contactPart = fmt::format("contact_{:04d}{:03d}", phoneBookId, i);
        const std::string historyPart = fmt::format("contact_history_{:04d}{:03d}", phoneBookId, i);
        // The names are made of digits only; they are still bound rather than spliced in.
        auto exists = db.QueryRow(
            "SELECT to_regclass($1) is not null as part_exists, to_regclass($2) is not null as "
            "part_history_exists",
            {db::P(contactPart), db::P(historyPart)});
        lastQuestion = exists.ok() ? base::Error() : exists.error();
        // to_regclass returns null for an unknown table instead of raising an error, so a
        // partition that was never created is just skipped. The two tables are checked and handled
        // independently.
        const bool partExists = exists.ok() && exists->Bool(0, 0);
        const bool historyExists = exists.ok() && exists->Bool(0, 1);
        const int64_t low = phoneBookId * 1000000000 + i * 1000000;
        // "between" includes both ends, so the range stops one short of the next part's first id
        // and no contact is handled twice.
        const int64_t high = low + 999999;

        if (!partExists) {
            log.Debug(fmt::format("import={} partition does not exist {}", importId, contactPart));
        } else {
            log.Debug(fmt::format("import={} update partition {}", importId, contactPart));
            // A contact staged more than once is still updated only once, since an update with a
            // join changes each target row a single time.
            auto upd = db.Exec(
                fmt::format("update {} c set last_campaign_ts = now(), last_campaign_id = $1 from "
                            "( select address_id from {} where address_id between $2 "
                            "and $3 order by address_id ) m where c.contact_id = m.address_id",
                            contactPart, staging),
                {db::P(campaignId), db::P(low), db::P(high)});
            if (!upd.ok()) {
                log.Error(fmt::format("import={} cannot update last_campaign counters", importId));
                return upd.error();
            }
        }
        if (!historyExists) {
            log.Debug(fmt::format("import={} history partition does not exist {}", importId,
                                  historyPart));
        } else {
            log.Debug(fmt::format("import={} insert history partition {}", importId, historyPart));
            // Unlike the update above, this adds one history row for each staged row, so a
            // repeated address gets several.
            auto ins =
                db.Exec(fmt::format("INSERT INTO {}(contact_id, action_name, campaign_id) SELECT "
                                    "address_id, $1, $2 FROM {} WHERE address_id between $3 "
                                    "and $4",
                                    historyPart, staging),
                        {db::P("campaign"), db::P(campaignId), db::P(low), db::P(high)});
            if (!ins.ok()) {
                log.Error(fmt::format("import={} cannot insert history into partition {}", importId,
                                      historyPart));
                return ins.error();
            }
        }
    }
    return lastQuestion;
}

base::Error UpdateShortLinkCount(db::Pool& db, int64_t bookId, int64_t campaignId,
                                 const base::Logger& log) {
    auto partition = GetPartitionByCampaignId(db, campaignId, log);
    if (!partition.ok()) return partition.error();
    // The partition can hold other campaigns, hence the filter on campaign_id. Three messages with
    // the same link add 3 to its campaign_count, and messages without a link form a null group
    // that matches no row. The count is added to the stored value, so calling this twice for one
    // campaign counts its messages twice.
    auto r = db.Exec(
        fmt::format("update shortlink c set campaign_count = campaign_count + sh_cmp_count from ( "
                    "select shortlink_id, count(*) as sh_cmp_count from {} where campaign_id = $1 "
                    "group by shortlink_id ) tmp where c.shortlink_book_id = $2 and "
                    "c.shortlink_id = tmp.shortlink_id",
                    db::QuoteIdent(*partition)),
        {db::P(campaignId), db::P(bookId)});
    return r.ok() ? base::Error() : r.error();
}

}  // namespace imports

// Stop-list import of N rows (default 1,000,000) through the service's HTTP API, against
// PostgreSQL doing the same database work alone: COPY of the accepted numbers into the staging
// table in batches, then the two merge statements of the import as specified (no ordering, no
// statistics, default work memory). Prints both times, their ratio and the service's peak memory.
#include <vector>

#include "base/rng.h"
#include "bench_util.h"
#include "imports/seen_keys.h"

namespace {

// Numbers as people type them, with repeats, numbers of other countries and blank rows; the
// COPY line of an accepted number is its normalised digits.
std::string Generate(int64_t rows, const bench::RowSink& row) {
    // A fixed seed, so every pass sees the same rows and the same accepted numbers.
    base::Rng rng(20240601);
    int64_t blanks = 0, repeats = 0, foreign = 0;
    imports::SeenKeys seen;
    std::vector<std::string> earlier;
    std::string csv, copy;
    for (int64_t i = 1; i < rows; ++i) {
        copy.clear();
        // One draw of 0 to 99 picks the kind of row: 0 is blank, 1 and 2 repeat an earlier number,
        // 3 and 4 are foreign, and 5 to 99 (95 in 100) are US numbers.
        uint64_t pick = rng.Below(100);
        if (pick == 0) {
            ++blanks;
            row(",\n", copy);
            continue;
        }
        // While nothing has been accepted yet there is nothing to repeat, so a pick of 1 or 2
        // falls through to the foreign branch and, not being 3, takes the +7 form.
        if (pick <= 2 && !earlier.empty()) {
            ++repeats;
            // Sends the earlier spelling again with a different name cell. `copy` is still empty,
            // which marks the row as not accepted.
            row(earlier[rng.Below(earlier.size())] + ",again\n", copy);
            continue;
        }
        if (pick <= 4) {
            ++foreign;
            csv = pick == 3 ? fmt::format("+44 20 7946 {:04}", rng.Below(10000))
                            : fmt::format("+7 916 {:03}-{:02}-{:02}", rng.Below(1000),
                                          rng.Below(100), rng.Below(100));
            row(csv + ",abroad\n", copy);
            continue;
        }
        const char* area = bench::kUsAreas[rng.Below(std::size(bench::kUsAreas))];
        unsigned exch = 200 + static_cast<unsigned>(rng.Below(800));
        unsigned ln = static_cast<unsigned>(rng.Below(10000));
        std::string typed;
        switch (rng.Below(3)) {
            case 0:
                typed = fmt::format("+1 ({}) {}-{:04}", area, exch, ln);
                break;
            case 1:
                typed = fmt::format("1-{}-{}{:04}", area, exch, ln);
                break;
            default:
                typed = fmt::format("1{}{}{:04}", area, exch, ln);
        }
        // Assembles the normalised number arithmetically, whatever the spelling: 10000000000 +
        // 2120000000 + 3450000 + 67 = 12123450067 for the same example.
        const uint64_t digits =
            10000000000ULL + std::stoull(area) * 10000000ULL + exch * 10000ULL + ln;
        // Random numbers can also collide by chance, so the set decides what is accepted, and such
        // a collision counts as a repeat too. Only the first 10,000 accepted spellings are kept
        // for deliberate repeats, which bounds the memory of `earlier`.
        if (seen.Insert(static_cast<int64_t>(digits))) {
            copy = fmt::format("{}\n", digits);
            if (earlier.size() < 10000) earlier.push_back(typed);
        } else {
            ++repeats;
        }
        row(fmt::format("{},customer {}\n", typed, i), copy);
    }
    return fmt::format("blank {}, repeated {}, other countries {}", blanks, repeats, foreign);
}

}  // namespace

int main(int argc, char** argv) {
    bench::ListBench b{
        .program = "stop_list_bench",
        .kind = "stop list",
        .header = "phone,name\n",
        .rows_noun = "numbers",
        .generate = Generate,
        .request = [](db::Pool&, const bench::Ids& ids) -> bench::ListBench::Request {
            // Column 0 of the file is the phone number; the name column is left out of the
            // mapping. `skip` matches the one header line.
            return {"/stop_list/import",
                    {{"source_type", "source-file"},
                     {"file_id", bench::kFileId},
                     {"user_id", std::to_string(ids.webUser)},
                     {"country_id", "1"},
                     {"skip", "1"},
                     {"mapping", R"({"phone_number":0})"}}};
        },
        .staging = "tmp_stop_list_bench",
        .staging_columns = "( phone_number varchar NOT NULL COLLATE \"C\" )",
        .copy_columns = "(phone_number)",
        .merge = [](db::Pool& db, const bench::Ids& ids) -> bench::ListBench::Merge {
            // `ids` is captured by value because the lambda runs after this function has returned;
            // `db` is only referenced and must still be alive then.
            return {
                "", [&db, ids](const std::string& table, int64_t) {
                    // Takes out of the staging table the numbers this customer already has on the
                    // stop list. It must run before the insert, which copies whatever is left
                    // without checking again.
                    bench::Must(db.Exec(fmt::format("delete from {} src using stop_list tgt "
                                                    "where tgt.customer_id = $1 AND "
                                                    "tgt.phone_number = src.phone_number",
                                                    table),
                                        {db::P(ids.customer)}));
                    // One statement fills both tables: the CTE writes the log rows and returns
                    // them with their `stop_log_id`, and the outer insert stores those rows in
                    // `stop_list`. `SELECT *` matches by position, so the RETURNING list and the
                    // `stop_list` column list must keep the same order. The affected count is that
                    // of the outer insert.
                    return bench::Must(
                               db.Exec(fmt::format(
                                           "WITH sl AS ( INSERT INTO stop_log (stop_log_ts, "
                                           "customer_id, country_id, phone_number, reply_action, "
                                           "user_id, user_comments) SELECT now(), $1, $2, "
                                           "phone_number, $3, $4, $5 FROM {} RETURNING "
                                           "stop_log_id, stop_log_ts, customer_id, country_id, "
                                           "phone_number, user_comments ) INSERT INTO stop_list "
                                           "(stop_log_id, stop_log_ts, customer_id, country_id, "
                                           "phone_number, user_comments) SELECT * FROM sl",
                                           table),
                                       {db::P(ids.customer), db::P(1), db::P(2), db::P(ids.webUser),
                                        db::P("")}))
                        .Affected();
                }};
        },
    };
    return bench::RunListBench(argc, argv, b);
}

// Number-lookup import of N rows (default 1,000,000) of six cells through the service's HTTP
// API, against PostgreSQL doing the same database work alone: COPY of the accepted rows (line
// number, number and the cells) into the staging table in batches, the task reservation, then
// the move as specified. Prints both times, their ratio and the service's peak memory.
#include <vector>

#include "base/rng.h"
#include "bench_util.h"
#include "imports/number_lookup.h"
#include "imports/seen_keys.h"

namespace {

const char* const kCities[] = {"Boston", "Austin", "Denver", "Miami", "Seattle", "Chicago"};

// Walks the same rows every time: `row(csv line, accepted COPY line or empty for a repeat)`.
std::string Generate(int64_t rows, const bench::RowSink& row) {
    // The fixed seed makes each call draw the same sequence, so the CSV lines and the COPY lines
    // of separate passes describe the same rows.
    base::Rng rng(20240604);
    imports::SeenKeys seen;
    int64_t repeats = 0;
    std::string csv, copy;
    for (int64_t i = 1; i < rows; ++i) {
        const char* area = bench::kUsAreas[rng.Below(std::size(bench::kUsAreas))];
        const unsigned exch = 200 + static_cast<unsigned>(rng.Below(800));
        const unsigned ln = static_cast<unsigned>(rng.Below(10000));
        const char* city = kCities[rng.Below(std::size(kCities))];
        const std::string number = fmt::format("1{}{}{:04}", area, exch, ln);
        const std::string typed = fmt::format("1-{}-{}-{:04}", area, exch, ln);
        csv = fmt::format("{},Client {},{},{:05},ref {},{}\n", typed, i, city, i % 100000, i,
                          i % 3 ? "yes" : "no");
        copy.clear();
        if (seen.Insert(std::stoll(number)))
            copy = fmt::format("{}\t{}\t{}\tClient {}\t{}\t{:05}\tref {}\t{}\t\\N\t\\N\t\\N\t\\N\n",
                               i + 1, number, typed, i, city, i % 100000, i, i % 3 ? "yes" : "no");
        else
            ++repeats;
        row(csv, copy);
    }
    return fmt::format("repeated {}", repeats);
}

}  // namespace

int main(int argc, char** argv) {
    bench::ListBench b{
        .program = "number_lookup_bench",
        .kind = "number lookup",
        .header = "phone,name,city,zip,ref,optin\n",
        .rows_noun = "rows",
        .generate = Generate,
        .request = [](db::Pool&, const bench::Ids& ids) -> bench::ListBench::Request {
            // The mapping is by zero-based column: 0 is `phone`, the first cell of each generated
            // line. `skip` matches the single header line.
            return {"/number_lookup/import",
                    {{"source_type", "source-file"},
                     {"file_id", bench::kFileId},
                     {"user_id", std::to_string(ids.webUser)},
                     {"skip", "1"},
                     {"product_id", "1"},
                     {"country_id", "1"},
                     {"mapping", R"({"phone_number":0})"}}};
        },
        .staging = "tmp_number_lookup_bench",
        .staging_columns =
            "( row_id integer not null, phone_number varchar, c0 varchar, c1 "
            "varchar, c2 varchar, c3 varchar, c4 varchar, c5 varchar, c6 varchar, "
            "c7 varchar, c8 varchar, c9 varchar )",
        .copy_columns = "(row_id, phone_number, c0, c1, c2, c3, c4, c5, c6, c7, c8, c9)",
        .merge = [](db::Pool& db, const bench::Ids& ids) -> bench::ListBench::Merge {
            // Copied out because the returned lambda runs after this call and must not hold on to
            // `ids`; `db` is held by reference and has to outlive the lambda.
            const int64_t customer = ids.customer;
            return {"", [&db, customer](const std::string& table, int64_t accepted) {
                        // The reservation has to come first: the task id, second column of the
                        // result, decides which partition the insert below writes to.
                        const int64_t taskId =
                            bench::Must(db.QueryRow("select o_partition_id, o_task_id from "
                                                    "nl.get_task_partition($1, $2)",
                                                    {db::P(customer), db::P(accepted)}))
                                .Int(0, 1);
                        // Moves the staged rows as they are, keeping their row ids, and adds the
                        // same task id and an `nl_status` of 0 to each. The affected count is
                        // returned as the number of rows moved.
                        return bench::Must(
                                   db.Exec(fmt::format(
                                               "insert into {} (task_id, nl_status, row_id, "
                                               "phone_number, c0, c1, c2, c3, c4, c5, c6, c7, "
                                               "c8, c9) select $1, $2, row_id, phone_number, c0, "
                                               "c1, c2, c3, c4, c5, c6, c7, c8, c9 from {}",
                                               imports::TaskDataPartition(taskId), table),
                                           {db::P(taskId), db::P(0)}))
                            .Affected();
                    }};
        },
    };
    return bench::RunListBench(argc, argv, b);
}

// Short link book import of N rows (default 1,000,000) into a new book through the service's
// HTTP API (URLs of about 50 bytes, 2 in 100 repeated), against PostgreSQL doing the same
// database work alone: COPY of the accepted links into the staging table in batches, then the
// merge statements as specified (delete of known URLs, count, reservation, numbered insert).
// Prints both times, their ratio and the service's peak memory.
#include <unordered_set>
#include <vector>

#include "base/rng.h"
#include "bench_util.h"

namespace {

// Walks the same rows every time: `row(csv line, accepted COPY line or empty for a repeat)`.
std::string Generate(int64_t rows, const bench::RowSink& row) {
    base::Rng rng(20240603);
    int64_t repeats = 0;
    std::string csv, copy;
    std::vector<uint64_t> earlier;  // codes of recent URLs, some of which come again
    for (int64_t i = 1; i < rows; ++i) {
        uint64_t code = rng.Below(uint64_t{1} << 62);
        const bool repeat = rng.Below(100) < 2 && !earlier.empty();
        if (repeat) {
            code = earlier[rng.Below(earlier.size())];
            ++repeats;
        } else if (earlier.size() < 10000) {
            earlier.push_back(code);
        } else {
            earlier[rng.Below(earlier.size())] = code;
        }
        const std::string url = fmt::format("https://sho.rt/{:x}?c=spring{}", code, code % 97);
        csv = fmt::format("{},link {},camp{},src{}\n", url, i, i % 50, i % 7);
        copy.clear();
        if (!repeat) copy = fmt::format("{}\tlink {}\tcamp{}\tsrc{}\n", url, i, i % 50, i % 7);
        row(csv, copy);
    }
    return fmt::format("repeated {}", repeats);
}

int64_t NewBook(db::Pool& db, int64_t customer) {
    return bench::Must(db.QueryRow("insert into shortlink_book (customer_id, "
                                   "shortlink_book_name) values ($1, 'bench') returning "
                                   "shortlink_book_id",
                                   {db::P(customer)}))
        .Int(0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::ListBench b{
        .program = "short_link_book_bench",
        .kind = "short link book",
        .header = "url,name,c1,c2\n",
        .rows_noun = "links",
        .generate = Generate,
        .request = [](db::Pool& db, const bench::Ids& ids) -> bench::ListBench::Request {
            return {fmt::format("/shortlink_book/{}/import", NewBook(db, ids.customer)),
                    {{"source_type", "source-file"},
                     {"file_id", bench::kFileId},
                     {"user_id", std::to_string(ids.webUser)},
                     {"skip", "1"},
                     {"mapping",
                      R"({"shortlink_url":0,"shortlink_name":1,"custom_1":2,"custom_2":3})"}}};
        },
        .staging = "tmp_short_link_bench",
        .staging_columns =
            "( shortlink_url VARCHAR COLLATE pg_catalog.\"C\" NOT NULL, "
            "shortlink_name VARCHAR, custom_1 VARCHAR, custom_2 VARCHAR )",
        .copy_columns = "(shortlink_url, shortlink_name, custom_1, custom_2)",
        .merge = [](db::Pool& db, const bench::Ids& ids) -> bench::ListBench::Merge {
            const int64_t book = NewBook(db, ids.customer);
            return {"", [&db, book](const std::string& table, int64_t) {
                        bench::Must(db.Exec(
                            fmt::format("delete from {} src using shortlink tgt where "
                                        "tgt.shortlink_id BETWEEN CAST(1000000000 AS BIGINT) * "
                                        "$1 AND CAST(1000000000 AS BIGINT) * ($1 + 1) - 1 and "
                                        "src.shortlink_url = tgt.shortlink_url",
                                        table),
                            {db::P(book)}));
                        const int64_t count =
                            bench::Must(db.QueryRow(fmt::format("select count(*) from {}", table)))
                                .Int(0, 0);
                        const int64_t first =
                            bench::Must(db.QueryRow("SELECT o_min_contact_id from "
                                                    "create_shortlink_partitions($1, $2)",
                                                    {db::P(book), db::P(count)}))
                                .Int(0, 0);
                        return bench::Must(
                                   db.Exec(fmt::format(
                                               "INSERT INTO shortlink ( shortlink_id, "
                                               "shortlink_book_id, shortlink_url, shortlink_name, "
                                               "custom_1, custom_2 ) SELECT $1::bigint - 1 + "
                                               "row_number() over (), $2, shortlink_url, "
                                               "shortlink_name, custom_1, custom_2 FROM {}",
                                               table),
                                           {db::P(first), db::P(book)}))
                            .Affected();
                    }};
        },
    };
    return bench::RunListBench(argc, argv, b);
}

// Campaign import of N recipients (default 1,000,000; first argument or BENCH_ROWS) through
// POST /campaign/import of a stored file (the service's own process) with a realistic template,
// boost groups of 5 and a short link made per message, until the import record reads status 2,
// against PostgreSQL doing the database work alone: COPY of the same number of finished message
// rows into an unlogged staging table in batches of 100000, then the same numbered insert into the
// message partition (boost mode: index, then numbering by url extra and text). Prints both
// times, their ratio and the process's peak memory. Needs IMPORTER_BENCH_PG: the connection
// string of a scratch database loaded with db/schema.sql and db/seed.sql.
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/rng.h"
#include "bench_util.h"
#include "db/pg.h"
#include "imports/campaign.h"
#include "imports/campaign_builder.h"
#include "imports/campaign_complete.h"
#include "queue/queue.h"
#include "service/config.h"
#include "service/database.h"
#include "support/service_process.h"

namespace {

constexpr const char* kTemplate =
    "{{greeting}} [first_name]! {Spring|Summer} sale: {20%|30%} off everything at Acme "
    "until Sunday: [link] Code {A6}. Reply STOP to opt out";

const char* const kNames[] = {"Ann", "Bob", "Carl", "Dana", "Eve", "Frank", "Gina", "Hal"};
const char* const kAreas[] = {"201", "212", "305", "415", "512", "617", "702", "917"};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Number(base::Rng& rng) {
    return fmt::format("1{}{:07d}", kAreas[rng.Below(8)], rng.Below(10000000));
}

int Run(int argc, char** argv) {
    const int kRows = static_cast<int>(bench::RowCount(argc, argv));
    const char* conninfo = bench::ConnInfo();
    testsupport::TempDir dir;
    service::Config cfg = service::DefaultConfig();
    cfg.IMPORT_ERRORS_DIR = dir.path();
    cfg.IMPORT_UPLOAD_DIR = dir.path();
    cfg.IMPORT_PARALLEL_WORKERS = 2;
    service::SetConfig(cfg);
    service::InstallDB(std::make_unique<service::PG>(conninfo, "bench"));
    db::Pool& pool = (*service::GetDB())->pool();

    // 1. The service process; each turn stores the input as an uploaded file anew (the service
    // removes it once read).
    testsupport::ServiceProcess svc;
    if (!svc.Started()) bench::Die("the service did not start:\n" + svc.Output());
    const auto writeInput = [&] {
        base::Rng rng(20240601);
        bench::FileWriter out(svc.UploadDir() + "/" + std::string(bench::kFileId));
        for (int i = 0; i < kRows; ++i) {
            out.Add(Number(rng));
            out.Add(",");
            out.Add(kNames[rng.Below(8)]);
            out.Add("\n");
        }
    };

    // 2. PostgreSQL alone: the finished rows copied and moved with the same insert. The message
    // lines are made once; the campaign id is filled in per turn.
    std::vector<std::string> lines;  // batches of COPY text after the campaign id column
    {
        base::Rng r2(7);
        std::string batch;
        for (int i = 1; i <= kRows; ++i) {
            const char* name = kNames[r2.Below(8)];
            const std::string number = Number(r2);
            batch += fmt::format(
                "\t\\N\t{}\tHi {}! Spring sale: 20% off everything at Acme until Sunday: "
                "https://acme.click/{:07x} Code X7Q2PA. Reply STOP to opt out\tgsm7\t1\t"
                "{{\"first_name\": \"{}\", \"phone_number\": \"{}\"}}\t\\N\t1\t\\N\t{}\t1\n",
                number, name, i, name, number, r2.Below(10000000));
            if (i % static_cast<int>(imports::kBatchRows) == 0) {
                lines.push_back(std::move(batch));
                batch.clear();
            }
        }
        if (!batch.empty()) lines.push_back(std::move(batch));
    }

    const int repeats = bench::Repeats();
    std::vector<bench::Pair> pairs;
    for (int turn = 0; turn < repeats; ++turn) {
        bench::Pair pair;
        writeInput();
        bench::Settle(pool);
        pair.service = bench::RunImport(
            svc, pool, "/campaign/import",
            {
                {"source_type", "source-file"},
                {"file_id", bench::kFileId},
                {"mapping", R"({"phone_number": 0, "first_name": 1})"},
                {"user_id", "1"},
                {"country_id", "1"},
                {"campaign_name", "campaign bench"},
                {"connection_id", "7"},
                {"msg_templates",
                 nlohmann::json{{"id", 1}, {"text", kTemplate}, {"enabled", true}}.dump()},
                {"boost_mode", "true"},
                {"boost_group_size", "5"},
                {"shortlink_type", "create"},
                {"shortlink_hosts", "acme.click"},
                {"shortlink_desktop", "https://acme.example/spring"},
            });
        if (pair.service.inserted != kRows)
            bench::Die(fmt::format("import stored {} messages, expected {}", pair.service.inserted,
                                   kRows));

        auto part = imports::CreateCampaignPartition(pool, 1, 0);
        if (!part.ok()) bench::Die(part.error().text());
        // Every line starts with the campaign id.
        std::vector<std::string> batches;
        const std::string id = std::to_string(part->campaign_id);
        for (const std::string& b : lines) {
            std::string batch;
            batch.reserve(b.size() + (b.size() / 100 + 1) * id.size());
            bench::ForEachLine(b, [&](std::string_view line) { batch.append(id).append(line); });
            batches.push_back(std::move(batch));
        }
        const int64_t stagingId = 900000000 + ::getpid() % 1000000 * 10 + turn;
        bench::Settle(pool);
        const auto dbStart = std::chrono::steady_clock::now();
        const imports::StagingTable& staging = imports::kCampaignStaging;
        if (auto err = staging.Create(pool, stagingId); !err.ok()) bench::Die(err.text());
        base::Logger log;
        const std::string copySql = staging.CopyStatement(stagingId);
        for (const auto& b : batches)
            if (auto err = imports::CopyToStaging(pool, copySql, b, log); !err.ok())
                bench::Die(err.text());
        auto moved = imports::TempCampaignMove(
            pool, stagingId, {.campaign_id = part->campaign_id, .boost = true}, log);
        staging.Drop(pool, stagingId);
        pair.pgSeconds = Seconds(dbStart);
        if (!moved.ok() || *moved != kRows) bench::Die("move failed");
        pair.pgAdded = *moved;
        pairs.push_back(std::move(pair));
    }
    bench::Report("campaign", kRows, pairs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::g_name = "campaign_bench";
    return bench::Main([&] { return Run(argc, argv); });
}

// Campaign import of 1,000,000 recipients through POST /campaign/import (in-process server and
// import workers) with a realistic template, until the import record reads status 2, against
// PostgreSQL doing the database work alone: COPY of the same number of finished message rows
// into an unlogged staging table in batches of 100000, then the same numbered insert into the
// message partition. Prints both times and their ratio. Needs IMPORTER_BENCH_PG: the connection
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
#include "db/pg.h"
#include "imports/campaign.h"
#include "imports/campaign_builder.h"
#include "imports/campaign_complete.h"
#include "queue/queue.h"
#include "service/config.h"
#include "service/database.h"
#include "support/service_process.h"

namespace {

constexpr int kRows = 1000000;
constexpr const char* kTemplate =
    "{{greeting}} [first_name]! {Spring|Summer} sale: {20%|30%} off everything at Acme "
    "until Sunday. Code {A6}. Reply STOP to opt out";

const char* const kNames[] = {"Ann", "Bob", "Carl", "Dana", "Eve", "Frank", "Gina", "Hal"};
const char* const kAreas[] = {"201", "212", "305", "415", "512", "617", "702", "917"};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Number(base::Rng& rng) {
    return fmt::format("1{}{:07d}", kAreas[rng.Below(8)], rng.Below(10000000));
}

int64_t Status(db::Pool& pool, int64_t id) {
    auto r =
        pool.QueryRow("select import_status from import_service where import_id = $1", {db::P(id)});
    return r.ok() ? r->Int(0, 0) : -1;
}

}  // namespace

int main() {
    const char* conninfo = std::getenv("IMPORTER_BENCH_PG");
    if (conninfo == nullptr || *conninfo == '\0') {
        std::fprintf(stderr, "IMPORTER_BENCH_PG is not set\n");
        return 2;
    }
    testsupport::TempDir dir;
    service::Config cfg = service::DefaultConfig();
    cfg.IMPORT_ERRORS_DIR = dir.path();
    cfg.IMPORT_UPLOAD_DIR = dir.path();
    cfg.IMPORT_PARALLEL_WORKERS = 2;
    service::SetConfig(cfg);
    service::InstallDB(std::make_unique<service::PG>(conninfo, "bench"));
    db::Pool& pool = (*service::GetDB())->pool();

    // Input: numbers and first names as CSV.
    base::Rng rng(20240601);
    std::string csv;
    csv.reserve(static_cast<size_t>(kRows) * 20);
    for (int i = 0; i < kRows; ++i) {
        csv += Number(rng);
        csv += ',';
        csv += kNames[rng.Below(8)];
        csv += '\n';
    }

    // 1. The service.
    static queue::SQueue q;
    static text::Thesaurus thesaurus;
    static text::ThesaurusCache cache;
    static service::http::Server server;
    service::http::Configure(server, 4);
    imports::RegisterCampaignImportRoutes(server, q, thesaurus, cache);
    queue::StartImportWorkers(q, 1);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread([] { server.listen_after_bind(); }).detach();

    httplib::Params form{
        {"source_type", "source-text"},
        {"text", csv},
        {"delimiter", ","},
        {"mapping", R"({"phone_number": 0, "first_name": 1})"},
        {"user_id", "1"},
        {"country_id", "1"},
        {"campaign_name", "campaign bench"},
        {"connection_id", "7"},
        {"msg_templates", nlohmann::json{{"id", 1}, {"text", kTemplate}, {"enabled", true}}.dump()},
    };
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(600, 0);
    cli.set_write_timeout(600, 0);
    const auto serviceStart = std::chrono::steady_clock::now();
    auto res = cli.Post("/campaign/import", form);
    if (!res || res->status != 200) {
        std::fprintf(stderr, "import request failed: %s\n", res ? res->body.c_str() : "no answer");
        return 1;
    }
    const int64_t importId = nlohmann::json::parse(res->body)["import_id"].get<int64_t>();
    int64_t status = 0;
    while ((status = Status(pool, importId)) < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double serviceSeconds = Seconds(serviceStart);
    if (status != 2) {
        std::fprintf(stderr, "import %lld ended with status %lld\n",
                     static_cast<long long>(importId), static_cast<long long>(status));
        return 1;
    }

    // 2. PostgreSQL alone: the finished rows copied and moved with the same insert.
    auto part = imports::CreateCampaignPartition(pool, 1, 0);
    if (!part.ok()) {
        std::fprintf(stderr, "%s\n", part.error().text().c_str());
        return 1;
    }
    const int64_t stagingId = 900000000 + importId;
    std::vector<std::string> batches;
    {
        base::Rng r2(7);
        std::string batch;
        for (int i = 1; i <= kRows; ++i) {
            const char* name = kNames[r2.Below(8)];
            const std::string number = Number(r2);
            batch += fmt::format(
                "{}\t\\N\t{}\tHi {}! Spring sale: 20% off everything at Acme until Sunday. Code "
                "X7Q2PA. Reply STOP to opt out\tgsm7\t1\t{{\"first_name\": \"{}\", "
                "\"phone_number\": \"{}\"}}\t\\N\t1\t\\N\t{}\t1\n",
                part->campaignId, number, name, name, number, i);
            if (i % static_cast<int>(imports::kBatchRows) == 0) {
                batches.push_back(std::move(batch));
                batch.clear();
            }
        }
        if (!batch.empty()) batches.push_back(std::move(batch));
    }
    const auto dbStart = std::chrono::steady_clock::now();
    if (auto err = imports::CreateTempCampaign(pool, stagingId)) {
        std::fprintf(stderr, "%s\n", err.text().c_str());
        return 1;
    }
    base::Logger log;
    for (const auto& b : batches) {
        if (auto err = imports::TempCampaignCopy(pool, stagingId, b, log)) {
            std::fprintf(stderr, "%s\n", err.text().c_str());
            return 1;
        }
    }
    auto moved = imports::TempCampaignMove(pool, stagingId, {.campaignId = part->campaignId}, log);
    imports::DropTempCampaign(pool, stagingId);
    const double dbSeconds = Seconds(dbStart);
    if (!moved.ok() || *moved != kRows) {
        std::fprintf(stderr, "move failed\n");
        return 1;
    }

    std::printf("campaign import of %d recipients: service %.2f s (%.0f rows/s)\n", kRows,
                serviceSeconds, kRows / serviceSeconds);
    std::printf("PostgreSQL alone (COPY + move): %.2f s (%.0f rows/s)\n", dbSeconds,
                kRows / dbSeconds);
    std::printf("ratio service / PostgreSQL: %.2f\n", serviceSeconds / dbSeconds);
    std::fflush(stdout);
    std::_Exit(0);  // the import workers run for ever
}

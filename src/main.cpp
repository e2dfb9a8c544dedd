// The import service. It takes no arguments: settings come from tessal-service.yaml (searched
// in /etc/quarn/, the working directory, then ../..) and database sections from ds.yaml.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/routes.h"
#include "api/server.h"
#include "api/settings.h"
#include "api/upload_routes.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/rng.h"
#include "ops/ops.h"
#include "phone/npanxx.h"
#include "queue/queue.h"
#include "service/config.h"
#include "service/database.h"
#include "service/import_record.h"
#include "service/job_queue.h"
#include "shortlink/holders.h"
#include "text/thesaurus.h"
#include "uploads/uploads.h"

namespace {

[[noreturn]] void FatalConfig(const std::string& err) {
    std::fprintf(stderr, "Fatal error config fileId: %s \n", err.c_str());
    std::fflush(stderr);
    std::exit(1);
}

[[noreturn]] void Fail(const std::string& msg) {
    base::Log().Error(msg);
    std::exit(1);
}

}  // namespace

int main() {
    // SIGTERM and SIGINT are taken by one thread of their own (StopServerOnSignal).
    ops::BlockStopSignals();
    // Initialisation: settings, then logging.
    auto cfg = service::LoadConfig({"/etc/quarn/", ".", "../.."});
    if (!cfg.ok()) FatalConfig(cfg.error().text());
    service::SetConfig(*cfg);
    const auto& c = service::Cfg();
    if (auto ds = service::getDsConfig(); !ds.ok()) FatalConfig(ds.error().text());
    if (c.LOG_FORMAT == "json") base::SetLogFormat(base::LogFormat::kJson);
    phone::SetNpaNxxLataDict(phone::LoadNpaNxxLataFile(c.NPANXX_LATA_CSV));

    // 1. Processors.
    // The process's CPU affinity is bounded to MAX_CPU processors (all threads start later).
    int cpus = ops::LimitCpus(c.MAX_CPU);
    base::Log().Debug(fmt::format("Max CPUs: {}", cpus));
    // Threads of later imports reuse the heap arenas of earlier ones (see base/heap.h).
    base::LimitHeapArenas(cpus);

    // Uploads and error files live in folders of their own.
    for (const auto& dir : {c.IMPORT_UPLOAD_DIR, c.IMPORT_ERRORS_DIR}) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
    }

    // What the routes and the server take from the settings, read here once.
    const api::Settings settings = api::SettingsOf(c);

    // 3. HTTP engine. Serving threads mostly wait (on slow or idle clients, on a cancel that
    // waits for row workers), so their number is a setting of its own, well above MAX_CPU.
    api::http::ServiceServer server(settings.connections);
    api::http::Configure(server, settings.server);

    // 4. Import queue.
    static queue::Queue importQueue;

    // 5. PostgreSQL.
    auto pg = service::GetDB();
    if (!pg.ok()) Fail(pg.error().text());
    if (*pg == nullptr) Fail("Unable to connect DB");
    db::Pool& pool = (*pg)->pool();

    // 6. Country and region name sets for the upload endpoint's column guess.
    auto uploadSets = std::make_shared<const api::UploadSets>(api::LoadUploadSets(pool));

    // 7. Event database handle.
    if (auto ch = service::GetClickhouse(); !ch.ok()) Fail(ch.error().text());

    // 2, 9. The reply endpoint's holder maps and their expiry task.
    static shortlink::ShortLinkHolders shortlinkHolders(pool);
    shortlink::StartAuditShortlinkMaps(shortlinkHolders);

    // 8. The reply endpoint's generator, seeded with 0 at every start.
    static base::Rng replyGenerator(0);
    static std::mutex replyGeneratorMutex;

    // 10. Thesaurus store and use cache, refreshed every 5 seconds for the life of the process.
    static text::Thesaurus thesaurus;
    static text::ThesaurusCache thesaurusCache;
    std::jthread([&pool](const std::stop_token& st) {
        text::thesaurusUpdate(pool, thesaurus, thesaurusCache, st);
    }).detach();

    // 11. Start-up sweep of unfinished imports; a failure does not stop start-up. It runs again
    // every IMPORT_SWEEP_INTERVAL seconds, so that an import whose instance died is closed
    // without waiting for a restart.
    // With the database queue, the sweep starts an import cut by a crash again while its
    // source can still be read (an upload's file is still there).
    static service::SweepOptions::Queue sweepQueue;
    const service::SweepOptions::Queue* shared = nullptr;
    if (c.IMPORT_QUEUE == "database") {
        if (auto err = service::EnsureQueueTable(pool); !err.ok())
            Fail(fmt::format("Cannot create the import queue table: {}", err.text()));
        importQueue.UseDatabase(pool, settings.status_retry);
        sweepQueue.retries = c.IMPORT_RETRIES;
        sweepQueue.readable = [dir = c.IMPORT_UPLOAD_DIR](const std::string& job) {
            return uploads::QueuedSourceReadable(dir, job);
        };
        shared = &sweepQueue;
    }
    if (auto err = service::SetErrorNotCompleted(pool, shared); !err.ok())
        base::Log().Error(err.text());
    service::StartSweep(pool, std::chrono::seconds(c.IMPORT_SWEEP_INTERVAL), shared);

    // 12. Routes.
    api::RegisterRoutes(server, {.queue = importQueue,
                                 .pool = pool,
                                 .thesaurus = thesaurus,
                                 .thesaurus_cache = thesaurusCache,
                                 .upload_sets = uploadSets,
                                 .reply_generator = replyGenerator,
                                 .reply_generator_mutex = replyGeneratorMutex,
                                 .shortlink_holders = shortlinkHolders,
                                 .settings = settings});

    // Uploads that no import used are removed after IMPORT_UPLOAD_MAX_AGE.
    uploads::StartSweep(settings.upload_dir, settings.upload_max_age);

    // 13. Import workers.
    queue::StartImportWorkers(importQueue, c.IMPORT_JOBS, pool.conninfo());

    // 14-15. Listen on every IPv4 address and serve.
    auto port = api::http::ParseInt(c.HTTP_PORT);
    if (!port.ok() || *port <= 0 || *port > 65535)
        Fail(fmt::format("listen tcp: address {}: invalid port", c.HTTP_PORT));
    if (!server.bind_to_port("0.0.0.0", static_cast<int>(*port)))
        Fail(fmt::format("listen tcp 0.0.0.0:{}: bind: address already in use", c.HTTP_PORT));
    base::Log().Info(fmt::format("Listening on 0.0.0.0:{}", c.HTTP_PORT));
    ops::StopServerOnSignal([&server] { return server.is_running(); },
                            [&server] { server.stop(); });
    if (!server.listen_after_bind())
        Fail(fmt::format("serve 0.0.0.0:{}: accept failed", c.HTTP_PORT));

    // Stopped by a signal: the listener is closed and the requests in flight have finished.
    ops::FinishImports(importQueue, pool, std::chrono::seconds(std::max(0, c.SHUTDOWN_GRACE)),
                       settings.status_retry);
    std::fflush(stdout);
    // Background tasks run for the life of the process: leave without running destructors
    // under them.
    std::_Exit(0);
}

#include "api/progress_routes.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "imports/error_writer.h"
#include "metrics/hooks.h"

namespace api {
namespace {

// The most of an error file read to count its errors by reason.
constexpr size_t kMaxErrorFileScan = size_t{64} << 20;
constexpr auto kEventEvery = std::chrono::seconds(1);

// Event streams open right now (process-wide, like the server they belong to).
std::atomic<int> openStreams{0};

std::string_view StatusText(int status) {
    switch (status) {
        case service::kStatusWaiting:
            return "queued";
        case service::kStatusRunning:
            return "running";
        case service::kStatusDone:
            return "done";
        case service::kStatusFailed:
            return "failed";
        case service::kStatusCancelled:
            return "cancelled";
        default:
            return "unknown";
    }
}

// A status outside the named ones counts as unfinished, so an event stream on such a record keeps
// going.
bool IsFinal(int status) {
    return status == service::kStatusDone || status == service::kStatusFailed ||
           status == service::kStatusCancelled;
}

// A negative figure stands for an unknown one and is shown as null; 0 stays 0.
http::Json OrNull(int64_t v) { return v < 0 ? http::Json(nullptr) : http::Json(v); }

http::Json ReasonsJson(const std::vector<progress::ReasonCount>& reasons) {
    http::Json out = http::Json::array();
    for (const auto& r : reasons) out.push_back({{"text", r.text}, {"count", r.count}});
    return out;
}

http::Json ProgressJson(const progress::Snapshot& s) {
    http::Json fraction = nullptr;
    // 50 of 200 bytes gives 0.25, and 210 of 200 is capped at 1.0. An unknown or zero total leaves
    // the fraction null, which also avoids a division by zero.
    if (s.bytes_total > 0 && s.bytes_read >= 0)
        fraction =
            std::min(1.0, static_cast<double>(s.bytes_read) / static_cast<double>(s.bytes_total));
    return {
        {"phase", std::string(progress::PhaseName(s.phase))},
        {"source", s.source},
        {"seconds", s.seconds},
        {"rows_read", s.rows_read},
        {"rows_rejected", s.rows_rejected},
        {"bytes_read", OrNull(s.bytes_read)},
        {"bytes_total", OrNull(s.bytes_total)},
        {"fraction", fraction},
        {"rows_per_second", s.rows_per_second},
        {"eta_seconds", s.eta_seconds ? http::Json(*s.eta_seconds) : http::Json(nullptr)},
        {"rate_history", s.rate_history},
    };
}

// The errors by reason of a finished import that this instance no longer tracks, from its
// error file when this instance has it.
http::Json ReasonsFromFile(const std::string& errorsDir, int64_t id) {
    progress::Reasons reasons;
    bool truncated = false;
    if (!progress::ReasonsFromErrorFile(imports::ErrorFilePath(errorsDir, id), kMaxErrorFileScan,
                                        reasons, truncated))
        return nullptr;
    return ReasonsJson(reasons.Sorted());
}

// The whole answer for one id: 404 without a record, 500 when the database fails.
http::Answer ImportAnswer(db::Pool& pool, const std::string& errorsDir, int64_t id, bool& final) {
    auto row = service::ReadImport(pool, id);
    if (!row.ok()) return {500, {{"error", row.error().text()}}};
    if (!*row) return {404, {{"error", "not found"}}};
    const auto tracked = progress::Process().Find(id);
    final = IsFinal((*row)->status);
    http::Json reasons = nullptr;
    // The file is scanned only for a finished import that is not tracked. A tracked one brings its
    // own reasons, and an unfinished one would cost a scan on every event of its stream.
    if (!tracked && final) reasons = ReasonsFromFile(errorsDir, id);
    return {200, ImportJson(**row, tracked, reasons)};
}

// Parses an optional integer query parameter; false after answering 400.
bool IntParam(const http::Request& req, http::Response& res, const char* key,
              std::optional<int64_t>& out, int64_t lo, int64_t hi) {
    if (!req.has_param(key)) return true;
    auto v = http::ParseInt(req.get_param_value(key));
    if (!v.ok()) {
        http::ReplyError(res, 400, v.error().text());
        return false;
    }
    // Both ends are allowed: with 0 to 4, status=4 passes and status=5 answers "status must be 0
    // to 4".
    if (*v < lo || *v > hi) {
        http::ReplyError(res, 400, fmt::format("{} must be {} to {}", key, lo, hi));
        return false;
    }
    out = *v;
    return true;
}

// One open event stream for as long as it lives.
class StreamSlot {
public:
    // Does not raise the count itself: the caller has already added one, and the destructor takes
    // that one back.
    explicit StreamSlot(std::atomic<int>& open) : open_(open) {}
    ~StreamSlot() { open_.fetch_sub(1); }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    std::atomic<int>& open_;
};

// A blank line ends an event. dump() without an indent puts the JSON on one line, as line breaks
// inside texts are escaped, so a single data line holds it.
std::string Event(std::string_view name, const http::Json& data) {
    return fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
}

}  // namespace

// A running record gives instance "this" when tracked here and "other" when not; a finished one
// that is not tracked gives null. `reasons` is used only when `tracked` is empty.
http::Json ImportJson(const service::ImportRow& row,
                      const std::optional<progress::Snapshot>& tracked, const http::Json& reasons) {
    const bool final = IsFinal(row.status);
    // Unfinished and not tracked here: another instance runs it. Finished and not tracked:
    // which instance ran it is not known any more.
    http::Json instance = tracked ? http::Json("this")
                          : final ? http::Json(nullptr)
                                  : http::Json("other");
    // The record's final status wins over a job that is still tidying up after writing it.
    const bool running = tracked && !final && tracked->phase != progress::Phase::kEnded;
    const auto& c = row.counts;
    return {
        {"import_id", row.import_id},
        {"type", row.type},
        {"kind", std::string(metrics::KindName(row.type))},
        {"user_id", row.user_id},
        {"status", row.status},
        {"status_text", std::string(StatusText(row.status))},
        {"error", row.error ? http::Json(*row.error) : http::Json(nullptr)},
        {"skip", row.skip},
        {"created", row.created},
        {"counts",
         {{"total", c.total},
          {"skipped", c.skipped},
          {"inserted", c.inserted},
          {"errors", c.errors},
          {"duplicated", c.duplicated},
          {"total_segments", c.total_segments},
          {"approximate_cost", c.approximate_cost}}},
        {"instance", instance},
        {"progress", running ? ProgressJson(*tracked) : http::Json(nullptr)},
        {"errors_by_reason", tracked ? ReasonsJson(tracked->reasons) : reasons},
    };
}

void RegisterProgressRoutes(http::Server& server, db::Pool& pool, int maxStreams,
                            const std::string& errorsDir) {
    http::Get(server, "/import/:id",
              [&pool, errorsDir](const http::Request& req, http::Response& res) {
                  auto id = http::ParseInt(http::PathParam(req, 0));
                  if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
                  bool final = false;
                  http::Answer a = ImportAnswer(pool, errorsDir, *id, final);
                  http::Reply(res, a.status, a.body);
              });

    http::Get(server, "/imports", [&pool](const http::Request& req, http::Response& res) {
        service::ImportFilter f;
        std::optional<int64_t> status, type, limit;
        if (!IntParam(req, res, "status", status, 0, 4) ||
            !IntParam(req, res, "type", type, 0, 4) ||
            !IntParam(req, res, "user_id", f.user_id, INT64_MIN, INT64_MAX) ||
            !IntParam(req, res, "before_id", f.before_id, INT64_MIN, INT64_MAX) ||
            !IntParam(req, res, "limit", limit, 1, service::kMaxImportPage))
            return;
        if (status) f.status = static_cast<int>(*status);
        if (type) f.type = static_cast<int>(*type);
        f.limit = limit ? static_cast<int>(*limit) : 50;
        const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "all";
        if (scope == "instance")
            f.ids = progress::Process().Ids();
        else if (scope != "all")
            return http::ReplyError(res, 400, "scope must be all or instance");
        auto rows = service::ListImports(pool, f);
        if (!rows.ok()) return http::ReplyError(res, 500, rows.error().text());
        http::Json list = http::Json::array();
        for (const auto& row : *rows)
            list.push_back(ImportJson(row, progress::Process().Find(row.import_id), nullptr));
        http::Json next = nullptr;
        if (static_cast<int>(rows->size()) == f.limit && !rows->empty())
            next = rows->back().import_id;
        http::Reply(res, 200, {{"imports", list}, {"next_before_id", next}});
    });

    http::Get(
        server, "/import/:id/events",
        [&pool, &server, maxStreams, errorsDir](const http::Request& req, http::Response& res) {
            auto id = http::ParseInt(http::PathParam(req, 0));
            if (!id.ok()) return http::ReplyError(res, 400, id.error().text());
            bool final = false;
            http::Answer first = ImportAnswer(pool, errorsDir, *id, final);
            if (first.status != 200) return http::Reply(res, first.status, first.body);
            if (openStreams.fetch_add(1) >= maxStreams) {
                openStreams.fetch_sub(1);
                return http::ReplyError(res, 503, kErrTooManyStreams);
            }
            auto slot = std::make_shared<StreamSlot>(openStreams);
            res.set_header("Cache-Control", "no-cache");
            res.set_header("X-Accel-Buffering", "no");
            struct State {
                http::Json pending;
                bool pending_final = false;
            };
            auto state = std::make_shared<State>(State{first.body, final});
            const int64_t importId = *id;
            res.set_chunked_content_provider(
                "text/event-stream", [&pool, &server, slot, state, importId, errorsDir](
                                         size_t, httplib::DataSink& sink) {
                    if (state->pending.is_null()) {
                        // The next figure a second later; a closed client or a stopping
                        // server ends the wait early.
                        const auto until = std::chrono::steady_clock::now() + kEventEvery;
                        while (std::chrono::steady_clock::now() < until) {
                            if (!server.is_running() || !sink.is_writable()) return false;
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        }
                        bool final = false;
                        http::Answer a = ImportAnswer(pool, errorsDir, importId, final);
                        if (a.status != 200) return false;
                        state->pending = std::move(a.body);
                        state->pending_final = final;
                    }
                    const std::string text =
                        Event(state->pending_final ? "end" : "progress", state->pending);
                    state->pending = nullptr;
                    if (!sink.write(text.data(), text.size())) return false;
                    if (state->pending_final) sink.done();
                    return true;
                });
        });

    http::Get(server, "/console", [](const http::Request&, http::Response& res) {
        res.status = 200;
        res.set_header("Cache-Control", "no-cache");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                       "'unsafe-inline'; img-src 'self' data:");
        res.set_content(std::string(ConsoleHtml()), "text/html; charset=utf-8");
    });

    auto& reg = metrics::Process();
    auto& phases =
        reg.Gauge("importer_imports_tracked",
                  "Imports this instance tracks for the status routes, by phase.", {"phase"});
    auto& streams =
        reg.Gauge("importer_event_streams_open", "Open GET /import/:id/events streams.");
    reg.AddCollector([&phases, &streams] {
        for (const auto& [phase, n] : progress::Process().CountByPhase())
            phases.With({progress::PhaseName(phase)}).Set(static_cast<double>(n));
        streams.Only().Set(openStreams.load());
    });
}

}  // namespace api

/*
 * Turns a request's method and path into a status and a JSON body. Open has to succeed first: it
 * installs the settings, takes the database pool and builds the detector that later Answer calls
 * share. A caller holding a raw path runs DecodePath on it before Answer, which matches plain
 * text.
 */
#include "bench/servers/detect_answer.h"

#include <algorithm>
#include <chrono>

#include "api/status.h"
#include "base/log.h"
#include "metrics/hooks.h"
#include "service/config.h"
#include "service/database.h"

namespace bench {
namespace {

constexpr std::string_view kRoutePrefix = "/detect_country/";
constexpr std::string_view kRoute = "/detect_country/:number";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that are not valid UTF-8 come out as replacement characters; the default handler would
// throw from dump instead.
std::string Dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// One pass, so a decoded '%' is not read again: "%2541" gives "%41". A broken or cut-off escape
// such as "%zz" or "%4" stays as it is.
std::string DecodePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            int hi = HexValue(raw[i + 1]);
            int lo = HexValue(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += raw[i];
    }
    return out;
}

base::Result<std::unique_ptr<DetectService>> DetectService::Open() {
    auto cfg = service::LoadConfig({"."});
    if (!cfg.ok()) return cfg.error();
    service::SetConfig(*cfg);
    auto pg = service::GetDB();
    if (!pg.ok()) return pg.error();
    // A success can still carry a null pointer, and the pool is taken through it below.
    if (*pg == nullptr) return base::Error("Unable to connect DB");
    const auto max_age = std::chrono::seconds(std::max(0, service::Cfg().DETECT_COUNTRY_MAX_AGE));
    return std::unique_ptr<DetectService>(new DetectService((*pg)->pool(), max_age));
}

DetectAnswer DetectService::Answer(std::string_view method, std::string_view path,
                                   std::string_view remote_addr) {
    metrics::HttpBegin();
    DetectAnswer a;
    // The segment must be non-empty with no further slash: "/detect_country/" and
    // "/detect_country/1/2" both give 404.
    const bool routed = method == "POST" && path.size() > kRoutePrefix.size() &&
                        path.substr(0, kRoutePrefix.size()) == kRoutePrefix &&
                        path.find('/', kRoutePrefix.size()) == std::string_view::npos;
    if (!routed) {
        a.status = 404;
    } else {
        // Reports the pattern, not the path, so numbers don't become separate route names.
        metrics::HttpRoute(kRoute);
        auto answer = phone::DetectCountry(detector_, path.substr(kRoutePrefix.size()));
        if (answer.ok()) {
            a.body = Dump(*answer);
        } else {
            a.status = api::http::HttpStatus(answer.error());
            a.body = Dump(nlohmann::json{{"error", answer.error().text()}});
        }
    }
    metrics::HttpEnd(method, a.status);
    base::Log()
        .With("status", a.status)
        .With("method", method)
        .With("path", path)
        .With("ip", remote_addr)
        .Info("Request");
    return a;
}

}  // namespace bench

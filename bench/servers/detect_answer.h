#pragma once
// What the service's POST /detect_country/:number answers, for servers built on other HTTP
// libraries (bench/http_servers compares them with the service's own server). Settings and the
// database come from the working directory's tessal-service.yaml and ds.yaml, as the service
// reads them, and the answer from the service's own shared detector, so only the serving part
// differs. Each request also does the service's per-request bookkeeping (request metrics and the
// "Request" log line), so that every server pays the same for it.
//
//   auto service = bench::DetectService::Open();     // once, before serving
//   bench::DetectAnswer a = (*service)->Answer("POST", "/detect_country/12015550123", ip);
//   // a.status, a.body, bench::kJsonContentType

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/pg.h"
#include "phone/country.h"

namespace bench {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";
// Longest request body these servers read (the route's answer does not depend on it).
inline constexpr size_t kMaxBodyBytes = 64 * 1024;

struct DetectAnswer {
    int status = 200;
    std::string body;  // empty for 404 (no route), as cpp-httplib answers it
};

class DetectService {
public:
    // Loads the settings, connects to the database and makes the shared detector; an error names
    // what could not be read.
    static base::Result<std::unique_ptr<DetectService>> Open();

    // The answer to `method` on `path` (already percent-decoded, without the query string):
    // the route's answer for POST /detect_country/<segment>, 404 with no body otherwise.
    DetectAnswer Answer(std::string_view method, std::string_view path,
                        std::string_view remote_addr);

private:
    explicit DetectService(db::Pool& pool, std::chrono::seconds max_age)
        : detector_(pool, max_age) {}

    phone::SharedCountryDetector detector_;
};

// %xx decoded, '+' kept as it is (what the service's router matches).
std::string DecodePath(std::string_view raw);

}  // namespace bench

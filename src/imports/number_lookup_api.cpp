/*
 * Sends one blocking HTTP request per call and keeps nothing between calls. The URL is split into
 * an origin, which builds a client used for this request alone, and a target, which becomes the
 * request path; each step that fails logs and returns early.
 */
#include "imports/number_lookup_api.h"

#include <fmt/format.h>
#include <httplib.h>

#include <exception>
#include <memory>

#include "service/config.h"

namespace imports {
namespace {

// Splits "http://host:port/path?query" into "http://host:port" and "/path?query".
bool SplitUrl(const std::string& url, std::string& origin, std::string& target) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return false;
    // The search starts past "://", so the scheme's own slashes are not taken for the path.
    const size_t path = url.find_first_of("/?#", scheme + 3);
    origin = url.substr(0, path);
    target = path == std::string::npos ? "/" : url.substr(path);
    if (!target.empty() && target[0] != '/') target.insert(0, "/");
    return origin.size() > scheme + 3;
}

}  // namespace

void NumberLookupApi(const std::string& method, const std::optional<std::string>& body,
                     const std::string& url, const base::Logger& log) {
    std::string origin, target;
    if (!SplitUrl(url, origin, target)) {
        log.Error(fmt::format("parse \"{}\": invalid URL", url));
        return;
    }
    // The client refuses schemes it cannot speak by throwing; nothing may escape to the job.
    std::unique_ptr<httplib::Client> made;
    try {
        made = std::make_unique<httplib::Client>(origin);
    } catch (const std::exception& e) {
        log.Error(e.what());
        return;
    }
    httplib::Client& client = *made;
    if (!client.is_valid()) {
        log.Error(fmt::format("unsupported protocol scheme in \"{}\"", url));
        return;
    }
    // The limits run separately, so one call can block its caller for longer than 30 seconds.
    client.set_connection_timeout(kNumberLookupTimeoutSeconds, 0);
    client.set_read_timeout(kNumberLookupTimeoutSeconds, 0);
    client.set_write_timeout(kNumberLookupTimeoutSeconds, 0);

    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers.emplace("Authorization", fmt::format("Bearer {}", service::Cfg().NL_TOKEN));
    req.headers.emplace("Content-Type", "application/json");
    if (body) req.body = *body;

    auto res = client.send(req);
    // The result is empty only when no answer arrived; an answer with status 500 goes on to the
    // debug line.
    if (!res) {
        log.Error(fmt::format("{} {}: {}", method, url, httplib::to_string(res.error())));
        return;
    }
    log.Debug(fmt::format("NL scrubbing response: {}", res->body));
}

}  // namespace imports

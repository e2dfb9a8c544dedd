#include "api/server.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "metrics/hooks.h"

namespace api::http {
namespace {

// The process's route table (RegisteredRoutes); never destroyed.
std::mutex& RoutesMutex() {
    // Initialised once even when threads race for the first call. Because it is never destroyed,
    // code that runs during static destruction can still lock it.
    static auto* m = new std::mutex();
    return *m;
}
// The reference carries no lock: hold RoutesMutex for as long as it is used.
std::vector<RouteInfo>& Routes() {
    static auto* r = new std::vector<RouteInfo>();
    return *r;
}
void RememberRoute(std::string method, std::string_view route) {
    std::lock_guard lk(RoutesMutex());
    Routes().push_back({std::move(method), std::string(route)});
}

// The limits Configure gave a ServiceServer; a plain server reads bodies without limits and
// streams file parts to the system's temporary folder.
BodyLimits BodyLimitsOf(const Server& server) {
    if (const auto* own = dynamic_cast<const ServiceServer*>(&server)) return own->body_limits();
    std::error_code ec;
    return BodyLimits{.file_dir = std::filesystem::temp_directory_path(ec).string()};
}

}  // namespace

std::vector<RouteInfo> RegisteredRoutes() {
    std::lock_guard lk(RoutesMutex());
    return Routes();
}

bool IsPlainFileName(std::string_view id) {
    if (id.empty()) return true;
    if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos)
        return false;
    // A NUL would end the name early in a system call, so the file opened would not be the name
    // checked here.
    if (id.find('\0') != std::string_view::npos) return false;
    // Refuses names made only of dots, such as "." and ".."; ".a" and "a.." pass.
    return id.find_first_not_of('.') != std::string_view::npos;
}

void Reply(Response& res, int status, const Json& body) {
    res.status = status;
    // Compact output with UTF-8 left unescaped. Invalid UTF-8 is replaced; the default handler
    // would throw on it.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void ReplyError(Response& res, int status, std::string_view text) {
    Reply(res, status, Json{{"error", std::string(text)}});
}

void ReplyError(Response& res, const base::Error& err) {
    ReplyError(res, HttpStatus(err), err.text());
}

std::string PathPattern(std::string_view route) {
    std::string out;
    size_t i = 0;
    while (i < route.size()) {
        // "/import/:id/cancel" becomes "/import/([^/]+)/cancel": the name is dropped and only its
        // position counts. The '/' at j is left for the next turn to copy.
        if (route[i] == ':') {
            size_t j = route.find('/', i);
            if (j == std::string_view::npos) j = route.size();
            out += "([^/]+)";
            i = j;
        } else {
            char c = route[i++];
            if (std::string_view(".+*?()[]{}|^$\\").find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
    }
    return out;
}

// The router matches the path the HTTP library already decoded (%xx, and '+' kept as it is), so
// the segment is used as matched: decoding it again would turn "%252B" into "+" and "+" into " ".
std::string PathParam(const Request& req, size_t i) {
    // matches[0] is the whole path, so parameter 0 is matches[1]. With one group the size is 2,
    // and asking for i = 1 gives "".
    if (i + 1 >= req.matches.size()) return "";
    return req.matches[i + 1].str();
}

void Post(Server& server, std::string_view route, BodyHandler handler) {
    RememberRoute("POST", route);
    // The wrapper owns its copy of the route, since the view may not outlive registration.
    server.Post(
        PathPattern(route),
        [handler = std::move(handler), route = std::string(route), limits = BodyLimitsOf(server)](
            const Request& req, Response& res, const httplib::ContentReader& reader) {
            metrics::HttpRoute(route);
            Body body;
            // The body lives only until the wrapper returns, so a handler must not keep pointers
            // into it.
            if (auto err = Body::Read(req, reader, limits, body); !err.ok())
                return ReplyError(res, err);
            handler(req, res, body);
        });
}

void Get(Server& server, std::string_view route, Server::Handler handler) {
    RememberRoute("GET", route);
    server.Get(PathPattern(route), [handler = std::move(handler), route = std::string(route)](
                                       const Request& req, Response& res) {
        metrics::HttpRoute(route);
        handler(req, res);
    });
}

void Configure(Server& server, const ServerSettings& settings) {
    const int threads = std::max(1, settings.threads);
    if (auto* own = dynamic_cast<ServiceServer*>(&server)) {
        own->SetMaxThreads(static_cast<size_t>(threads));
        own->SetBodyLimits(settings.body);
    } else {
        server.new_task_queue = [threads] { return new ServingPool(static_cast<size_t>(threads)); };
    }
    server.set_logger([](const Request& req, const Response& res) {
        metrics::HttpEnd(req.method, res.status);
        base::Log()
            .With("status", res.status)
            .With("method", req.method)
            .With("path", req.path)
            .With("ip", req.remote_addr)
            .Info("Request");
    });
    server.set_exception_handler([](const Request&, Response& res, const std::exception_ptr& ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        base::Log().Error("PANIC: " + what);
        ReplyError(res, 500, what);
    });
    server.set_read_timeout(std::max(1, settings.read_timeout));
    server.set_write_timeout(std::max(1, settings.write_timeout));
    server.set_keep_alive_timeout(std::max(1, settings.keep_alive_timeout));
    if (settings.body.max_body > 0)
        server.set_payload_max_length(static_cast<size_t>(settings.body.max_body));
}

}  // namespace api::http

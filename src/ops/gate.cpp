// The request gate (timing and the optional bearer token) and the processor limit.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sched.h>

#include <cctype>

#include "metrics/hooks.h"
#include "ops/ops.h"

namespace ops {
namespace http = service::http;
namespace {

std::array<unsigned char, 32> Digest(std::string_view s) {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

bool IsOpenPath(const std::string& path) { return path == "/health" || path == "/metrics"; }

}  // namespace

bool BearerMatches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view kScheme = "bearer ";
    if (token.empty() || authorization.size() < kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
    const auto given = Digest(authorization.substr(kScheme.size()));
    const auto wanted = Digest(token);
    return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

void InstallRequestGate(http::Server& server, std::string token) {
    server.set_pre_routing_handler(
        [token = std::move(token)](const http::Request& req, http::Response& res) {
            metrics::HttpBegin();
            if (token.empty() || IsOpenPath(req.path) ||
                BearerMatches(req.get_header_value("Authorization"), token))
                return http::Server::HandlerResponse::Unhandled;
            // The body of a refused request is never read: the connection cannot be reused.
            res.set_header("WWW-Authenticate", "Bearer");
            res.set_header("Connection", "close");
            http::ReplyError(res, 401, "unauthorized");
            return http::Server::HandlerResponse::Handled;
        });
}

int LimitCpus(int n) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return n;
    const int count = CPU_COUNT(&allowed);
    if (n < 1 || n >= count) return count;
    cpu_set_t limited;
    CPU_ZERO(&limited);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &limited);
        ++kept;
    }
    if (sched_setaffinity(0, sizeof(limited), &limited) != 0) return count;
    return kept;
}

}  // namespace ops

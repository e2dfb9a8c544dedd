#include "nlclient/number_lookup_api.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <exception>
#include <memory>

#include "base/error.h"

namespace nlclient {
namespace {

// Splits "http://host:port/path?query" into "http://host:port" and "/path?query".
bool SplitUrl(const std::string& url, std::string& origin, std::string& target) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return false;
    const size_t path = url.find_first_of("/?#", scheme + 3);
    origin = url.substr(0, path);
    // The target always starts with '/': "?q" becomes "/?q". Built in one piece (no insert at
    // the front of a copy of the same text).
    target.clear();
    if (path == std::string::npos || url[path] != '/') target.push_back('/');
    if (path != std::string::npos) target.append(url, path, std::string::npos);
    return origin.size() > scheme + 3;
}

// HTTPS: the server's certificate is verified against the system's CA store plus the file
// `extra` (NL_CA_FILE), when set. An unreadable CA file fails the request.
base::Error SetUpTls(httplib::Client& client, const std::string& extra) {
    client.enable_server_certificate_verification(true);
    if (extra.empty()) return {};
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return base::Error("cannot create a certificate store");
    ERR_clear_error();
    if (X509_STORE_set_default_paths(store) != 1 ||
        X509_STORE_load_file(store, extra.c_str()) != 1) {
        const unsigned long code = ERR_get_error();
        X509_STORE_free(store);
        char reason[256] = "no certificate found";
        if (code != 0) ERR_error_string_n(code, reason, sizeof(reason));
        return base::Error(fmt::format("cannot load NL_CA_FILE {}: {}", extra, reason));
    }
    client.set_ca_cert_store(store);  // the client owns it now
    return {};
}

}  // namespace

void NumberLookupApi(const NumberLookupApiOptions& nl, const std::string& method,
                     const std::optional<std::string>& body, const std::string& url,
                     const base::Logger& log) {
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
    if (origin.rfind("https://", 0) == 0) {
        if (auto err = SetUpTls(client, nl.ca_file); !err.ok()) {
            log.Error(fmt::format("{} {}: {}", method, url, err.text()));
            return;
        }
    }
    client.set_connection_timeout(kNumberLookupTimeoutSeconds, 0);
    client.set_read_timeout(kNumberLookupTimeoutSeconds, 0);
    client.set_write_timeout(kNumberLookupTimeoutSeconds, 0);

    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers.emplace("Authorization", fmt::format("Bearer {}", nl.token));
    req.headers.emplace("Content-Type", "application/json");
    if (body) req.body = *body;

    auto res = client.send(req);
    if (!res) {
        std::string why = httplib::to_string(res.error());
        if (res.error() == httplib::Error::SSLServerVerification)
            why += fmt::format(" ({})",
                               X509_verify_cert_error_string(client.get_openssl_verify_result()));
        log.Error(fmt::format("{} {}: {}", method, url, why));
        return;
    }
    log.Debug(fmt::format("NL scrubbing response: {}", res->body));
}

}  // namespace nlclient

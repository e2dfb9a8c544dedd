#pragma once
// Requests to the platform's number-lookup service: scrubbing after a contact import and the
// start of a number-lookup task. Every request carries the bearer token (NL_TOKEN) and
// Content-Type application/json. Failures are logged and never reported to the caller: the
// import that sends the request keeps its status whatever happens here.

#include <optional>
#include <string>

#include "base/log.h"

namespace nlclient {

// How the service is reached.
struct NumberLookupApiOptions {
    std::string url;      // NL_URL: the service's base URL, request paths are appended to it
    std::string token;    // NL_TOKEN: the bearer token of every request
    std::string ca_file;  // NL_CA_FILE: CA certificates trusted for HTTPS besides the system's
};

// Time limit of one request to the number-lookup service (connecting, sending and reading the
// answer each), in seconds.
inline constexpr int kNumberLookupTimeoutSeconds = 30;

// Sends `method` to `url` (scheme, host, optional port, path and query) with `body` (none:
// no body), with the token and CA file of `nl`, and logs the answer's body ("NL scrubbing
// response: %v"). Transport failures and unusable URLs are logged at error level.
void NumberLookupApi(const NumberLookupApiOptions& nl, const std::string& method,
                     const std::optional<std::string>& body, const std::string& url,
                     const base::Logger& log = base::Log());

}  // namespace nlclient

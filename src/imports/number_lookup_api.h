#pragma once
// Requests to the platform's number-lookup service: scrubbing after a contact import and the
// start of a number-lookup task. Every request carries the bearer token of the setting NL_TOKEN
// and Content-Type application/json. Failures are logged and never reported to the caller: the
// import that sends the request keeps its status whatever happens here.

#include <optional>
#include <string>

#include "base/log.h"

namespace imports {

// Time limit of one request to the number-lookup service (connecting, sending and reading the
// answer each), in seconds.
inline constexpr int kNumberLookupTimeoutSeconds = 30;

// Sends `method` to `url` (scheme, host, optional port, path and query) with `body` (none:
// no body) and logs the answer's body ("NL scrubbing response: %v"). Transport failures and
// unusable URLs are logged at error level.
void NumberLookupApi(const std::string& method, const std::optional<std::string>& body,
                     const std::string& url, const base::Logger& log = base::Log());

}  // namespace imports

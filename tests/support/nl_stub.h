#pragma once
// A local stand-in for the number-lookup service: answers every request with a fixed status
// and body and records what it received (method, path, query, headers, body).

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/local_server.h"

namespace testsupport {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string Header(const std::string& k) const;
    std::string Query(const std::string& k) const;
};

class NumberLookupStub {
public:
    explicit NumberLookupStub(int status = 200, std::string body = "{}");
    NumberLookupStub(const NumberLookupStub&) = delete;
    NumberLookupStub& operator=(const NumberLookupStub&) = delete;

    int port() const { return served_.port(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    std::vector<RecordedRequest> Requests() const;
    // Waits up to `seconds` until at least `n` requests arrived.
    bool WaitFor(size_t n, int seconds = 30) const;

private:
    mutable std::mutex mtx_;
    mutable std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;
    LocalServer<> served_;  // last: serves once the members above exist, stops before they go
};

}  // namespace testsupport

/*
 * Answers GET, POST and PUT requests on any path with one fixed status and JSON body, keeping a
 * copy of each request. Handlers append on server threads while tests read or wait, so mtx_ guards
 * the list and cv_ signals growth.
 */
#include "support/nl_stub.h"

#include <chrono>

namespace testsupport {

std::string RecordedRequest::Header(const std::string& k) const {
    auto it = headers.find(k);
    // An absent header and an empty one both give "".
    return it == headers.end() ? "" : it->second;
}

std::string RecordedRequest::Query(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? "" : it->second;
}

NumberLookupStub::NumberLookupStub(int status, std::string body)
    : served_([this, status, body = std::move(body)](httplib::Server& s) {
          // Runs on server threads, so the members it reaches through this must outlive serving.
          auto handler = [this, status, body](const httplib::Request& req, httplib::Response& res) {
              RecordedRequest r;
              r.method = req.method;
              r.path = req.path;
              for (const auto& [k, v] : req.params) r.query.emplace(k, v);
              for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
              r.body = req.body;
              {
                  std::lock_guard lk(mtx_);
                  // Stored before the response is filled in, so a client holding its answer
                  // already finds its request in Requests().
                  requests_.push_back(std::move(r));
              }
              cv_.notify_all();
              res.status = status;
              res.set_content(body, "application/json");
          };
          s.Get(".*", handler);
          s.Post(".*", handler);
          s.Put(".*", handler);
      }) {}

std::vector<RecordedRequest> NumberLookupStub::Requests() const {
    std::lock_guard lk(mtx_);
    return requests_;
}

bool NumberLookupStub::WaitFor(size_t n, int seconds) const {
    std::unique_lock lk(mtx_);
    // Counts requests since construction, not since this call; false means the timeout passed with
    // fewer than n.
    return cv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return requests_.size() >= n; });
}

}  // namespace testsupport

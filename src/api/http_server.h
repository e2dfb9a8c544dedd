#pragma once
// The HTTP server: cpp-httplib's request parsing, routing and answers, with the connection
// handling of this service around them.
//
// - The listening socket's backlog is a setting (cpp-httplib's built-in one is 5).
// - A connection serves requests until the client closes it, sends "Connection: close" or stays
//   silent for the keep-alive time; there is no count of requests per connection.
// - A request's line and headers must all arrive within the header deadline counted from their
//   first byte; a client that trickles them is cut when it passes, however often it sends.
// - Serving threads are started as connections need them, up to a maximum, and end after a
//   minute without work.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace api::http {

// Connection limits of one server (Configure fills them from the settings).
struct ConnectionLimits {
    int backlog = 4096;                                // listen queue length
    std::chrono::milliseconds headerDeadline{10'000};  // request line and headers, from byte one

    // HTTP_LISTEN_BACKLOG and HTTP_HEADER_TIMEOUT.
    static ConnectionLimits FromConfig();
};

// The service's server. Routes are registered on it as on any httplib::Server.
class ServiceServer : public httplib::Server {
public:
    explicit ServiceServer(const ConnectionLimits& limits = {});
    ~ServiceServer() override;
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    // The same as cpp-httplib's, with the backlog of the limits.
    bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
    int bind_to_any_port(const std::string& host, int socket_flags = 0);
    bool listen(const std::string& host, int port, int socket_flags = 0);
    // Stops accepting and ends the connections waiting for a next request at once.
    void stop();

private:
    bool process_and_close_socket(socket_t sock) override;
    bool ApplyBacklog();

    ConnectionLimits limits_;
    int stop_fd_ = -1;  // an eventfd, readable once stop() was called
};

// The serving threads: a task (one connection) is given to an idle thread, or to a new one while
// fewer than `max_threads` run; past that, tasks wait in order. Threads idle for `idle_exit` end.
class ServingPool : public httplib::TaskQueue {
public:
    explicit ServingPool(size_t max_threads,
                         std::chrono::milliseconds idle_exit = std::chrono::seconds(60));
    ~ServingPool() override;
    ServingPool(const ServingPool&) = delete;
    ServingPool& operator=(const ServingPool&) = delete;

    void enqueue(std::function<void()> fn) override;
    // Runs the tasks already given, then waits for every thread to end.
    void shutdown() override;

    size_t Threads() const;

private:
    void Work();

    const size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> tasks_;
    size_t threads_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace api::http

#pragma once
// The HTTP server: cpp-httplib's request parsing, routing and answers, with the connection
// handling of this service around them.
//
// - The listening socket's backlog is a setting (cpp-httplib's built-in one is 5).
// - Connections without a request under way hold no thread: one poller thread (epoll) keeps
//   them, reads the line and headers of each next request as they arrive, and hands the
//   connection to a serving thread once they are all in. A slow or idle client costs a socket
//   and a small buffer, never a thread.
// - A connection serves requests until the client closes it, sends "Connection: close" or stays
//   silent for the keep-alive time; there is no count of requests per connection.
// - A request's line and headers must all arrive within the header deadline counted from their
//   first byte; a client that trickles them is cut when it passes, however often it sends.
// - Serving threads take ready requests in the order their headers completed. Only a bounded
//   number run at once while not waiting on a client (so a thousand busy connections share the
//   processors in turn instead of all at once); threads that wait on a client's body or on a
//   slow reader do not count, and when requests wait and none has been taken for a second (the
//   busy threads are all stuck on something slow), a thread starts regardless.
//   Threads are started as needed up to a maximum and end after a minute without work.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/body.h"
#include "base/external_wait.h"

namespace api::http {

// Connection limits of one server (Configure fills them from the settings).
// HTTP_LISTEN_BACKLOG, HTTP_HEADER_TIMEOUT and HTTP_BUSY_THREADS.
struct ConnectionLimits {
    int backlog = 4096;                                 // listen queue length
    std::chrono::milliseconds header_deadline{10'000};  // request line and headers, from byte one
    size_t busy_threads = 32;  // serving threads running at once while not waiting on a client
};

class ServingPool;
class Poller;
struct Connection;

// The service's server. Routes are registered on it as on any httplib::Server.
class ServiceServer : public httplib::Server {
public:
    explicit ServiceServer(const ConnectionLimits& limits = {});
    ~ServiceServer() override;
    ServiceServer(const ServiceServer&) = delete;
    ServiceServer& operator=(const ServiceServer&) = delete;

    // The most serving threads (Configure sets it from HTTP_THREADS).
    void SetMaxThreads(size_t n) { max_threads_ = n; }
    // The limits that routes registered afterwards through http::Post read bodies with
    // (Configure sets them from the body settings).
    void SetBodyLimits(BodyLimits limits) { body_limits_ = std::move(limits); }
    const BodyLimits& body_limits() const { return body_limits_; }

    // The same as cpp-httplib's, with the backlog of the limits and the poller around them.
    bool bind_to_port(const std::string& host, int port, int socket_flags = 0);
    int bind_to_any_port(const std::string& host, int socket_flags = 0);
    bool listen(const std::string& host, int port, int socket_flags = 0);
    bool listen_after_bind();
    // Stops accepting and ends the connections waiting for a next request at once; requests
    // under way are answered first.
    void stop();

    // Serving threads now (0 when not listening).
    size_t ServingThreads() const;

private:
    bool process_and_close_socket(socket_t sock) override;
    bool ApplyBacklog();
    // Serves the requests of a connection whose next request's headers are in, then gives it
    // back to the poller (or closes it).
    void Serve(std::unique_ptr<Connection> conn, ServingPool* pool);

    ConnectionLimits limits_;
    size_t max_threads_ = 4096;
    BodyLimits body_limits_;
    int stop_fd_ = -1;  // an eventfd, readable once stop() was called
    std::atomic<bool> stopping_{false};
    mutable std::mutex serving_mu_;
    std::unique_ptr<ServingPool> pool_;
    std::unique_ptr<Poller> poller_;
};

// The serving threads: a task is given to an idle thread, or to a new one while fewer than
// `max_threads` run and fewer than `busy_target` of them are not waiting inside a Waiting scope
// or a base::ExternalWait (a database call: the pool is its threads' wait observer), idle ones
// included (each is about to take a task); past that, tasks wait in order. When tasks
// wait and none has been taken for `starve` (every busy thread is stuck on something slow), a
// thread starts anyway (below `max_threads`); a queue that is long only because the processors are
// busy starts none. Threads idle for `idle_exit` end.
class ServingPool : public httplib::TaskQueue, private base::WaitObserver {
public:
    explicit ServingPool(size_t max_threads,
                         std::chrono::milliseconds idle_exit = std::chrono::seconds(60),
                         size_t busy_target = SIZE_MAX,
                         std::chrono::milliseconds starve = std::chrono::seconds(1));
    ~ServingPool() override;
    ServingPool(const ServingPool&) = delete;
    ServingPool& operator=(const ServingPool&) = delete;

    void enqueue(std::function<void()> fn) override;
    // Runs the tasks already given, then waits for every thread to end.
    void shutdown() override;

    size_t Threads() const;

    // Marks the calling task as waiting on something outside the process (a client) for its
    // life; such a task does not count as busy.
    class Waiting {
    public:
        explicit Waiting(ServingPool* pool);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        ServingPool* pool_;
    };

    // Starts a thread when tasks wait and none has been taken for `starve`.
    void CheckStarved();

private:
    struct Task {
        std::function<void()> fn;
        std::chrono::steady_clock::time_point queued;
    };
    void Work();
    void BeginWait() override;
    void EndWait() override;
    // Starts a thread when a task waits for one and the bounds allow it (mu_ held).
    void MaybeStart(bool starved);

    const size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    const size_t busy_target_;
    const std::chrono::milliseconds starve_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<Task> tasks_;
    std::chrono::steady_clock::time_point taken_;  // when a task was last taken
    size_t threads_ = 0;
    size_t idle_ = 0;
    size_t waiting_ = 0;
    bool stopping_ = false;
};

}  // namespace api::http

#pragma once
// An HTTP server served in-process on a free loopback port for the life of one object: built,
// given its routes, bound, serving on a thread of its own once the constructor returns, and
// stopped and joined by the destructor.
//
//     testsupport::LocalServer<> served([&](httplib::Server& s) {
//         api::RegisterPreviewRoutes(s, pool, thesaurus, cache);
//     });
//     ASSERT_GT(served.port(), 0);
//     httplib::Client cli("127.0.0.1", served.port());
//
// S is the server type itself (httplib::Server, api::http::ServiceServer, httplib::SSLServer):
// ServiceServer's bind and listen calls hide httplib's instead of overriding them, so the server
// must never be driven through a reference to its base.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace testsupport {

template <class S = httplib::Server>
class LocalServer {
public:
    // Builds the server from `args`, lets `setUp` configure it and register its routes, binds it
    // to a free port on 127.0.0.1 (the port is held from then on: no other program can take it
    // before the server listens) and returns once it serves. When no port can be bound, port()
    // is -1 and nothing serves.
    template <class SetUp, class... Args>
    explicit LocalServer(SetUp&& setUp, Args&&... args) : server_(std::forward<Args>(args)...) {
        std::forward<SetUp>(setUp)(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            port_ = -1;
            return;
        }
        thread_ = std::thread([this] {
            server_.listen_after_bind();
            ended_ = true;
        });
        // stop() before the listening loop has started would be lost, and the thread would
        // never end: wait until it runs (or has already given up).
        while (!server_.is_running() && !ended_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() { Stop(); }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    S& server() { return server_; }
    const S& server() const { return server_; }
    int port() const { return port_; }

    // Stops accepting, lets the requests under way be answered and joins the serving thread.
    // Later calls do nothing.
    void Stop() {
        if (!thread_.joinable()) return;
        server_.stop();
        thread_.join();
    }

private:
    S server_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
    int port_ = -1;
};

}  // namespace testsupport

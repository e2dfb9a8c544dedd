// The service's connection handling on a real socket: many requests per connection, the header
// deadline against a client that trickles its headers, bodies that may take longer than it, and
// the serving pool's bound.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "api/server.h"
#include "support/local_server.h"
#include "support/test_db.h"

namespace {

namespace http = api::http;
using namespace std::chrono_literals;

// A plain client socket; the tests write requests byte by byte where they need to.
class RawClient {
public:
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        timeval tv{60, 0};  // a fault shows as a failed read, not a hung test
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool Send(const std::string& s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Reads until `text` has been received (true) or the connection ends (false).
    bool ReadUntil(const std::string& text) {
        for (;;) {
            if (size_t at = got_.find(text); at != std::string::npos) {
                got_.erase(0, at + text.size());
                return true;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) return false;
            got_.append(buf, static_cast<size_t>(n));
        }
    }
    // True when the server has closed the connection (everything it sent is kept in `got_`).
    bool Closed() {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            got_.append(buf, static_cast<size_t>(n));
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    const std::string& got() const { return got_; }

private:
    int fd_;
    bool connected_ = false;
    std::string got_;
};

class Connections : public ::testing::Test {
protected:
    void Start(http::ConnectionLimits limits) {
        served_.emplace(
            [](http::ServiceServer& s) {
                http::Configure(s, {.threads = 8});
                s.set_read_timeout(30);
                s.set_keep_alive_timeout(30);
                http::Get(s, "/ok", [](const http::Request&, http::Response& res) {
                    res.set_content("ok", "text/plain");
                });
                http::Post(s, "/echo/:id",
                           [](const http::Request&, http::Response& res, const http::Body& body) {
                               res.set_content(
                                   std::to_string(body.Text("data").value_or("").size()),
                                   "text/plain");
                           });
            },
            limits);
        port_ = served_->port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override { served_.reset(); }

    std::optional<testsupport::LocalServer<http::ServiceServer>> served_;
    int port_ = 0;
};

TEST_F(Connections, OneConnectionServesManyRequests) {
    Start({});
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(c.ReadUntil("HTTP/1.1 200 OK\r\n"));
        ASSERT_TRUE(c.ReadUntil("\r\n\r\nok"));
    }
    // Two requests in one write are answered in turn.
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.ReadUntil("\r\n\r\nok"));
    EXPECT_FALSE(c.Closed());
}

TEST_F(Connections, HeadersTrickledPastTheDeadlineEndTheConnection) {
    Start({.header_deadline = 1s});
    // Both a request line and a header line that never end: one byte every 50 ms, far inside
    // the 30 s read timeout, for as long as the server keeps the connection (at most 60 s).
    for (const std::string start : {"GET /ok", "GET /ok HTTP/1.1\r\nX-Slow: "}) {
        SCOPED_TRACE(start);
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.Send(start));
        bool cut = false;
        for (int i = 0; i < 1200 && !cut; ++i) {
            std::this_thread::sleep_for(50ms);
            cut = !c.Send("a") || c.Closed();
        }
        if (!cut) cut = c.Closed();
        EXPECT_TRUE(cut);
        EXPECT_EQ(c.got().find("200 OK"), std::string::npos) << c.got();
    }
    // The server goes on for others.
    RawClient ok(port_);
    ASSERT_TRUE(ok.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(ok.ReadUntil("\r\n\r\nok"));
}

TEST_F(Connections, TheDeadlineEndsWithTheHeadersAndStartsAgainForTheNextRequest) {
    Start({.header_deadline = 1s});
    RawClient c(port_);
    ASSERT_TRUE(c.connected());
    // A body sent slowly for longer than the header deadline is read whole.
    const std::string body = "data=" + std::string(40, 'x');
    ASSERT_TRUE(
        c.Send("POST /echo/1 HTTP/1.1\r\nHost: x\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n"));
    for (char ch : body) {
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(c.Send(std::string(1, ch)));
    }
    ASSERT_TRUE(c.ReadUntil("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n40"));
    // The next request on the same connection has a deadline of its own.
    ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\nok"));
}

// Connections without a request under way hold no serving thread: with a pool of 8, forty idle
// keep-alive connections and forty clients halfway through their headers leave a new client
// answered while every one of them is still open (were they holding threads, the new client
// would wait for their keep-alive time or header deadline to end them).
TEST_F(Connections, IdleAndTricklingConnectionsHoldNoThread) {
    Start({.header_deadline = 60s});
    std::vector<std::unique_ptr<RawClient>> idle, slow;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(idle.back()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(idle.back()->ReadUntil("\r\n\r\nok"));
        slow.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(slow.back()->Send("GET /ok HTTP/1.1\r\nX-Slow: "));
    }
    RawClient fresh(port_);
    ASSERT_TRUE(fresh.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(fresh.ReadUntil("\r\n\r\nok"));
    EXPECT_LE(served_->server().ServingThreads(), 8u);
    for (auto& c : idle) EXPECT_FALSE(c->Closed());
    for (auto& c : slow) EXPECT_FALSE(c->Closed());
    // Each slow client is still served once its headers end, and an idle one again.
    for (auto& c : slow) {
        ASSERT_TRUE(c->Send("1\r\n\r\n"));
        EXPECT_TRUE(c->ReadUntil("\r\n\r\nok"));
    }
    ASSERT_TRUE(idle.front()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(idle.front()->ReadUntil("\r\n\r\nok"));
}

TEST(ServingPool, RunsAtMostItsThreadsAndFinishesEveryTask) {
    http::ServingPool pool(3);
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0, done = 0;
    bool release = false;
    for (int i = 0; i < 10; ++i)
        pool.enqueue([&] {
            std::unique_lock lk(mu);
            most = std::max(most, ++running);
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
            --running;
            ++done;
        });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return running == 3; });
        EXPECT_EQ(pool.Threads(), 3u);
        release = true;
        cv.notify_all();
    }
    pool.shutdown();
    EXPECT_EQ(done, 10);
    EXPECT_EQ(most, 3);
    EXPECT_EQ(pool.Threads(), 0u);
}

TEST(ServingPool, IdleThreadsEnd) {
    http::ServingPool pool(4, 1ms);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) pool.enqueue([&] { ++done; });
    while (pool.Threads() > 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done.load(), 4);
    // A later task starts a thread again.
    pool.enqueue([&] { ++done; });
    pool.shutdown();
    EXPECT_EQ(done.load(), 5);
}

// Busy threads are bounded; a thread waiting on a client does not count, and a task that waited
// past the starvation time starts a thread regardless.
TEST(ServingPool, BoundsBusyThreadsButNotWaitingOnes) {
    http::ServingPool pool(10, 60s, 2, 1h);
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool wait_on_client = false, release = false;
    auto busy = [&] {
        std::unique_lock lk(mu);
        ++started;
        cv.notify_all();
        cv.wait(lk, [&] { return wait_on_client || release; });
        if (release) return;
        lk.unlock();
        http::ServingPool::Waiting waiting(&pool);
        lk.lock();
        cv.wait(lk, [&] { return release; });
    };
    pool.enqueue(busy);
    pool.enqueue(busy);
    std::atomic<bool> third{false};
    pool.enqueue([&] { third = true; });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return started == 2; });
    }
    EXPECT_EQ(pool.Threads(), 2u);
    EXPECT_FALSE(third.load());
    {
        std::lock_guard lk(mu);
        wait_on_client = true;
        cv.notify_all();
    }
    while (!third.load()) std::this_thread::sleep_for(1ms);
    {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
    }
    pool.shutdown();
}

TEST(ServingPool, AStarvedTaskStartsAThread) {
    http::ServingPool pool(10, 60s, 1, 1ms);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    pool.enqueue([&] {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
    });
    std::atomic<bool> second{false};
    pool.enqueue([&] { second = true; });
    while (pool.Threads() < 1) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(second.load());
    // The server's poller checks every so often; so does the test, since a check that comes
    // right after the first task was taken sees no stall yet.
    while (!second.load()) {
        std::this_thread::sleep_for(2ms);
        pool.CheckStarved();
    }
    {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
    }
    pool.shutdown();
}

// A serving thread blocked in a database call does not count against the busy bound: the task
// behind it starts at once (no stall rule here), while the call still waits.
TEST(ServingPool, ADatabaseCallDoesNotCountAsBusy) {
    REQUIRE_TEST_DB();
    const std::string conninfo = testsupport::TestConninfo();
    auto holder = db::Connection::Open(conninfo);
    ASSERT_TRUE(holder.ok()) << holder.error().text();
    constexpr const char* kLock = "select pg_advisory_lock(730331)";
    ASSERT_TRUE((*holder)->Exec(kLock).ok());

    http::ServingPool pool(10, 60s, 1, std::chrono::hours(1));
    std::atomic<bool> locked{false}, second{false};
    pool.enqueue([&] {
        auto conn = db::Connection::Open(conninfo);
        if (!conn.ok()) return;
        locked = (*conn)->Exec(kLock).ok();  // waits for the test's session
    });
    pool.enqueue([&] { second = true; });
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!second.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(second.load());
    EXPECT_FALSE(locked.load());
    ASSERT_TRUE((*holder)->Exec("select pg_advisory_unlock(730331)").ok());
    pool.shutdown();
    EXPECT_TRUE(locked.load());
}

}  // namespace

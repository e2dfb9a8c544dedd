#include "api/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace api::http {
namespace {

using Clock = std::chrono::steady_clock;

// Requests one connection may serve; the keep-alive time ends an idle connection long before.
constexpr size_t kRequestsPerConnection = 1'000'000;
constexpr size_t kReadBuffer = 4096;
// Bytes of a next request the poller reads before it hands the connection on even though the
// blank line after the headers has not come (the serving thread reads the rest).
constexpr size_t kHeadBytes = 64 * 1024;
// How often the poller looks for connections past their keep-alive time or header deadline.
constexpr auto kPollTick = std::chrono::milliseconds(100);

int Millis(time_t sec, time_t usec) {
    const int64_t ms = static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000;
    return static_cast<int>(std::clamp<int64_t>(ms, 1, 24 * 3600 * 1000));
}

// Waits up to `ms` for `events` on `fd` (and for `stop_fd` to become readable when it is not
// -1). 1 when `fd` is ready, 0 on time-out, -1 on an error or a stop.
int Wait(int fd, short events, int ms, int stop_fd = -1) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t n = stop_fd >= 0 ? 2 : 1;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int r = ::poll(fds, n, ms);
        if (r > 0) {
            if (n == 2 && fds[1].revents != 0) return -1;
            return (fds[0].revents & POLLNVAL) != 0 ? -1 : 1;
        }
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return 0;
        ms = static_cast<int>(left.count());
    }
}

ssize_t Recv(int fd, char* buf, size_t len, int flags = 0) {
    for (;;) {
        const ssize_t n = ::recv(fd, buf, len, flags);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void Address(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(sa, len, host, sizeof(host), serv, sizeof(serv),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(serv);
}

// The end of a request's line and headers (a blank line) in `buf`, looked for from `from`.
bool HeadComplete(const std::string& buf, size_t from) {
    from = from >= 3 ? from - 3 : 0;
    for (size_t i = buf.find('\n', from); i != std::string::npos; i = buf.find('\n', i + 1)) {
        if (i + 1 < buf.size() && buf[i + 1] == '\n') return true;
        if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return true;
    }
    return false;
}

// One accepted connection as it is read: bytes already received come first (those the poller
// read, and what a request left over), then the socket through a small buffer. While a header
// deadline is set, every wait for data ends at it. Waits on the client are marked in the pool.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int read_ms, int write_ms, ServingPool* pool, std::string buffered)
        : sock_(sock),
          read_ms_(read_ms),
          write_ms_(write_ms),
          pool_(pool),
          buf_(std::move(buffered)) {}
    // The next request's line and headers must be read by `until`; the deadline ends by itself
    // with the blank line after them.
    void StartDeadline(Clock::time_point until) {
        deadline_ = until;
        line_len_ = 0;
        lines_ = 0;
    }
    // True while the current request's headers are not all in.
    bool InHeaders() const { return deadline_.has_value(); }
    // True when the bytes already received hold a whole next request line and headers.
    bool HasNextHead() const { return off_ < buf_.size() && HeadComplete(buf_.substr(off_), 0); }
    // The bytes received and not yet read.
    std::string TakeBuffered() {
        std::string rest = buf_.substr(std::min(off_, buf_.size()));
        buf_.clear();
        off_ = 0;
        return rest;
    }
    bool is_readable() const override {
        if (off_ < buf_.size()) return true;
        int ms = read_ms_;
        if (deadline_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left.count() <= 0) return false;
            ms = std::min<int>(ms, static_cast<int>(left.count()));
        }
        if (Wait(sock_, POLLIN, 0) > 0) return true;
        ServingPool::Waiting waiting(pool_);
        return Wait(sock_, POLLIN, ms) > 0;
    }
    bool is_writable() const override {
        if (Wait(sock_, POLLOUT, 0) <= 0) {
            ServingPool::Waiting waiting(pool_);
            if (Wait(sock_, POLLOUT, write_ms_) <= 0) return false;
        }
        // A peer that has closed its side reads as end of data.
        if (Wait(sock_, POLLIN, 0) == 0) return true;
        char c;
        return Recv(sock_, &c, 1, MSG_PEEK) > 0;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    ssize_t read(char* ptr, size_t size) override {
        const ssize_t n = ReadData(ptr, size);
        if (deadline_ && n > 0) FollowHeaders(ptr, static_cast<size_t>(n));
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    ssize_t ReadData(char* ptr, size_t size) {
        if (off_ < buf_.size()) {
            const size_t n = std::min(size, buf_.size() - off_);
            std::memcpy(ptr, buf_.data() + off_, n);
            off_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        buf_.clear();
        off_ = 0;
        if (size >= kReadBuffer) return Recv(sock_, ptr, size);
        buf_.resize(kReadBuffer);
        const ssize_t got = Recv(sock_, buf_.data(), kReadBuffer);
        if (got <= 0) {
            buf_.clear();
            return got;
        }
        buf_.resize(static_cast<size_t>(got));
        const size_t n = std::min(size, buf_.size());
        std::memcpy(ptr, buf_.data(), n);
        off_ = n;
        return static_cast<ssize_t>(n);
    }
    // Follows the request line and header lines as they are read; the blank line after them
    // ends the deadline.
    void FollowHeaders(const char* p, size_t n) {
        for (size_t i = 0; i < n && deadline_; ++i) {
            if (p[i] != '\n') {
                last_ = p[i];
                ++line_len_;
                continue;
            }
            if (lines_ > 0 && line_len_ == 1 && last_ == '\r') deadline_.reset();
            ++lines_;
            line_len_ = 0;
            last_ = '\n';
        }
    }

    int sock_;
    int read_ms_;
    int write_ms_;
    ServingPool* pool_;
    std::optional<Clock::time_point> deadline_;
    size_t line_len_ = 0;  // bytes of the current header line
    size_t lines_ = 0;     // lines read of the current request
    char last_ = 0;
    std::string buf_;
    size_t off_ = 0;
};

}  // namespace

// An open connection between requests. Closing it is its destruction.
struct Connection {
    explicit Connection(int sock) : fd(sock), since(Clock::now()) {}
    ~Connection() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    std::string pending;                          // received, not yet read by a request
    Clock::time_point since;                      // idle since (the keep-alive time counts)
    std::optional<Clock::time_point> first_byte;  // of the next request, once it came
    size_t requests_left = kRequestsPerConnection;
};

// Keeps the connections that have no request under way, reads each next request's line and
// headers as they come, and hands a connection on when they are all in or its header deadline
// passed (the serving thread then answers 400 or closes it, as for any late headers). Ends
// connections silent for the keep-alive time.
class Poller {
public:
    using Ready = std::function<void(std::unique_ptr<Connection>)>;

    Poller(int stop_fd, std::chrono::milliseconds keep_alive,
           std::chrono::milliseconds header_deadline, ServingPool& pool, Ready ready)
        : ep_(::epoll_create1(EPOLL_CLOEXEC)),
          keep_alive_(keep_alive),
          header_deadline_(header_deadline),
          pool_(pool),
          ready_(std::move(ready)) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;  // the stop signal
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_fd, &ev);
        thread_ = std::thread([this] { Run(); });
    }
    ~Poller() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        if (thread_.joinable()) thread_.join();
        parked_.clear();
        ::close(ep_);
    }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Takes a connection to wait for its next request (closes it once the server stops).
    void Park(std::unique_ptr<Connection> conn) {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = conn.get();
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, conn->fd, &ev) != 0) return;
        Connection* key = conn.get();
        parked_.emplace(key, std::move(conn));
    }

private:
    void Run() {
        std::vector<epoll_event> events(256);
        auto next_scan = Clock::now() + kPollTick;
        for (;;) {
            const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(kPollTick.count()));
            std::vector<std::unique_ptr<Connection>> ready;
            {
                std::lock_guard lk(mu_);
                if (stopped_) break;
                bool stop = false;
                for (int i = 0; i < n; ++i) {
                    auto* key = static_cast<Connection*>(events[i].data.ptr);
                    if (key == nullptr) {
                        stop = true;
                        continue;
                    }
                    auto it = parked_.find(key);
                    if (it == parked_.end()) continue;
                    switch (ReadSome(*key)) {
                        case Read::kMore:
                            break;
                        case Read::kHead:
                            ::epoll_ctl(ep_, EPOLL_CTL_DEL, key->fd, nullptr);
                            ready.push_back(std::move(it->second));
                            parked_.erase(it);
                            break;
                        case Read::kGone:
                            ::epoll_ctl(ep_, EPOLL_CTL_DEL, key->fd, nullptr);
                            parked_.erase(it);
                            break;
                    }
                }
                if (stop) {
                    stopped_ = true;
                    break;
                }
                const auto now = Clock::now();
                if (now >= next_scan) {
                    next_scan = now + kPollTick;
                    for (auto it = parked_.begin(); it != parked_.end();) {
                        Connection& c = *it->second;
                        const bool late = c.first_byte ? now - *c.first_byte >= header_deadline_
                                                       : now - c.since >= keep_alive_;
                        if (!late) {
                            ++it;
                            continue;
                        }
                        ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                        if (c.first_byte) ready.push_back(std::move(it->second));
                        it = parked_.erase(it);
                    }
                }
            }
            for (auto& conn : ready) ready_(std::move(conn));
            pool_.CheckStarved();
        }
        std::lock_guard lk(mu_);
        parked_.clear();
    }

    enum class Read { kMore, kHead, kGone };
    // Reads what has come without waiting.
    static Read ReadSome(Connection& c) {
        char buf[16 * 1024];
        for (;;) {
            const ssize_t got = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (got == 0) return Read::kGone;
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Read::kMore : Read::kGone;
            }
            if (!c.first_byte) c.first_byte = Clock::now();
            const size_t from = c.pending.size();
            c.pending.append(buf, static_cast<size_t>(got));
            if (c.pending.size() >= kHeadBytes || HeadComplete(c.pending, from)) return Read::kHead;
        }
    }

    const int ep_;
    const std::chrono::milliseconds keep_alive_;
    const std::chrono::milliseconds header_deadline_;
    ServingPool& pool_;
    const Ready ready_;
    std::mutex mu_;
    bool stopped_ = false;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> parked_;
    std::thread thread_;
};

namespace {

// Accepted connections go straight to the poller, on the accepting thread.
class HandOver final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

ServiceServer::ServiceServer(const ConnectionLimits& limits)
    : limits_(limits), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    set_keep_alive_max_count(kRequestsPerConnection);
    new_task_queue = [] { return new HandOver; };
}

ServiceServer::~ServiceServer() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool ServiceServer::ApplyBacklog() {
    // listen() again on a listening socket only sets its backlog (the kernel caps it at
    // net.core.somaxconn).
    const socket_t sock = svr_sock_;
    return sock != INVALID_SOCKET && ::listen(sock, std::max(1, limits_.backlog)) == 0;
}

bool ServiceServer::bind_to_port(const std::string& host, int port, int socket_flags) {
    return httplib::Server::bind_to_port(host, port, socket_flags) && ApplyBacklog();
}

int ServiceServer::bind_to_any_port(const std::string& host, int socket_flags) {
    const int port = httplib::Server::bind_to_any_port(host, socket_flags);
    if (port < 0 || !ApplyBacklog()) return -1;
    return port;
}

bool ServiceServer::listen(const std::string& host, int port, int socket_flags) {
    return bind_to_port(host, port, socket_flags) && listen_after_bind();
}

bool ServiceServer::listen_after_bind() {
    {
        std::lock_guard lk(serving_mu_);
        pool_ = std::make_unique<ServingPool>(std::max<size_t>(1, max_threads_),
                                              std::chrono::seconds(60),
                                              std::max<size_t>(1, limits_.busy_threads));
        ServingPool* pool = pool_.get();
        poller_ = std::make_unique<Poller>(
            stop_fd_, std::chrono::milliseconds(Millis(keep_alive_timeout_sec_, 0)),
            limits_.header_deadline, *pool, [this, pool](std::unique_ptr<Connection> conn) {
                auto* raw = conn.release();
                pool->enqueue([this, raw, pool] { Serve(std::unique_ptr<Connection>(raw), pool); });
            });
    }
    const bool ok = httplib::Server::listen_after_bind();
    // The listener is closed: no connection is parked any more once the poller has ended, and
    // the requests under way are answered before the pool ends.
    std::unique_ptr<Poller> poller;
    std::unique_ptr<ServingPool> pool;
    {
        std::lock_guard lk(serving_mu_);
        poller = std::move(poller_);
    }
    poller.reset();
    {
        std::lock_guard lk(serving_mu_);
        pool = std::move(pool_);
    }
    if (pool) pool->shutdown();
    return ok;
}

void ServiceServer::stop() {
    stopping_ = true;
    httplib::Server::stop();
    if (stop_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof(one));
    }
}

size_t ServiceServer::ServingThreads() const {
    std::lock_guard lk(serving_mu_);
    return pool_ ? pool_->Threads() : 0;
}

bool ServiceServer::process_and_close_socket(socket_t sock) {
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto conn = std::make_unique<Connection>(sock);
    std::lock_guard lk(serving_mu_);
    if (poller_ && !stopping_) poller_->Park(std::move(conn));
    return true;
}

void ServiceServer::Serve(std::unique_ptr<Connection> conn, ServingPool* pool) {
    ConnectionStream strm(conn->fd, Millis(read_timeout_sec_, read_timeout_usec_),
                          Millis(write_timeout_sec_, write_timeout_usec_), pool,
                          std::move(conn->pending));
    conn->pending.clear();
    auto first = conn->first_byte.value_or(Clock::now());
    while (conn->requests_left > 0 && !stopping_) {
        strm.StartDeadline(first + limits_.header_deadline);
        --conn->requests_left;
        bool closed = false;
        const bool ok = process_request(strm, conn->requests_left == 0, closed, nullptr);
        // A request whose headers did not all arrive in time (answered 400 when its line
        // did) ends the connection.
        if (!ok || closed || strm.InHeaders() || stopping_) return;
        if (!strm.HasNextHead()) {
            conn->pending = strm.TakeBuffered();
            conn->since = Clock::now();
            conn->first_byte.reset();
            if (!conn->pending.empty()) conn->first_byte = conn->since;
            std::lock_guard lk(serving_mu_);
            if (poller_) poller_->Park(std::move(conn));
            return;
        }
        first = Clock::now();
    }
}

ServingPool::ServingPool(size_t max_threads, std::chrono::milliseconds idle_exit,
                         size_t busy_target, std::chrono::milliseconds starve)
    : max_threads_(std::max<size_t>(1, max_threads)),
      idle_exit_(idle_exit),
      busy_target_(std::max<size_t>(1, busy_target)),
      starve_(starve) {}

ServingPool::~ServingPool() { shutdown(); }

void ServingPool::enqueue(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    tasks_.push_back({std::move(fn), Clock::now()});
    work_cv_.notify_one();
    MaybeStart(false);
}

void ServingPool::MaybeStart(bool starved) {
    if (tasks_.size() <= idle_ || threads_ >= max_threads_) return;
    // Idle threads count as busy: each is about to take one of the waiting tasks.
    const size_t busy = threads_ - std::min(waiting_, threads_);
    if (!starved && busy >= busy_target_) return;
    ++threads_;
    std::thread([this] { Work(); }).detach();
}

void ServingPool::CheckStarved() {
    std::lock_guard lk(mu_);
    if (tasks_.empty()) return;
    const auto since = std::max(taken_, tasks_.front().queued);
    if (Clock::now() - since >= starve_) MaybeStart(true);
}

ServingPool::Waiting::Waiting(ServingPool* pool) : pool_(pool) {
    if (pool_) pool_->BeginWait();
}

ServingPool::Waiting::~Waiting() {
    if (pool_) pool_->EndWait();
}

void ServingPool::BeginWait() {
    std::lock_guard lk(mu_);
    ++waiting_;
    MaybeStart(false);
}

void ServingPool::EndWait() {
    std::lock_guard lk(mu_);
    --waiting_;
}

void ServingPool::shutdown() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lk, [this] { return threads_ == 0; });
}

size_t ServingPool::Threads() const {
    std::lock_guard lk(mu_);
    return threads_;
}

void ServingPool::Work() {
    base::SetThreadWaitObserver(this);
    std::unique_lock lk(mu_);
    for (;;) {
        if (tasks_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool woken =
                work_cv_.wait_for(lk, idle_exit_, [this] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (!woken || tasks_.empty()) break;
        }
        std::function<void()> fn = std::move(tasks_.front().fn);
        tasks_.pop_front();
        taken_ = Clock::now();
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
    }
    base::SetThreadWaitObserver(nullptr);
    // Nothing of the pool is touched after this: shutdown() may destroy it at once.
    --threads_;
    if (threads_ == 0) done_cv_.notify_all();
}

}  // namespace api::http

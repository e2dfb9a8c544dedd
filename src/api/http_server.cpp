#include "api/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "service/config.h"

namespace api::http {
namespace {

using Clock = std::chrono::steady_clock;

// Requests one connection may serve; the keep-alive time ends an idle connection long before.
constexpr size_t kRequestsPerConnection = 1'000'000;
constexpr size_t kReadBuffer = 4096;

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

// One accepted connection, read through a small buffer (request lines are read a byte at a
// time). While a header deadline is set, every wait for data ends at it.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int read_ms, int write_ms)
        : sock_(sock), read_ms_(read_ms), write_ms_(write_ms) {}

    // Waits up to `keep_alive_ms` for the next request's first byte; false on silence, a closed
    // connection or a stop of the server.
    bool WaitForRequest(int keep_alive_ms, int stop_fd) const {
        if (off_ < len_) return true;
        return Wait(sock_, POLLIN, keep_alive_ms, stop_fd) > 0;
    }
    // The next request's line and headers must be read by `d` from now; the deadline ends by
    // itself with the blank line after them.
    void StartDeadline(std::chrono::milliseconds d) {
        deadline_ = Clock::now() + d;
        line_len_ = 0;
        lines_ = 0;
    }
    // True while the current request's headers are not all in.
    bool InHeaders() const { return deadline_.has_value(); }

    bool is_readable() const override {
        if (off_ < len_) return true;
        int ms = read_ms_;
        if (deadline_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
            if (left.count() <= 0) return false;
            ms = std::min<int>(ms, static_cast<int>(left.count()));
        }
        return Wait(sock_, POLLIN, ms) > 0;
    }

    bool is_writable() const override {
        if (Wait(sock_, POLLOUT, write_ms_) <= 0) return false;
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
        if (off_ < len_) {
            const size_t n = std::min(size, len_ - off_);
            std::memcpy(ptr, buf_ + off_, n);
            off_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        off_ = len_ = 0;
        if (size >= kReadBuffer) return Recv(sock_, ptr, size);
        const ssize_t got = Recv(sock_, buf_, kReadBuffer);
        if (got <= 0) return got;
        const size_t n = std::min(size, static_cast<size_t>(got));
        std::memcpy(ptr, buf_, n);
        off_ = n;
        len_ = static_cast<size_t>(got);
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
    std::optional<Clock::time_point> deadline_;
    size_t line_len_ = 0;  // bytes of the current header line
    size_t lines_ = 0;     // lines read of the current request
    char last_ = 0;
    char buf_[kReadBuffer];
    size_t off_ = 0;
    size_t len_ = 0;
};

}  // namespace

ConnectionLimits ConnectionLimits::FromConfig() {
    const auto& c = service::Cfg();
    return {.backlog = std::max(1, c.HTTP_LISTEN_BACKLOG),
            .headerDeadline = std::chrono::seconds(std::max(1, c.HTTP_HEADER_TIMEOUT))};
}

ServiceServer::ServiceServer(const ConnectionLimits& limits)
    : limits_(limits), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    set_keep_alive_max_count(kRequestsPerConnection);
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

void ServiceServer::stop() {
    httplib::Server::stop();
    if (stop_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof(one));
    }
}

bool ServiceServer::process_and_close_socket(socket_t sock) {
    const int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    bool ret = false;
    {
        ConnectionStream strm(sock, Millis(read_timeout_sec_, read_timeout_usec_),
                              Millis(write_timeout_sec_, write_timeout_usec_));
        const int keep_alive_ms = Millis(keep_alive_timeout_sec_, 0);
        for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET;
             --count) {
            if (!strm.WaitForRequest(keep_alive_ms, stop_fd_)) break;
            strm.StartDeadline(limits_.headerDeadline);
            bool closed = false;
            ret = process_request(strm, count == 1, closed, nullptr);
            // A request whose headers did not all arrive in time (answered 400 when its line
            // did) ends the connection.
            if (!ret || closed || strm.InHeaders()) break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

ServingPool::ServingPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_exit_(idle_exit) {}

ServingPool::~ServingPool() { shutdown(); }

void ServingPool::enqueue(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > idle_ && threads_ < max_threads_) {
        ++threads_;
        std::thread([this] { Work(); }).detach();
    } else {
        work_cv_.notify_one();
    }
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
        std::function<void()> fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
    }
    // Nothing of the pool is touched after this: shutdown() may destroy it at once.
    --threads_;
    if (threads_ == 0) done_cv_.notify_all();
}

}  // namespace api::http

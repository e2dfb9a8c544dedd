// POST /detect_country/:number served by Boost.Beast on Asio: one io_context run by N threads
// (one per processor unless given), an asynchronous accept loop and, per connection, an
// asynchronous read of each request and write of its answer, with keep-alive. Handlers run on
// the io_context's threads. Used by bench/http_servers only.
//
//   detect_beast_server PORT [THREADS]   (in a folder with tessal-service.yaml and ds.yaml)
//
// Each request must arrive whole within HTTP_HEADER_TIMEOUT seconds from the moment the server
// starts reading it (the wait for a next request on a kept connection included), however often
// its client sends; the answer must be written within HTTP_WRITE_TIMEOUT. Listen backlog
// HTTP_LISTEN_BACKLOG; every connection waiting in it is taken at each accept.
#include <signal.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/servers/detect_answer.h"
#include "service/config.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

struct Timeouts {
    std::chrono::seconds read;
    std::chrono::seconds write;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, bench::DetectService& service, Timeouts timeouts)
        : stream_(std::move(socket)), service_(service), timeouts_(timeouts) {}

    void Start() {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = ep.address().to_string();
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
    }

private:
    void Read() {
        parser_.emplace();
        parser_->body_limit(bench::kMaxBodyBytes);
        parser_->header_limit(64 * 1024);
        stream_.expires_after(timeouts_.read);
        bhttp::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (ec) return Close();
        const auto& req = parser_->get();
        std::string_view target(req.target().data(), req.target().size());
        target = target.substr(0, target.find('?'));
        std::string_view method(req.method_string().data(), req.method_string().size());
        auto a = service_.Answer(method, bench::DecodePath(target), remote_);
        res_ = {};
        res_.version(req.version());
        res_.result(static_cast<unsigned>(a.status));
        if (!a.body.empty()) res_.set(bhttp::field::content_type, bench::kJsonContentType);
        res_.keep_alive(req.keep_alive());
        res_.body() = std::move(a.body);
        res_.prepare_payload();
        stream_.expires_after(timeouts_.write);
        bhttp::async_write(
            stream_, res_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
    }

    void OnWrite(beast::error_code ec) {
        if (ec || !res_.keep_alive()) return Close();
        Read();
    }

    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    bench::DetectService& service_;
    Timeouts timeouts_;
    std::string remote_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    bhttp::response<bhttp::string_body> res_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& ioc, tcp::acceptor acceptor, bench::DetectService& service,
             Timeouts timeouts)
        : ioc_(ioc), acceptor_(std::move(acceptor)), service_(service), timeouts_(timeouts) {}

    void Accept() {
        acceptor_.async_accept(asio::make_strand(ioc_),
                               [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                                   if (!ec) self->Serve(std::move(s));
                                   self->Drain();
                                   if (self->acceptor_.is_open()) self->Accept();
                               });
    }

private:
    // Takes every connection already waiting: one accept per pass of the io_context would let
    // a burst of connections wait behind every other connection's handlers, pass after pass.
    void Drain() {
        beast::error_code ec;
        acceptor_.non_blocking(true, ec);
        while (!ec) {
            tcp::socket s(asio::make_strand(ioc_));
            acceptor_.accept(s, ec);
            if (!ec) Serve(std::move(s));
        }
    }

    void Serve(tcp::socket s) {
        beast::error_code ec;
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(s), service_, timeouts_)->Start();
    }

    asio::io_context& ioc_;
    tcp::acceptor acceptor_;
    bench::DetectService& service_;
    Timeouts timeouts_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int threads =
        argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
    signal(SIGPIPE, SIG_IGN);

    auto service = bench::DetectService::Open();
    if (!service.ok()) {
        std::fprintf(stderr, "%s\n", service.error().text().c_str());
        return 1;
    }
    const auto& c = service::Cfg();
    const Timeouts timeouts{std::chrono::seconds(std::max(1, c.HTTP_HEADER_TIMEOUT)),
                            std::chrono::seconds(std::max(1, c.HTTP_WRITE_TIMEOUT))};

    asio::io_context ioc(std::max(1, threads));
    beast::error_code ec;
    tcp::acceptor acceptor(asio::make_strand(ioc));
    const tcp::endpoint endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(std::max(1, c.HTTP_LISTEN_BACKLOG), ec);
    if (ec) {
        std::fprintf(stderr, "cannot serve on port %d: %s\n", port, ec.message().c_str());
        return 1;
    }
    std::make_shared<Listener>(ioc, std::move(acceptor), **service, timeouts)->Accept();

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&ioc](beast::error_code, int) { ioc.stop(); });

    std::printf("serving on port %d with %d threads\n", port, threads);
    std::fflush(stdout);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
    return 0;
}

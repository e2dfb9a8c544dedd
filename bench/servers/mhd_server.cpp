// POST /detect_country/:number served by libmicrohttpd: its epoll loop in a pool of internal
// threads (one per processor unless given), each thread accepting and serving its own
// connections; handlers run on those threads. Used by bench/http_servers only.
//
//   detect_mhd_server PORT [THREADS]     (in a folder with tessal-service.yaml and ds.yaml)
//
// A connection is closed after HTTP_KEEP_ALIVE_TIMEOUT seconds without a byte from its client
// (libmicrohttpd's one timeout: any byte starts it again, so there is no overall header
// deadline); at most 16,384 connections, a listen backlog of HTTP_LISTEN_BACKLOG.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/servers/detect_answer.h"
#include "service/config.h"

namespace {

constexpr unsigned kMaxConnections = 16384;

// Per-request state, from the first call of the handler to the completion callback.
struct RequestState {
    size_t body_bytes = 0;
};

std::string RemoteAddr(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "";
    if (info == nullptr || info->client_addr == nullptr) return text;
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof text);
    return text;
}

MHD_Result Queue(MHD_Connection* connection, int status, const std::string& body, bool json) {
    MHD_Response* res = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (res == nullptr) return MHD_NO;
    if (json) MHD_add_response_header(res, "Content-Type", bench::kJsonContentType);
    MHD_Result r = MHD_queue_response(connection, static_cast<unsigned>(status), res);
    MHD_destroy_response(res);
    return r;
}

MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/, size_t* upload_data_size,
                  void** con_cls) {
    auto* service = static_cast<bench::DetectService*>(cls);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (state == nullptr) {  // headers are in; the body (if any) comes in the next calls
        *con_cls = new RequestState();
        return MHD_YES;
    }
    if (*upload_data_size != 0) {  // the route reads no body: count it and drop it
        state->body_bytes += *upload_data_size;
        *upload_data_size = 0;
        if (state->body_bytes > bench::kMaxBodyBytes)
            return Queue(connection, 413, R"({"error":"request body too large"})", true);
        return MHD_YES;
    }
    if (state->body_bytes > bench::kMaxBodyBytes) return MHD_YES;  // already answered
    // libmicrohttpd gives the path %-decoded and without the query string.
    auto a = service->Answer(method, url, RemoteAddr(connection));
    return Queue(connection, a.status, a.body, !a.body.empty());
}

void Completed(void* /*cls*/, MHD_Connection* /*connection*/, void** con_cls,
               MHD_RequestTerminationCode /*toe*/) {
    delete static_cast<RequestState*>(*con_cls);
    *con_cls = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const unsigned threads =
        argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto service = bench::DetectService::Open();
    if (!service.ok()) {
        std::fprintf(stderr, "%s\n", service.error().text().c_str());
        return 1;
    }
    const auto& c = service::Cfg();
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_ERROR_LOG,
        static_cast<uint16_t>(port), nullptr, nullptr, &Handle, service->get(),
        MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, threads), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(std::max(1, c.HTTP_KEEP_ALIVE_TIMEOUT)), MHD_OPTION_CONNECTION_LIMIT,
        kMaxConnections, MHD_OPTION_LISTEN_BACKLOG_SIZE,
        static_cast<unsigned>(c.HTTP_LISTEN_BACKLOG), MHD_OPTION_NOTIFY_COMPLETED, &Completed,
        nullptr, MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "cannot serve on port %d\n", port);
        return 1;
    }
    std::printf("serving on port %d with %u threads\n", port, threads);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    MHD_stop_daemon(daemon);
    return 0;
}

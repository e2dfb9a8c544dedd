/*
 * Prepares a temporary run folder, writes the service's two YAML files into it, starts the binary
 * there and watches it through its log file. The constructor picks a port, rewrites the settings
 * and calls Launch, again with another port if that one was taken. Launch, StopWith and the
 * destructor share pid_, which goes back to -1 once the child has been reaped, so that no later
 * signal goes to a reused process id. Output is read from service.log afresh at each call.
 */
#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_db.h"

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "importer-test-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    path_ = p ? p : "";
    // mkdtemp creates the folder for its owner only. Opening it lets a process of another user
    // work inside, such as the pg_ctl that PrivateServer runs as postgres when the tests run as
    // root.
    std::filesystem::permissions(path_, std::filesystem::perms::all);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string TestDsSection(const std::string& name, const std::string& conninfo) {
    std::map<std::string, std::string> kv;
    std::istringstream in(conninfo.empty() ? TestConninfo() : conninfo);
    std::string tok;
    // Tokens end at blanks and split at their first '=', so a value may hold '=' but no blank. A
    // key that is absent, such as password, comes out as empty text through operator[].
    while (in >> tok) {
        auto eq = tok.find('=');
        if (eq != std::string::npos) kv[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    std::ostringstream o;
    o << name << ":\n"
      << "  host: " << kv["host"] << "\n"
      << "  port: " << kv["port"] << "\n"
      << "  user: " << kv["user"] << "\n"
      << "  password: \"" << kv["password"] << "\"\n"
      << "  database: " << kv["dbname"] << "\n";
    return o.str();
}

int64_t ProcessStatusKiB(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // The colon makes the whole field name match. For "VmRSS:   1234 kB", stoll skips the blanks,
    // stops at the unit and gives 1234.
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    return -1;
}

int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads back its choice.
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

ServiceProcess::ServiceProcess(WithDataSource, const std::string& ds,
                               std::map<std::string, std::string> extra) {
    std::string ds_yaml = ds;
    std::filesystem::create_directories(ErrorsDir());
    std::filesystem::create_directories(UploadDir());
    std::map<std::string, std::string> cfg = {
        {"IMPORT_JOBS", "2"},
        {"IMPORT_PARALLEL_WORKERS", "2"},
        {"IMPORT_ERRORS_DIR", ErrorsDir()},
        {"IMPORT_UPLOAD_DIR", UploadDir()},
        {"N2G_DATABASE", std::string(IMPORTER_SOURCE_DIR) + "/db/data/names"},
        {"NPANXX_LATA_CSV", std::string(IMPORTER_SOURCE_DIR) + "/db/data/npanxx_lata.csv"},
    };
    // Applied after the defaults, so a caller's value replaces the default of the same key.
    for (auto& [k, v] : extra) cfg[k] = v;
    if (ds_yaml.empty())
        ds_yaml = TestDsSection("sms_master") +
                  "tessal_event:\n  host: 127.0.0.1\n  port: 9000\n  database: tessal\n";
    dir_.Write("ds.yaml", ds_yaml);

    // The port is free when FreePort looks, but any other process (a service of another test
    // program, an outgoing connection) may take it before this service binds it. A start that
    // fails for that reason is made again on another port; a port counts as this service's only
    // once its own log says it listens there, so a stranger on the port is never taken for it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = FreePort();
        // Set on each attempt and after the extra settings, so an HTTP_PORT given there has no
        // effect.
        cfg["HTTP_PORT"] = "\"" + std::to_string(port) + "\"";
        std::string yaml;
        for (auto& [k, v] : cfg) yaml += k + ": " + v + "\n";
        dir_.Write("tessal-service.yaml", yaml);
        // port_ is set only on success; after a failure, or five taken ports, it stays 0 and
        // Started() is false.
        switch (Launch(port)) {
            case LaunchResult::kStarted:
                port_ = port;
                return;
            case LaunchResult::kPortTaken:
                continue;
            case LaunchResult::kFailed:
                return;
        }
    }
}

ServiceProcess::LaunchResult ServiceProcess::Launch(int port) {
    pid_ = ::fork();
    if (pid_ == 0) {
        // The child runs inside the folder that holds its YAML files.
        if (::chdir(dir_.path().c_str()) != 0) _exit(127);
        // Truncating matters on a retry: the bind error left by the last attempt would otherwise
        // be found in this one's log.
        int fd = ::open("service.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(IMPORTER_BINARY, IMPORTER_BINARY, static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit skips the exit handlers and stdio buffers copied from
        // the test program.
        _exit(127);
    }
    const std::string listening = "Listening on 0.0.0.0:" + std::to_string(port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child that has ended is noticed at once instead of at the deadline, and its log tells
        // a taken port from other failures.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return Output().find("bind: address already in use") != std::string::npos
                       ? LaunchResult::kPortTaken
                       : LaunchResult::kFailed;
        }
        if (Output().find(listening) != std::string::npos) {
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(0, 200000);
            // Any HTTP response will do, whatever its status: it shows that requests are being
            // answered.
            if (auto r = c.Get("/import/0/errors")) return LaunchResult::kStarted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return LaunchResult::kFailed;  // still starting after 30 s: the destructor kills it
}

ServiceProcess::~ServiceProcess() {
    // Killing and reaping come before dir_ is destroyed, so the process is gone when its folder is
    // removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

int ServiceProcess::StopWith(int sig, int seconds) {
    // Also the result of a second call after the process has ended.
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;  // the destructor kills it
}

bool ServiceProcess::WaitForOutput(const std::string& text, int seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Searches the whole log, so text printed before the call counts too.
        if (Output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string ServiceProcess::Output() const {
    std::ifstream in(dir_.path() + "/service.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::unique_ptr<httplib::Client> ServiceProcess::Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(120, 0);
    c->set_write_timeout(120, 0);
    return c;
}

}  // namespace testsupport

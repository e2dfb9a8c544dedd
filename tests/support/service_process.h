#pragma once
// Runs the built service binary as a child process against the test database, in a private
// run folder with its own tessal-service.yaml, ds.yaml, error and upload directories.

#include <httplib.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// The test database's connection settings (or those of `conninfo`) as ds.yaml lines.
std::string TestDsSection(const std::string& name = "sms_master", const std::string& conninfo = "");

// Selects the constructor that takes the text of the data-source file.
struct WithDataSource {};

class ServiceProcess {
public:
    // `extra` settings are added to tessal-service.yaml (key -> YAML value text).
    explicit ServiceProcess(std::map<std::string, std::string> extra = {})
        : ServiceProcess(WithDataSource{}, "", std::move(extra)) {}
    // The same with this data-source file (ds.yaml text) instead of the test database's.
    ServiceProcess(WithDataSource, const std::string& ds_yaml,
                   std::map<std::string, std::string> extra);
    ~ServiceProcess();

    bool Started() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string& dir() const { return dir_.path(); }
    std::string ErrorsDir() const { return dir_.path() + "/errors"; }
    std::string UploadDir() const { return dir_.path() + "/uploads"; }
    std::string Output() const;  // what the process printed so far
    std::unique_ptr<httplib::Client> Client() const;
    pid_t pid() const { return pid_; }
    // Sends `sig` and waits up to `seconds` for the process to end. Its exit code, or -1 when it
    // was ended by a signal or is still running (it is then killed).
    int StopWith(int sig, int seconds);
    // Waits up to `seconds` until the output holds `text`.
    bool WaitForOutput(const std::string& text, int seconds = 60) const;

private:
    enum class LaunchResult { kStarted, kPortTaken, kFailed };
    // Starts the binary with the settings written in dir_ and waits until it serves on `port`.
    LaunchResult Launch(int port);

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A free TCP port on 127.0.0.1.
int FreePort();

// A memory field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
int64_t ProcessStatusKiB(pid_t pid, std::string_view field);

}  // namespace testsupport

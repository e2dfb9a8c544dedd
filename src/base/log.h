#pragma once
// The process logger: text lines on standard output at debug level and above, each with
// time, level, message and optional fields (key=value). Messages and field values are escaped
// (EscapeLogText), so text taken from a request can never start a line of its own.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

using LogFields = std::vector<std::pair<std::string, std::string>>;

// A logger with fixed fields, e.g. Logger().With("import", id).With("worker", n).
class Logger {
public:
    Logger() = default;
    explicit Logger(LogFields fields) : fields_(std::move(fields)) {}

    template <class V>
    Logger With(std::string key, const V& value) const {
        LogFields f = fields_;
        f.emplace_back(std::move(key), fmt::format("{}", value));
        return Logger(std::move(f));
    }

    void Log(LogLevel level, std::string_view msg) const;
    void Trace(std::string_view msg) const { Log(LogLevel::Trace, msg); }
    void Debug(std::string_view msg) const { Log(LogLevel::Debug, msg); }
    void Info(std::string_view msg) const { Log(LogLevel::Info, msg); }
    void Warn(std::string_view msg) const { Log(LogLevel::Warn, msg); }
    void Error(std::string_view msg) const { Log(LogLevel::Error, msg); }

    const LogFields& fields() const { return fields_; }

private:
    LogFields fields_;
};

// The process-wide logger without fields.
const Logger& Log();

// Line format of the process logger. Text: "time level message key=value ...". JSON: one object
// per line, {"time": ..., "level": ..., "msg": ..., then each field as a text member}.
enum class LogFormat { kText, kJson };
// Switches the format for every later line (at start-up).
void SetLogFormat(LogFormat format);

// Utility-code logging interface (used by the file readers).
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void Trace(std::string_view v) = 0;
    virtual void Debug(std::string_view v) = 0;
    virtual void Info(std::string_view v) = 0;
    virtual void Warn(std::string_view v) = 0;
    virtual void Error(std::string_view v) = 0;
    [[noreturn]] virtual void Fatal(std::string_view v) = 0;  // logs, then exits with status 1
    [[noreturn]] virtual void Panic(std::string_view v) = 0;  // logs, then throws
};

class StdLogger final : public ILogger {
public:
    void Trace(std::string_view v) override;
    void Debug(std::string_view v) override;
    void Info(std::string_view v) override;
    void Warn(std::string_view v) override;
    void Error(std::string_view v) override;
    [[noreturn]] void Fatal(std::string_view v) override;
    [[noreturn]] void Panic(std::string_view v) override;
};

// The utility code's package-wide logger (a StdLogger).
ILogger& UtilLogger();

// `text` with every control character written as an escape (\n, \r, \t, \xNN), and the
// Unicode line breaks NEL, LS and PS as \u0085, \u2028, \u2029; other bytes stay as they are.
std::string EscapeLogText(std::string_view text);

// Durations printed with unit suffixes: 850ms, 1.5s, 1m2.5s, 2h0m1s, 120µs.
std::string FormatDuration(double seconds);

}  // namespace base

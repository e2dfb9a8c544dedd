/*
 * Turns a message and its fields into one line and writes it to standard output through a single
 * shared spdlog logger. Logger::Log reads the format flag on each call and builds either escaped
 * key=value text or JSON members; the sink's pattern then puts time and level in front. The
 * StdLogger methods forward to the same root logger, so utility code and the rest share one format
 * and one output.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace base {
namespace {

constexpr const char* kTextPattern = "%Y-%m-%dT%H:%M:%S.%e%z %^%l%$ %v";
// The payload replaces %v directly inside the braces, so it must already be a list of JSON
// members, such as "msg":"done","import":"7". JsonMembers builds it in that form.
constexpr const char* kJsonPattern = R"({"time":"%Y-%m-%dT%H:%M:%S.%e%z","level":"%l",%v})";

// Never destroyed: detached tasks may log while the process exits.
spdlog::logger& Sink() {
    static auto* logger = new std::shared_ptr<spdlog::logger>([] {
        auto l = spdlog::stdout_logger_mt("importer");
        l->set_pattern(kTextPattern);
        // spdlog's default level is info, which would drop trace and debug lines. Flushing from
        // trace upwards pushes each line out at once, so none waits in a buffer when the process
        // ends.
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }());
    return **logger;
}

spdlog::level::level_enum ToSpd(LogLevel l) {
    switch (l) {
        case LogLevel::Trace:
            return spdlog::level::trace;
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warn:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::atomic<bool> gJsonLines{false};

// Returns `s` as a quoted JSON string. The replace handler turns malformed UTF-8 into U+FFFD; the
// default handler would throw out of the logging call.
std::string JsonText(std::string_view s) {
    return nlohmann::json(std::string(s))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The members after time and level: "msg" and the fields (a field named like one of the three
// fixed members gets the prefix "field.").
std::string JsonMembers(std::string_view msg, const LogFields& fields) {
    std::string out = "\"msg\":" + JsonText(msg);
    for (const auto& [k, v] : fields) {
        const bool clash = k == "time" || k == "level" || k == "msg";
        out += ',';
        out += JsonText(clash ? "field." + k : k);
        out += ':';
        out += JsonText(v);
    }
    return out;
}

}  // namespace

// Flag and pattern must change together. A line logged by another thread between the two steps
// would put one format's payload into the other's pattern, hence the call at start-up.
void SetLogFormat(LogFormat format) {
    gJsonLines.store(format == LogFormat::kJson);
    Sink().set_pattern(format == LogFormat::kJson ? kJsonPattern : kTextPattern);
}

std::string EscapeLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for values
        // below 0x20, so UTF-8 text would be escaped as control characters.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            // The remaining control bytes take two hex digits: 0x1b is written as \x1b.
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";  // NEL
            // Skips the second byte of the pair, which would otherwise be appended raw after its
            // escape.
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Logger::Log(LogLevel level, std::string_view msg) const {
    // Here and below the finished text is an argument for "{}", not the format string, so braces
    // in a message print as they are.
    if (gJsonLines.load(std::memory_order_relaxed))
        return Sink().log(ToSpd(level), "{}", JsonMembers(msg, fields_));
    std::string line = EscapeLogText(msg);
    for (const auto& [k, v] : fields_) {
        line += ' ';
        line += EscapeLogText(k);
        line += '=';
        line += EscapeLogText(v);
    }
    Sink().log(ToSpd(level), "{}", line);
}

const Logger& Log() {
    static const Logger root;
    return root;
}

void StdLogger::Trace(std::string_view v) { Log().Trace(v); }
void StdLogger::Debug(std::string_view v) { Log().Debug(v); }
void StdLogger::Info(std::string_view v) { Log().Info(v); }
void StdLogger::Warn(std::string_view v) { Log().Warn(v); }
void StdLogger::Error(std::string_view v) { Log().Error(v); }
// Logged at error level, since LogLevel has nothing higher. std::exit runs static destructors but
// does not unwind the callers' stack, so their local objects are not destroyed.
void StdLogger::Fatal(std::string_view v) {
    Log().Log(LogLevel::Error, v);
    std::exit(1);
}
void StdLogger::Panic(std::string_view v) {
    Log().Log(LogLevel::Error, v);
    throw std::runtime_error(std::string(v));
}

ILogger& UtilLogger() {
    static StdLogger logger;
    return logger;
}

std::string FormatDuration(double seconds) {
    if (seconds <= 0) return "0s";
    if (seconds < 1e-6) return fmt::format("{:g}ns", std::round(seconds * 1e9));
    if (seconds < 1e-3) return fmt::format("{:g}µs", std::round(seconds * 1e9) / 1e3);
    if (seconds < 1) return fmt::format("{:g}ms", std::round(seconds * 1e6) / 1e3);
    auto trim = [](double v) { return fmt::format("{:g}", std::round(v * 1000) / 1000); };
    if (seconds < 60) return trim(seconds) + "s";
    // Hours and minutes come from whole seconds in integer arithmetic, and the fraction rejoins
    // only the seconds: 3725.5 splits into h = 1, m = 125 / 60 = 2 and s = 5.5, printed as
    // "1h2m5.5s".
    long long whole = static_cast<long long>(seconds);
    double frac = seconds - static_cast<double>(whole);
    long long h = whole / 3600, m = (whole % 3600) / 60;
    double s = static_cast<double>(whole % 60) + frac;
    if (h > 0) return fmt::format("{}h{}m{}s", h, m, trim(s));
    return fmt::format("{}m{}s", m, trim(s));
}

}  // namespace base

#pragma once
// A small metrics registry rendered in the Prometheus text exposition format (version 0.0.4)
// (prometheus-cpp, the usual library, has no Debian 12 package; this covers what we need):
// counters, gauges and histograms in families with fixed label names.
//
//   metrics::Registry reg;
//   auto& requests = reg.Counter("importer_http_requests_total", "HTTP requests.", {"route"});
//   requests.With({"/upload"}).Add();
//   std::string text = reg.Render();
//
// Label values must come from fixed sets (route patterns, kinds, statuses), never from request
// data. As a safety net a family holds at most kMaxSeries series; values beyond that fold into
// one series whose labels all read "other".

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

inline constexpr size_t kMaxSeries = 500;

enum class Type { kCounter, kGauge, kHistogram };

// One labelled series of a family. Counter: Add; gauge: Set and Add; histogram: Observe.
class Series {
public:
    explicit Series(const std::vector<double>* bounds);
    void Add(double v = 1);
    void Set(double v);
    void Observe(double v);

    double Value() const { return value_.load(std::memory_order_relaxed); }
    // Histogram: cumulative counts per bound (the last is +Inf), the sum and the count.
    std::vector<uint64_t> Buckets() const;
    double Sum() const { return sum_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
    const std::vector<double>* bounds_;                // histograms only
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bound, then +Inf (not cumulative)
    std::atomic<double> sum_{0};
};

class Family {
public:
    Family(std::string name, std::string help, Type type, std::vector<std::string> labels,
           std::vector<double> bounds = {});

    // The series for these label values (in the order of the label names), made on first use.
    Series& With(std::initializer_list<std::string_view> values);
    Series& WithValues(std::vector<std::string> values);
    // The one series of a family without labels.
    Series& Only() { return WithValues({}); }

    void Render(std::string& out) const;
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::string help_;
    Type type_;
    std::vector<std::string> labels_;
    std::vector<double> bounds_;
    mutable std::mutex mtx_;
    std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
};

class Registry {
public:
    Family& Counter(std::string name, std::string help, std::vector<std::string> labels = {});
    Family& Gauge(std::string name, std::string help, std::vector<std::string> labels = {});
    Family& Histogram(std::string name, std::string help, std::vector<std::string> labels,
                      std::vector<double> bounds);
    // Runs before every Render (gauges read from live objects).
    void AddCollector(std::function<void()> collect);

    std::string Render() const;

private:
    Family& Add(std::unique_ptr<Family> f);
    mutable std::mutex mtx_;
    std::vector<std::unique_ptr<Family>> families_;
    std::vector<std::function<void()>> collectors_;
};

// Content-Type of the rendered text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label values and help texts escaped as the exposition format wants them.
std::string EscapeLabelValue(std::string_view v);
// A sample value: integers without a fraction, +Inf/-Inf/NaN spelled out.
std::string FormatValue(double v);

}  // namespace metrics

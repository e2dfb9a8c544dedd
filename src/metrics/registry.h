#pragma once
// The metrics registry: prometheus-cpp's registry, families and text serializer, with the label
// rules of this service. Rendered in the Prometheus text exposition format (version 0.0.4).
//
//   metrics::Registry reg;
//   auto& requests = reg.Counter("importer_http_requests_total", "HTTP requests.", {"route"});
//   requests.With({"/upload"}).Increment();
//   std::string text = reg.Render();
//
// A family has fixed label names; its series are asked for by their values, in the order of the
// names. Label values must come from fixed sets (route patterns, kinds, statuses), never from
// request data. As a safety net a family holds at most kMaxSeries series; values beyond that
// fold into one series whose labels all read "other". Asking for a family whose name is already
// registered gives the registered one.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstddef>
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

// Content-Type of the rendered text.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// One family: T is prometheus::Counter, prometheus::Gauge or prometheus::Histogram.
template <typename T>
class Family {
public:
    Family(prometheus::Family<T>& family, std::vector<std::string> labels,
           std::vector<double> bounds);

    // The series for these label values (in the order of the label names), made on first use.
    T& With(std::initializer_list<std::string_view> values);
    T& WithValues(std::vector<std::string> values);
    // The one series of a family without labels.
    T& Only() { return WithValues({}); }

private:
    prometheus::Family<T>& family_;
    const std::vector<std::string> labels_;
    const std::vector<double> bounds_;  // histograms only
    std::mutex mtx_;
    std::map<std::vector<std::string>, T*> series_;
};

using CounterFamily = Family<prometheus::Counter>;
using GaugeFamily = Family<prometheus::Gauge>;
using HistogramFamily = Family<prometheus::Histogram>;

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    CounterFamily& Counter(const std::string& name, const std::string& help,
                           std::vector<std::string> labels = {});
    GaugeFamily& Gauge(const std::string& name, const std::string& help,
                       std::vector<std::string> labels = {});
    HistogramFamily& Histogram(const std::string& name, const std::string& help,
                               std::vector<std::string> labels, std::vector<double> bounds);
    // Runs before every Render (gauges read from live objects).
    void AddCollector(std::function<void()> collect);

    // Runs the collectors, then serializes every family. One render at a time, so that
    // collectors never run concurrently.
    std::string Render() const;

private:
    template <typename T>
    Family<T>& Add(std::map<std::string, std::unique_ptr<Family<T>>>& families,
                   const std::string& name, const std::string& help,
                   std::vector<std::string> labels, std::vector<double> bounds);

    std::unique_ptr<prometheus::Registry> reg_;
    mutable std::mutex mtx_;
    std::map<std::string, std::unique_ptr<CounterFamily>> counters_;
    std::map<std::string, std::unique_ptr<GaugeFamily>> gauges_;
    std::map<std::string, std::unique_ptr<HistogramFamily>> histograms_;
    std::vector<std::function<void()>> collectors_;
    mutable std::mutex render_mtx_;
};

}  // namespace metrics

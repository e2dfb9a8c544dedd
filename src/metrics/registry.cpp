/*
 * Puts a thin layer over the prometheus-cpp registry that takes label values by position and
 * limits the series of each family. A family is created on the first request for its name and a
 * series on the first use of its values; later calls return the same objects. Rendering first runs
 * the collectors, which refresh figures, and then serializes everything.
 */
#include "metrics/registry.h"

#include <prometheus/text_serializer.h>

#include <type_traits>
#include <utility>

namespace metrics {
namespace {

// The serializer writes help texts as given; the exposition format wants backslashes and line
// breaks escaped.
std::string EscapeHelp(std::string_view help) {
    std::string out;
    out.reserve(help.size());
    // A single pass over the input keeps the backslash added for a line break from being escaped
    // again.
    for (char c : help) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

template <typename T>
Family<T>::Family(prometheus::Family<T>& family, std::vector<std::string> labels,
                  std::vector<double> bounds)
    : family_(family), labels_(std::move(labels)), bounds_(std::move(bounds)) {}

template <typename T>
T& Family<T>::With(std::initializer_list<std::string_view> values) {
    std::vector<std::string> v;
    v.reserve(values.size());
    for (auto s : values) v.emplace_back(s);
    return WithValues(std::move(v));
}

template <typename T>
T& Family<T>::WithValues(std::vector<std::string> values) {
    std::vector<std::string> key = std::move(values);
    // Missing values become empty strings and surplus ones are dropped, so each label has exactly
    // one value below.
    key.resize(labels_.size());
    // Held from lookup to insertion, so two threads cannot both create the same series.
    std::lock_guard lk(mtx_);
    auto it = series_.find(key);
    if (it != series_.end()) return *it->second;
    // At the limit, known combinations keep their series and new ones share one whose labels are
    // all "other". That shared series may itself be added past the limit, but only once.
    if (series_.size() >= kMaxSeries) {
        key.assign(labels_.size(), "other");
        it = series_.find(key);
        if (it != series_.end()) return *it->second;
    }
    prometheus::Labels labels;
    for (size_t i = 0; i < labels_.size(); ++i) labels.emplace(labels_[i], key[i]);
    T* series = nullptr;
    // Only histograms take bucket bounds; if constexpr keeps the call that does not fit T from
    // being compiled.
    if constexpr (std::is_same_v<T, prometheus::Histogram>)
        series = &family_.Add(labels, bounds_);
    else
        series = &family_.Add(labels);
    series_.emplace(std::move(key), series);
    return *series;
}

// The template bodies live in this source file, so the types that other files link against must be
// instantiated here.
template class Family<prometheus::Counter>;
template class Family<prometheus::Gauge>;
template class Family<prometheus::Histogram>;

// ---------------------------------------------------------------------------------------------

Registry::Registry() : reg_(std::make_unique<prometheus::Registry>()) {}

Registry::~Registry() = default;

template <typename T>
Family<T>& Registry::Add(std::map<std::string, std::unique_ptr<Family<T>>>& families,
                         const std::string& name, const std::string& help,
                         std::vector<std::string> labels, std::vector<double> bounds) {
    std::lock_guard lk(mtx_);
    auto& slot = families[name];
    // A repeated name returns the existing family and ignores the help, labels and bounds passed
    // this time.
    if (!slot) {
        auto& family =
            prometheus::detail::Builder<T>().Name(name).Help(EscapeHelp(help)).Register(*reg_);
        slot = std::make_unique<Family<T>>(family, std::move(labels), std::move(bounds));
    }
    return *slot;
}

CounterFamily& Registry::Counter(const std::string& name, const std::string& help,
                                 std::vector<std::string> labels) {
    return Add(counters_, name, help, std::move(labels), {});
}

GaugeFamily& Registry::Gauge(const std::string& name, const std::string& help,
                             std::vector<std::string> labels) {
    return Add(gauges_, name, help, std::move(labels), {});
}

HistogramFamily& Registry::Histogram(const std::string& name, const std::string& help,
                                     std::vector<std::string> labels, std::vector<double> bounds) {
    return Add(histograms_, name, help, std::move(labels), std::move(bounds));
}

void Registry::AddCollector(std::function<void()> collect) {
    std::lock_guard lk(mtx_);
    collectors_.push_back(std::move(collect));
}

std::string Registry::Render() const {
    // Renders run one at a time, so collectors do not overlap; a collector must not call Render
    // itself.
    std::lock_guard render(render_mtx_);
    std::vector<std::function<void()>> collectors;
    {
        std::lock_guard lk(mtx_);
        // Working on a copy frees mtx_ before the collectors run, so they may ask this registry
        // for families without a deadlock.
        collectors = collectors_;
    }
    for (const auto& c : collectors) c();
    return prometheus::TextSerializer().Serialize(reg_->Collect());
}

}  // namespace metrics

#include "metrics/registry.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace metrics {
namespace {

std::string EscapeHelp(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

const char* TypeName(Type t) {
    switch (t) {
        case Type::kCounter:
            return "counter";
        case Type::kGauge:
            return "gauge";
        case Type::kHistogram:
            return "histogram";
    }
    return "untyped";
}

// {a="x",b="y"} with an optional extra label (le for buckets); empty when there are none.
std::string LabelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        out += out.empty() ? "{" : ",";
        out += names[i];
        out += "=\"";
        out += EscapeLabelValue(i < values.size() ? values[i] : "");
        out += '"';
    }
    if (!extraName.empty()) {
        out += out.empty() ? "{" : ",";
        out += extraName;
        out += "=\"";
        out += extraValue;
        out += '"';
    }
    if (!out.empty()) out += '}';
    return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string FormatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        return fmt::format("{}", static_cast<int64_t>(v));
    return fmt::format("{}", v);
}

// ---------------------------------------------------------------------------------------------

Series::Series(const std::vector<double>* bounds) : bounds_(bounds) {
    if (bounds_) {
        counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1);
        for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0);
    }
}

void Series::Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }

void Series::Set(double v) { value_.store(v, std::memory_order_relaxed); }

void Series::Observe(double v) {
    if (!bounds_) return;
    size_t i = 0;
    while (i < bounds_->size() && v > (*bounds_)[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<uint64_t> Series::Buckets() const {
    std::vector<uint64_t> out;
    if (!bounds_) return out;
    uint64_t running = 0;
    for (size_t i = 0; i <= bounds_->size(); ++i) {
        running += counts_[i].load(std::memory_order_relaxed);
        out.push_back(running);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> labels,
               std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      labels_(std::move(labels)),
      bounds_(std::move(bounds)) {}

Series& Family::With(std::initializer_list<std::string_view> values) {
    std::vector<std::string> v;
    v.reserve(values.size());
    for (auto s : values) v.emplace_back(s);
    return WithValues(std::move(v));
}

Series& Family::WithValues(std::vector<std::string> values) {
    std::vector<std::string> key = std::move(values);
    key.resize(labels_.size());
    std::lock_guard lk(mtx_);
    auto it = series_.find(key);
    if (it != series_.end()) return *it->second;
    if (series_.size() >= kMaxSeries) key.assign(labels_.size(), "other");
    auto& slot = series_[key];
    if (!slot) slot = std::make_unique<Series>(type_ == Type::kHistogram ? &bounds_ : nullptr);
    return *slot;
}

void Family::Render(std::string& out) const {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, EscapeHelp(help_), name_,
                       TypeName(type_));
    std::lock_guard lk(mtx_);
    for (const auto& [values, s] : series_) {
        if (type_ != Type::kHistogram) {
            out += name_ + LabelText(labels_, values) + ' ' + FormatValue(s->Value()) + '\n';
            continue;
        }
        const auto buckets = s->Buckets();
        for (size_t i = 0; i < buckets.size(); ++i) {
            const std::string le = i < bounds_.size() ? FormatValue(bounds_[i]) : "+Inf";
            out += name_ + "_bucket" + LabelText(labels_, values, "le", le) + ' ' +
                   std::to_string(buckets[i]) + '\n';
        }
        out += name_ + "_sum" + LabelText(labels_, values) + ' ' + FormatValue(s->Sum()) + '\n';
        out += name_ + "_count" + LabelText(labels_, values) + ' ' +
               std::to_string(buckets.empty() ? 0 : buckets.back()) + '\n';
    }
}

// ---------------------------------------------------------------------------------------------

Family& Registry::Add(std::unique_ptr<Family> f) {
    std::lock_guard lk(mtx_);
    families_.push_back(std::move(f));
    return *families_.back();
}

Family& Registry::Counter(std::string name, std::string help, std::vector<std::string> labels) {
    return Add(std::make_unique<Family>(std::move(name), std::move(help), Type::kCounter,
                                        std::move(labels)));
}

Family& Registry::Gauge(std::string name, std::string help, std::vector<std::string> labels) {
    return Add(std::make_unique<Family>(std::move(name), std::move(help), Type::kGauge,
                                        std::move(labels)));
}

Family& Registry::Histogram(std::string name, std::string help, std::vector<std::string> labels,
                            std::vector<double> bounds) {
    return Add(std::make_unique<Family>(std::move(name), std::move(help), Type::kHistogram,
                                        std::move(labels), std::move(bounds)));
}

void Registry::AddCollector(std::function<void()> collect) {
    std::lock_guard lk(mtx_);
    collectors_.push_back(std::move(collect));
}

std::string Registry::Render() const {
    std::vector<std::function<void()>> collectors;
    std::vector<const Family*> families;
    {
        std::lock_guard lk(mtx_);
        collectors = collectors_;
        for (const auto& f : families_) families.push_back(f.get());
    }
    for (const auto& c : collectors) c();
    std::string out;
    for (const Family* f : families) f->Render(out);
    return out;
}

}  // namespace metrics

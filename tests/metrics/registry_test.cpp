// The metrics registry and its text exposition.
#include "metrics/registry.h"

#include <gtest/gtest.h>

namespace {

TEST(MetricsRegistry, RendersCountersGaugesAndHistograms) {
    metrics::Registry reg;
    auto& c = reg.Counter("t_requests_total", "Requests.\nBy route.", {"route", "status"});
    c.With({"/a", "200"}).Add();
    c.With({"/a", "200"}).Add(2);
    c.With({"/b\"x\\", "500"}).Add();
    auto& jobs = reg.Gauge("t_jobs", "Jobs.");
    auto& h = reg.Histogram("t_seconds", "Latency.", {"route"}, {0.125, 1});
    for (double v : {0.0625, 0.125, 0.5, 8.0}) h.With({"/a"}).Observe(v);
    int collected = 0;
    reg.AddCollector([&] {
        jobs.Only().Set(3);
        ++collected;
    });

    const std::string want =
        "# HELP t_requests_total Requests.\\nBy route.\n"
        "# TYPE t_requests_total counter\n"
        "t_requests_total{route=\"/a\",status=\"200\"} 3\n"
        "t_requests_total{route=\"/b\\\"x\\\\\",status=\"500\"} 1\n"
        "# HELP t_jobs Jobs.\n"
        "# TYPE t_jobs gauge\n"
        "t_jobs 3\n"
        "# HELP t_seconds Latency.\n"
        "# TYPE t_seconds histogram\n"
        "t_seconds_bucket{route=\"/a\",le=\"0.125\"} 2\n"
        "t_seconds_bucket{route=\"/a\",le=\"1\"} 3\n"
        "t_seconds_bucket{route=\"/a\",le=\"+Inf\"} 4\n"
        "t_seconds_sum{route=\"/a\"} 8.6875\n"
        "t_seconds_count{route=\"/a\"} 4\n";
    const std::string got = reg.Render();
    EXPECT_EQ(collected, 1);
    EXPECT_EQ(got, want);
}

TEST(MetricsRegistry, SeriesBeyondTheCapFoldIntoOther) {
    metrics::Registry reg;
    auto& c = reg.Counter("t_total", "x", {"route"});
    for (size_t i = 0; i < metrics::kMaxSeries + 20; ++i) c.With({std::to_string(i)}).Add();
    const std::string text = reg.Render();
    EXPECT_NE(text.find("t_total{route=\"other\"} 20\n"), std::string::npos);
    EXPECT_EQ(text.find("route=\"" + std::to_string(metrics::kMaxSeries) + "\""),
              std::string::npos);
}

}  // namespace

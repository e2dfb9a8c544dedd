// The metrics registry and its text exposition.
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The lines of a rendered text, sorted: the order of series within a family is not fixed.
std::vector<std::string> SortedLines(const std::string& text) {
    // getline takes the line ends off, so a missing newline at the end makes no difference.
    // Sorting loses the order of the lines, which is why a test that cares about order has to
    // search the unsorted text.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(MetricsRegistry, RendersCountersGaugesAndHistograms) {
    metrics::Registry reg;
    auto& c =
        reg.Counter("t_requests_total", "Requests.\nBy route \\ status.", {"route", "status"});
    // Equal label values lead to the same series, so this and the next line add up to 1 + 2 = 3.
    // The values go in the order in which the label names were given.
    c.With({"/a", "200"}).Increment();
    c.With({"/a", "200"}).Increment(2);
    // A quote, a backslash and a newline in one label value: each must come out escaped, or the
    // sample would break off or spill onto a second line.
    c.With({"/b\"x\\\ny", "500"}).Increment();
    auto& jobs = reg.Gauge("t_jobs", "Jobs.");
    auto& h = reg.Histogram("t_seconds", "Latency.", {"route"}, {0.125, 1});
    // Buckets are cumulative and their upper bounds inclusive: 0.0625 and 0.125 give 2 at le
    // 0.125, 0.5 makes 3 at le 1, and 8.0 is counted at +Inf alone, giving 4. These values are
    // exact in binary, so the sum is exactly 8.6875.
    for (double v : {0.0625, 0.125, 0.5, 8.0}) h.With({"/a"}).Observe(v);
    int collected = 0;
    // Render runs the collector before the gauge's sample is written, so the value set here is
    // already in that text. The lambda holds references to locals, which must outlive the last
    // Render.
    reg.AddCollector([&] {
        jobs.Only().Set(3);
        ++collected;
    });

    const std::string got = reg.Render();
    EXPECT_EQ(collected, 1);
    EXPECT_EQ(SortedLines(got),
              SortedLines("# HELP t_requests_total Requests.\\nBy route \\\\ status.\n"
                          "# TYPE t_requests_total counter\n"
                          "t_requests_total{route=\"/a\",status=\"200\"} 3\n"
                          "t_requests_total{route=\"/b\\\"x\\\\\\ny\",status=\"500\"} 1\n"
                          "# HELP t_jobs Jobs.\n"
                          "# TYPE t_jobs gauge\n"
                          "t_jobs 3\n"
                          "# HELP t_seconds Latency.\n"
                          "# TYPE t_seconds histogram\n"
                          "t_seconds_bucket{route=\"/a\",le=\"0.125\"} 2\n"
                          "t_seconds_bucket{route=\"/a\",le=\"1\"} 3\n"
                          "t_seconds_bucket{route=\"/a\",le=\"+Inf\"} 4\n"
                          "t_seconds_sum{route=\"/a\"} 8.6875\n"
                          "t_seconds_count{route=\"/a\"} 4\n"))
        << got;
    // Every family's HELP and TYPE lines come before its samples.
    EXPECT_LT(got.find("# TYPE t_requests_total counter\n"), got.find("t_requests_total{"));
    // The trailing underscore matches the _bucket, _sum and _count samples but not the HELP and
    // TYPE lines, where a space follows the family name.
    EXPECT_LT(got.find("# TYPE t_seconds histogram\n"), got.find("t_seconds_"));

    // A second rendering calls the collector again, so collected values are refreshed for each
    // text.
    reg.Render();
    EXPECT_EQ(collected, 2);
}

TEST(MetricsRegistry, SeriesBeyondTheCapFoldIntoOther) {
    metrics::Registry reg;
    auto& c = reg.Counter("t_total", "x", {"route"});
    // Each label value is new. Values 0 to kMaxSeries - 1 get a series of their own, and the last
    // 20 increments land together in "other", hence the 20 below.
    for (size_t i = 0; i < metrics::kMaxSeries + 20; ++i) c.With({std::to_string(i)}).Increment();
    const std::string text = reg.Render();
    EXPECT_NE(text.find("t_total{route=\"other\"} 20\n"), std::string::npos);
    // kMaxSeries is the first value past the cap. The quotes on both sides keep a longer number
    // from matching.
    EXPECT_EQ(text.find("route=\"" + std::to_string(metrics::kMaxSeries) + "\""),
              std::string::npos);
    // Past the cap only the one "other" series is added.
    const auto lines = SortedLines(text);
    // The opening brace limits the count to samples, since HELP and TYPE lines start with a hash
    // sign.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("t_total{", 0) == 0; }),
              static_cast<std::ptrdiff_t>(metrics::kMaxSeries + 1));
}

// A family registered again under its name (routes installed twice) is the same family, not a
// second block of the same name in the text.
TEST(MetricsRegistry, ANameRegisteredTwiceGivesTheSameFamily) {
    metrics::Registry reg;
    auto& first = reg.Gauge("t_build_info", "Build.", {"version"});
    auto& second = reg.Gauge("t_build_info", "Build.", {"version"});
    // Comparing addresses shows that the second call hands back the existing family, not an equal
    // copy.
    EXPECT_EQ(&first, &second);
    first.With({"1.0"}).Set(1);
    second.With({"1.0"}).Set(1);
    const std::string text = reg.Render();
    // The first and the last match at the same offset mean that the header is written once.
    EXPECT_EQ(text.find("# TYPE t_build_info"), text.rfind("# TYPE t_build_info")) << text;
    EXPECT_NE(text.find("t_build_info{version=\"1.0\"} 1\n"), std::string::npos) << text;
}

}  // namespace

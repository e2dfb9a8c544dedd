// The progress registry (rate, estimate, history, bounds), the errors by reason and the guard
// against a wrong file, without a service: samples are taken at chosen times.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "imports/progress_hooks.h"
#include "progress/reasons.h"
#include "progress/registry.h"
#include "support/service_process.h"

namespace {

using progress::Clock;
using progress::Phase;
using std::chrono::seconds;

TEST(Reasons, KeepsFiftyTextsMostFrequentFirstAndCountsTheRestAsOther) {
    progress::Reasons r;
    for (int i = 0; i < 60; ++i) r.Add("reason " + std::to_string(i));
    r.Add("reason 7");
    r.Add("reason 7");
    r.Add("reason 3");
    r.Add("reason 55");  // past the cap: other
    const auto sorted = r.Sorted();
    ASSERT_EQ(sorted.size(), progress::kMaxReasons + 1);
    EXPECT_EQ(sorted[0].text, "reason 7");
    EXPECT_EQ(sorted[0].count, 3u);
    EXPECT_EQ(sorted[1].text, "reason 3");
    EXPECT_EQ(sorted[1].count, 2u);
    EXPECT_EQ(sorted.back().text, "other");
    EXPECT_EQ(sorted.back().count, 11u);  // reasons 50..59 and the second "reason 55"
    EXPECT_EQ(r.Total(), 64u);
    uint64_t sum = 0;
    for (const auto& c : sorted) sum += c.count;
    EXPECT_EQ(sum, r.Total());
}

// The message is what follows a line's last comma (values may hold commas); the header line and
// a last line without its line end are handled; a file cut at the byte cap says so.
TEST(Reasons, FromAnErrorFile) {
    testsupport::TempDir dir;
    const std::string path = dir.Write("e.errors",
                                       "Line #,Phone number,Error\n"
                                       "2,abc,phone number is invalid\n"
                                       "3,\"a,b\",phone number is invalid\n"
                                       "4,12015550150,duplicated\n"
                                       "7,,line too long");
    progress::Reasons r;
    bool truncated = true;
    ASSERT_TRUE(progress::ReasonsFromErrorFile(path, 1 << 20, r, truncated));
    EXPECT_FALSE(truncated);
    const auto s = r.Sorted();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].text, "phone number is invalid");
    EXPECT_EQ(s[0].count, 2u);
    EXPECT_EQ(s[1].text, "duplicated");
    EXPECT_EQ(s[2].text, "line too long");

    progress::Reasons cut;
    ASSERT_TRUE(progress::ReasonsFromErrorFile(path, 10, cut, truncated));
    EXPECT_TRUE(truncated);
    progress::Reasons none;
    EXPECT_FALSE(progress::ReasonsFromErrorFile(dir.path() + "/missing", 10, none, truncated));
}

// Rate over the last five samples, one history figure a second, and the estimate from the
// bytes still to read at the recent byte rate.
TEST(Registry, RateHistoryAndEstimateFromSamples) {
    progress::Registry reg;
    reg.Queued(7, 3, "numbers.csv");
    std::atomic<uint64_t> rows{0};
    progress::Position pos{0, 10000};
    auto reasons = std::make_shared<progress::Reasons>();
    reg.BeginRows(
        7, rows, [&pos] { return pos; }, reasons);
    const auto t0 = Clock::now();
    // 100 rows and 100 bytes a second for 4 seconds, then 300 a second for 6.
    uint64_t r = 0;
    for (int s = 0; s <= 10; ++s) {
        rows = r;
        pos.read = static_cast<int64_t>(r);
        reg.Sample(t0 + seconds(s));
        r += s < 4 ? 100 : 300;
    }
    reasons->Add("phone number is invalid");
    auto snap = reg.Find(7);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->phase, Phase::kReading);
    EXPECT_EQ(snap->rows_read, 2200u);
    EXPECT_EQ(snap->bytes_read, 2200);
    EXPECT_EQ(snap->bytes_total, 10000);
    EXPECT_DOUBLE_EQ(snap->rows_per_second, 300);
    ASSERT_TRUE(snap->eta_seconds);
    EXPECT_DOUBLE_EQ(*snap->eta_seconds, (10000.0 - 2200.0) / 300.0);
    ASSERT_EQ(snap->rate_history.size(), 10u);
    EXPECT_DOUBLE_EQ(snap->rate_history.front(), 100);
    EXPECT_DOUBLE_EQ(snap->rate_history.back(), 300);
    EXPECT_EQ(snap->rows_rejected, 1u);

    // After the row phase the last figures stay; no rate, no estimate once not reading.
    reg.EndRows(7);
    rows = 999999;
    reg.SetPhase(7, Phase::kMerging);
    snap = reg.Find(7);
    EXPECT_EQ(snap->rows_read, 2200u);
    EXPECT_EQ(snap->phase, Phase::kMerging);
    EXPECT_FALSE(snap->eta_seconds);
    reg.Ended(7);
    EXPECT_EQ(reg.Find(7)->phase, Phase::kEnded);
    reg.SetPhase(7, Phase::kReading);  // an ended import stays ended
    EXPECT_EQ(reg.Find(7)->phase, Phase::kEnded);

    // The history keeps one minute.
    reg.Queued(8, 3, "big.csv");
    reg.BeginRows(8, rows, nullptr, nullptr);
    for (int s = 0; s < 200; ++s) reg.Sample(t0 + seconds(s));
    EXPECT_EQ(reg.Find(8)->rate_history.size(), progress::kHistorySeconds);
    EXPECT_FALSE(reg.Find(8)->eta_seconds);  // no file size known
}

// Ended imports are kept up to keep_ended (the oldest go first); running ones are never
// dropped, and past max_entries a new import is not tracked.
TEST(Registry, Bounds) {
    progress::Registry reg({.max_entries = 5, .keep_ended = 2, .keep_for = seconds(3600)});
    for (int64_t id = 1; id <= 4; ++id) reg.Queued(id, 1, "");
    for (int64_t id = 1; id <= 3; ++id) reg.Ended(id);
    EXPECT_EQ(reg.Ids(), (std::vector<int64_t>{4, 3, 2}));
    reg.Queued(5, 1, "");
    reg.Queued(6, 1, "");
    reg.Queued(7, 1, "");  // 5 tracked: 2, 3, 4, 5, 6
    EXPECT_EQ(reg.Ids(), (std::vector<int64_t>{6, 5, 4, 3, 2}));
    EXPECT_FALSE(reg.Find(7));
    const auto phases = reg.CountByPhase();
    EXPECT_EQ(phases.at(Phase::kQueued), 3u);
    EXPECT_EQ(phases.at(Phase::kEnded), 2u);

    progress::Registry brief({.max_entries = 10, .keep_ended = 10, .keep_for = seconds(0)});
    brief.Queued(1, 1, "");
    brief.Ended(1);
    brief.Queued(2, 1, "");  // the ended one is past keep_for by now
    EXPECT_EQ(brief.Ids(), (std::vector<int64_t>{2}));
}

TEST(Guard, StopsPastEitherLimitAfterAThousandRows) {
    struct Case {
        std::optional<double> rate;
        std::optional<int64_t> max;
        uint64_t invalid, rows;
        std::string want;  // empty: no stop
    } cases[] = {
        {std::nullopt, std::nullopt, 900, 1000, ""},
        {0.5, std::nullopt, 999, 999, ""},  // too few rows to judge
        {0.5, std::nullopt, 500, 1000, ""},
        {0.5, std::nullopt, 501, 1000, "too many invalid rows: 501 of 1000 read"},
        {0.0, std::nullopt, 1, 5000, "too many invalid rows: 1 of 5000 read"},
        {1.0, std::nullopt, 5000, 5000, ""},
        {std::nullopt, 10, 10, 2000, ""},
        {std::nullopt, 10, 11, 2000, "too many invalid rows: 11 of 2000 read"},
        {0.9, 0, 1, 1000, "too many invalid rows: 1 of 1000 read"},
    };
    for (const auto& c : cases) {
        queue::ErrorGuard g{c.rate, c.max};
        const auto got = imports::GuardStop(g, c.invalid, c.rows);
        EXPECT_EQ(got.value_or(""), c.want) << c.invalid << " of " << c.rows;
    }
}

}  // namespace

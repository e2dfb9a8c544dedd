// Rendering one campaign message per iteration, single-threaded: fields, thesaurus, rotations
// and generated tokens, alphabet choice and segment count, as a campaign row worker does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/fnv.h"
#include "base/rng.h"
#include "text/sms_alphabet.h"
#include "text/template.h"
#include "text/thesaurus.h"
#include "text/thesaurus_text.h"

namespace {

// Builds the thesaurus on the first call and hands out the same object afterwards, so filling it
// costs the timed loop nothing. Everything is stored under key 1, which the `FillCaches` call here
// and the `Snapshot` call in the benchmark must both use.
text::Thesaurus& BenchThesaurus() {
    static text::Thesaurus t;
    static const bool filled = [] {
        text::LoadedThesauri loaded;
        const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
            {"greeting", {"hi", "hey", "hello", "good day"}},
            {"offer", {"discount", "sale", "special offer", "deal", "bargain"}},
            {"thanks", {"thanks", "thank you", "many thanks"}},
            {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
             {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
              "\xD0\xB7\xD0\xB4\xD1\x80\xD0\xB0\xD0\xB2\xD1\x81\xD1\x82\xD0\xB2\xD1\x83\xD0\xB9"
              "\xD1\x82\xD0\xB5"}},
        };
        // Group ids restart nowhere and word ids run on across groups: the first group gets words
        // 1 to 4, the second 5 to 9, so no two words share an id.
        int64_t gid = 0, wid = 0;
        for (const auto& [name, words] : groups) {
            auto g = std::make_shared<text::ThesaurusGroup>();
            g->Id = ++gid;
            g->GroupName = name;
            for (const auto& w : words) {
                g->Words.push_back({++wid, w});
                // The preview is capped at seven words; the groups here have at most five, so each
                // preview holds its whole group.
                if (g->WordsPreview.size() < 7) g->WordsPreview.push_back({wid, w});
            }
            loaded[1][g->Id] = g;
        }
        t.Update(std::move(loaded));
        t.FillCaches(1);
        return true;
    }();
    (void)filled;
    return t;
}

// Three kinds of placeholder, each resolved by its own pass in `BM_RenderMessage`: square brackets
// for fields, double braces for thesaurus groups, single braces for rotations and generated
// tokens.
const std::vector<std::string> kTemplates = {
    "{{Greeting}} [first_name]! Our {{offer}} on [product] ends {Friday|this weekend|soon}. "
    "Use code {W6} at checkout, {{thanks}}! Reply STOP to opt out",
    "[first_name], {{GREETING}}! {Last chance|Final call}: {{offer}} up to {d2}% off in "
    "[city]. Order #{d6}. {See you|Bye}!",
    "{{\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82}}, [first_name]! "
    "\xD0\xA1\xD0\xBA\xD0\xB8\xD0\xB4\xD0\xBA\xD0\xB0 {d2}% \xD0\xBD\xD0\xB0 [product], "
    "\xD0\xBA\xD0\xBE\xD0\xB4 {A4}{d2}",
};

void BM_RenderMessage(benchmark::State& state) {
    text::Thesaurus& th = BenchThesaurus();
    text::FieldMap values = {{"first_name", ""}, {"product", ""}, {"city", ""}};
    // The second data row leaves `first_name` and `city` empty, the two fields given a default
    // here; `product` has none and is filled in every row.
    const text::FieldMap defaults = {{"first_name", "friend"}, {"city", "your city"}};
    const std::vector<std::vector<std::string>> rows = {
        {"Ann", "running shoes", "Boston"},
        {"", "winter jackets", ""},
        {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\xBA\xD1\x83\xD1\x80\xD1\x82\xD0\xBA\xD0\xB8",
         "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"},
        {"Zo\xC3\xAB", "sunglasses", "Paris"},
    };
    base::Rng rng(0);
    uint64_t segments = 0, row = 0;
    for (auto _ : state) {
        // Four rows and three templates share no common factor, so the pairs repeat only after 12
        // iterations and every row meets every template. Iteration 4, for example, pairs row 0
        // with template 1.
        const auto& cells = rows[row % rows.size()];
        values["first_name"] = cells[0];
        values["product"] = cells[1];
        values["city"] = cells[2];
        const std::string& tmpl = kTemplates[row % kTemplates.size()];
        ++row;
        std::string fields = text::ReplaceTemplate(tmpl, &values, &defaults);
        // The next call gets raw pointers into this view, so the view must stay in scope until
        // that call returns.
        const text::ThesaurusView view = th.Snapshot(1);  // per row, as the campaign builder
        std::string with_words =
            text::ReplaceThesaurus(fields, view.groups.get(), view.group_to_id.get(), rng);
        // Runs after the thesaurus pass, so the double-brace groups have been dealt with before
        // single braces are expanded.
        std::string message = text::ReplaceRotate(with_words, rng);
        // Chosen from the finished text, since field values and thesaurus words can bring in
        // characters that the template itself lacks, and the segment count depends on the
        // alphabet.
        const text::IEncoding& enc = text::MessageEncoding(message);
        segments += static_cast<uint64_t>(text::MessageSegments(enc, message));
        benchmark::DoNotOptimize(message);
    }
    // `kIsRate` divides the count by the measured time: 500,000 iterations in 2 seconds show as
    // 250,000 messages/s, one message being one iteration.
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(segments);
}
// Five runs: one is one sample of a machine with slow spells; the median is reported with them.
BENCHMARK(BM_RenderMessage)->Repetitions(5);

// The boost-mode seed of a row: hash of the rendered placeholder skeleton, then a reseed.
void BM_BoostSeed(benchmark::State& state) {
    text::FieldMap values = {{"first_name", "Ann"}, {"product", "shoes"}, {"city", "Boston"}};
    const std::string skeleton = "[first_name][product][city]\n[first_name][city]\n";
    base::Rng rng(0);
    for (auto _ : state) {
        std::string s = text::ReplaceTemplate(skeleton, &values, nullptr);
        // The field values never change, so each iteration hashes the same text and reseeds to the
        // same state. The draw that follows uses that state, which keeps the reseed from being
        // optimised away.
        rng.Seed(static_cast<int64_t>(base::Fnv1Hash64(s)));
        benchmark::DoNotOptimize(rng.Below(10000000));
    }
}
BENCHMARK(BM_BoostSeed);

}  // namespace

BENCHMARK_MAIN();

// Replays every kept fuzz input (fuzz/cases/<target>/, the inputs that once crashed a target)
// and every seed (fuzz/corpus/<target>/) through the targets' own entry functions, so the
// normal test run guards each fixed fault without clang or libFuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each target has an entry function with its own name, so all six can be linked into one test
// program.
#define FUZZ_ENTRY(name) extern "C" int FuzzEntry_##name(const uint8_t* data, size_t size);
FUZZ_ENTRY(csv)
FUZZ_ENTRY(mango)
FUZZ_ENTRY(template)
FUZZ_ENTRY(xlsx)
FUZZ_ENTRY(xls)
FUZZ_ENTRY(body)

namespace {

using Entry = int (*)(const uint8_t*, size_t);

// `name` serves three purposes: the input folder, the failure message and the test's suffix, so it
// must match the folder and contain only characters gtest allows.
struct Target {
    const char* name;
    Entry entry;
};

const Target kTargets[] = {
    {"csv", FuzzEntry_csv},   {"mango", FuzzEntry_mango}, {"template", FuzzEntry_template},
    {"xlsx", FuzzEntry_xlsx}, {"xls", FuzzEntry_xls},     {"body", FuzzEntry_body},
};

std::vector<std::filesystem::path> Inputs(const std::string& target) {
    std::vector<std::filesystem::path> out;
    for (const char* kind : {"cases", "corpus"}) {
        const auto dir = std::filesystem::path(FUZZ_SOURCE_DIR) / kind / target;
        std::error_code ec;
        // With the `error_code` overload a missing folder yields an empty range instead of
        // throwing, so a target without kept cases still runs its seeds.
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryKeptInputRunsThroughTheTarget) {
    const auto inputs = Inputs(GetParam().name);
    // Without this check a wrong path or an empty folder would pass with nothing replayed.
    EXPECT_FALSE(inputs.empty()) << "no seeds for " << GetParam().name;
    for (const auto& path : inputs) {
        SCOPED_TRACE(path.string());
        std::ifstream in(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // Entry functions return 0 for an input they have handled.
        EXPECT_EQ(GetParam().entry(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
    }
}

// Names each instance after its target, so a single one can be selected with a filter ending in,
// say, `/csv`.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Runs every fuzzing harness over its seeds (made at build time from the fixtures), the checked-in
// corpus (tests/fuzz/corpus/<target>) and the minimised inputs of past findings
// (tests/fuzz/regressions/<target>), so that the normal build keeps them passing. A harness that
// meets a fault or a failed check ends the run with the input's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_target.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, Harness>>& Harnesses() {
    static std::vector<std::pair<std::string, Harness>> harnesses;
    return harnesses;
}

std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& [name, harness] : Harnesses()) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

Harness Find(const std::string& name) {
    for (const auto& [known, harness] : Harnesses())
        if (known == name) return harness;
    return nullptr;
}

// Runs the harness over every file of the folder (none when it is missing); returns the count.
size_t Replay(Harness harness, const fs::path& folder) {
    if (!fs::is_directory(folder)) return 0;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string name = file.string();
        current_input = name.c_str();
        EXPECT_EQ(harness(bytes.data(), bytes.size()), 0) << name;
        current_input = "";
    }
    return files.size();
}

class FuzzReplay : public testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, RunsSeedsCorpusAndRegressions) {
    const Harness harness = Find(GetParam());
    const size_t seeds = Replay(harness, fs::path(FUZZ_SEED_DIR) / GetParam());
    const size_t corpus = Replay(harness, fs::path(FUZZ_SOURCE_DIR) / "corpus" / GetParam());
    const size_t regressions = Replay(harness, fs::path(FUZZ_SOURCE_DIR) / "regressions" / GetParam());
    EXPECT_GT(seeds, 0u) << "no seeds were made for " << GetParam();
    std::printf("%s: %zu seeds, %zu corpus inputs, %zu regressions\n", GetParam().c_str(), seeds, corpus, regressions);
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzReplay, testing::ValuesIn(Names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A kept input in a folder that names no harness would never run.
TEST(FuzzReplayFolders, EveryKeptFolderNamesAHarness) {
    for (const char* kept : {"corpus", "regressions"}) {
        const fs::path folder = fs::path(FUZZ_SOURCE_DIR) / kept;
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_NE(Find(entry.path().filename().string()), nullptr) << entry.path();
    }
}

}  // namespace

Registration::Registration(const char* name, Harness harness) { Harnesses().emplace_back(name, harness); }

}  // namespace fuzz

// A guest program plays an H.264/AAC movie through the movie player library in five ways and
// prints what it saw; its events, picture counts and first picture's luma are checked against
// ffprobe and ffmpeg's own decode.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media.h"
#include "runtime/tests/run_runtime.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEventStop = 1, kEventReady = 2, kEventPlay = 3;

// One line of the program's report: "<way> key=value ...".
using Report = std::map<std::string, std::string>;

std::map<std::string, Report> ParseReports(const std::string& out) {
    std::map<std::string, Report> reports;
    std::istringstream lines{out};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words{line};
        std::string way, word;
        words >> way;
        Report report;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) report[word.substr(0, eq)] = word.substr(eq + 1);
        }
        if (report.count("frames") != 0) reports[way] = report;
    }
    return reports;
}

std::vector<int> Events(const Report& report) {
    std::vector<int> ids;
    std::istringstream list{report.at("events")};
    std::string id;
    while (std::getline(list, id, ',')) ids.push_back(std::stoi(id));
    return ids;
}

std::string Fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ull;
    char text[24];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(hash));
    return text;
}

TEST(AvPlayerGuest, AGuestProgramPlaysAMovieInFiveWays) {
    // The program's game folder, with a one-second movie whose B-frames come out of the codec
    // only when it is drained.
    const fs::path app0 = media::scratch("app0");
    fs::copy(VARDENNE_GUEST_AVPLAYER_APP0, app0, fs::copy_options::recursive);
    const fs::path movie = app0 / "movie.mp4";
    ASSERT_TRUE(media::ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=1 "
                              "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
                              "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 2 -c:a aac -ac 2 '" +
                              movie.string() + "'"));
    const long frames = media::probe_frame_count(movie.string());
    ASSERT_GT(frames, 0);
    // The first picture's luma plane, as decoded (the movie is 4:2:0 already: nothing converts it).
    std::vector<uint8_t> first = media::decode(movie.string(), "rawvideo -frames:v 1 -pix_fmt yuv420p");
    ASSERT_EQ(first.size(), 320u * 240 * 3 / 2);
    first.resize(320 * 240);
    const std::string luma = Fnv1a(first);

    const auto r = runtime::test::run_runtime(
        {VARDENNE_GUEST_AVPLAYER_BOOT, "--cpu-only", "--app0", app0.string(), "--user", media::scratch("user")});
    ASSERT_EQ(r.exit_code, 0) << "first failed check " << r.exit_code << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.find("<Critical>"), std::string::npos) << r.err;
    const auto reports = ParseReports(r.out);

    // Started on StateReady, every picture in time with the clock, one StateStop at the end.
    ASSERT_EQ(reports.count("callbacks"), 1u) << r.out;
    const Report& callbacks = reports.at("callbacks");
    const std::vector<int> events = Events(callbacks);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), kEventReady);
    EXPECT_NE(std::find(events.begin(), events.end(), kEventPlay), events.end());
    EXPECT_EQ(events.back(), kEventStop);
    EXPECT_EQ(std::count(events.begin(), events.end(), kEventStop), 1);
    EXPECT_EQ(callbacks.at("frames"), std::to_string(frames));
    EXPECT_EQ(callbacks.at("luma"), luma);
    EXPECT_EQ(callbacks.at("width"), "320");
    EXPECT_EQ(callbacks.at("height"), "240");

    // Opened by its path.
    ASSERT_EQ(reports.count("path"), 1u) << r.out;
    EXPECT_EQ(reports.at("path").at("frames"), std::to_string(frames));

    // Auto start: StatePlay without StateReady.
    ASSERT_EQ(reports.count("initex"), 1u) << r.out;
    const std::vector<int> auto_events = Events(reports.at("initex"));
    EXPECT_EQ(std::count(auto_events.begin(), auto_events.end(), kEventReady), 0);
    EXPECT_NE(std::find(auto_events.begin(), auto_events.end(), kEventPlay), auto_events.end());
    EXPECT_EQ(reports.at("initex").at("frames"), std::to_string(frames));

    // Looping: a warning at each restart, more than one pass of pictures, no StateStop until
    // the game stopped it.
    ASSERT_EQ(reports.count("looping"), 1u) << r.out;
    EXPECT_GE(std::stoi(reports.at("looping").at("warnings")), 2);
    EXPECT_EQ(reports.at("looping").at("frames"), std::to_string(2 * frames + 5));

    ASSERT_EQ(reports.count("close"), 1u) << r.out;
    EXPECT_EQ(reports.at("close").at("frames"), "3");
}

} // namespace

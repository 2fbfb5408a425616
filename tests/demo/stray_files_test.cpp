// The demo end to end with a stray entry in the place of a file it opens (the rows of
// tests/player_files/player_files.txt; the table test there sends every kind of entry through each
// file's opener): the run ends with the exit code of that file's failure, a line names the entry,
// nothing outside the user folder is written; and with the user folder on a full file system the
// terminal says which file could not take the report and why.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "demo_runs.h"
#include "user_files/tests/stray_entries.h"

namespace stray_files_test {
namespace {

namespace fs = std::filesystem;
using demo_test::fresh_folder;
using demo_test::run_demo;
using runtime::test::contains;
using runtime::test::RunResult;

struct Row {
    std::string path, place;
    int exit = 0;
};

Row RowOf(const std::string& path) {
    std::ifstream in(PLAYER_FILES_LIST);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        Row row;
        std::string opener, kept;
        words >> row.path >> row.place >> opener >> kept >> row.exit;
        if (row.path == path) return row;
    }
    ADD_FAILURE() << path << " is not in " << PLAYER_FILES_LIST;
    return {};
}

// The demo on `user`, from the working folder `work`.
RunResult RunIn(const fs::path& user, const fs::path& work) {
    return runtime::test::run_runtime({VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user", user.string()}, {},
                                      work.string());
}

// The files that the runs hung on with a named pipe in their place, and those whose link
// out of the user folder was written through.
TEST(StrayFiles, ANamedPipeOrALinkOutInPlaceOfAFileEndsTheRunWithALineAndWritesNothingOutside) {
    const struct {
        const char* path;
        bool pipe;  // else a link to a file outside the user folder
    } cases[] = {
        {"log/gpu.log", true},
        {"custom_trophy/Notice.txt", true},
        {"trophies/TLID40517/NPWR48213_00/user-1/unlocks.txt", true},
        {"savedata/1/TLID40517/SAVE0001/progress.txt", true},
        {"vardenne.ini", true},
        {"log/gpu.log", false},
        {"custom_trophy/Notice.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.pipe ? " as a named pipe" : " as a link out"));
        const Row row = RowOf(c.path);
        const fs::path folder = fresh_folder("stray");
        const fs::path user = folder / "user", work = folder / "work", outside = folder / "outside";
        fs::create_directories(work);
        fs::create_directories(outside);
        std::ofstream(outside / "kept.txt") << "outside\n";
        const fs::path at = (row.place == "work" ? work : user) / row.path;
        fs::create_directories(at.parent_path());
        if (c.pipe) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        } else {
            fs::create_symlink(outside / "kept.txt", at);
        }
        const RunResult r = RunIn(user, work);
        EXPECT_EQ(r.exit_code, row.exit) << r.out << r.err;
        const std::string shown = row.place == "work" ? row.path : at.string();
        EXPECT_TRUE(contains(r.out + r.err, shown)) << r.out << r.err;
        EXPECT_EQ(runtime::test::read_file((outside / "kept.txt").string()), "outside\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        if (&c == &cases[0]) {
            // A second run on the same folder goes on from what the first left: the log's pipe
            // is aside, and the run is an ordinary one.
            const RunResult again = RunIn(user, work);
            EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
            EXPECT_FALSE(contains(again.out + again.err, "moved it to")) << again.out << again.err;
            EXPECT_TRUE(contains(again.out, "is in " + (user / "log" / "gpu.log").string())) << again.out;
        }
    }
}

// The files a run reads by a path the player gives it (tests/player_files/named_files.txt, whose
// table test sends every kind of entry through each reader), end to end for those whose failure
// ends the run: a stray there ends it at once with that file's exit code and a line that names
// the path and what stands there; a link to a file elsewhere is followed and read, never written.
TEST(StrayFiles, AStrayInPlaceOfAFileNamedOnTheCommandLineOrInTheGameFolderEndsTheStartWithALine) {
    using user_files_test::StrayKind;
    const struct {
        StrayKind kind;
        const char* said;
    } kinds[] = {
        {StrayKind::Fifo, "it is a named pipe, socket or device, not a file"},
        {StrayKind::Socket, "it is a named pipe, socket or device, not a file"},
        {StrayKind::LinkLoop, "a link that leads round in a loop"},
        {StrayKind::DanglingLink, "a link that leads nowhere"},
        {StrayKind::Folder, "it is a folder, not a file"},
        {StrayKind::LinkOut, nullptr},
    };
    int rows = 0;
    for (const std::vector<std::string>& words : user_files_test::TableRows(NAMED_FILES_LIST)) {
        if (words.size() < 3 || words[2] == "-") continue;
        const std::string &path = words[0], &opener = words[1], &exit = words[2];
        ++rows;
        for (const auto& k : kinds) {
            SCOPED_TRACE(path + " as kind " + std::to_string(static_cast<int>(k.kind)));
            const fs::path folder = fresh_folder("named");
            const fs::path user = folder / "user", outside = folder / "outside", at = folder / path;
            fs::create_directories(outside);
            std::ofstream(outside / "kept.txt") << "outside\n";
            ASSERT_TRUE(user_files_test::PlaceStray(k.kind, at, outside / "kept.txt", "unread\n"));
            std::vector<std::string> args = {VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user", user.string()};
            if (opener == "boot") args[0] = at.string();
            if (opener == "param_sfo") args[2] = (folder / "game").string();
            if (opener == "patches") args.insert(args.end(), {"--cpu-only", "--patches", at.string()});
            const RunResult r = runtime::test::run_runtime(args);
            EXPECT_EQ(r.exit_code, std::stoi(exit)) << r.out << r.err;
            EXPECT_TRUE(contains(r.err, "ERROR: ")) << r.out << r.err;
            if (k.said != nullptr) {
                EXPECT_TRUE(contains(r.err, at.string() + ": " + k.said)) << r.out << r.err;
            }
            EXPECT_EQ(runtime::test::read_file((outside / "kept.txt").string()), "outside\n");
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        }
    }
    EXPECT_GE(rows, 3);
}

// The user folder on a small file system of its own, filled before the run (a mount namespace
// of the test's own: unshare maps the caller to root in a new user namespace, so that this needs
// no privilege where user namespaces are allowed).
TEST(StrayFiles, AFullDiskIsNamedOnTheTerminalAndTheReportIsNeverSaidToBeInAFileThatDidNotTakeIt) {
    const fs::path folder = fresh_folder("full-disk");
    const fs::path user = folder / "user";
    fs::create_directories(user);
    const std::string script =
        "mount -t tmpfs -o size=1m none \"$1\" && mkdir -p \"$1/log\" && "
        "(dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null; true) && shift && exec \"$@\"";
    const RunResult probe = runtime::test::run_program("/usr/bin/unshare", {"-rm", "sh", "-c", script, "sh",
                                                                           user.string(), "/bin/true"});
    if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
    const RunResult r = runtime::test::run_program(
        "/usr/bin/unshare", {"-rm", "sh", "-c", script, "sh", user.string(), VARDENNE_RUNTIME_PATH,
                             VARDENNE_DEMO_BOOT, "--app0", DEMO_APP0, "--user", user.string()});
    const std::string all = r.out + r.err;
    EXPECT_NE(r.signal, SIGKILL) << all;
    EXPECT_TRUE(contains(all, "No space left on device")) << all;
    EXPECT_FALSE(contains(all, "the run's report (threads, locks, memory, audio, pad, save data, files) is in"))
        << all;
    EXPECT_TRUE(contains(all, (user / "log" / "gpu.log").string())) << all;
}

}  // namespace
}  // namespace stray_files_test

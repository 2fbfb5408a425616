// Every file a run reads by a path the player gives it (named_files.txt) against every kind of
// entry that can stand there, through the part of the runtime that reads it: each reader ends
// (none waits on a named pipe or socket), a line names the path and what stands there, and a
// link is followed as the player's own choice, with nothing outside written. Each case runs in a
// child process of its own, so that one that hangs is seen as such.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "content/content.h"
#include "isa/isa.h"
#include "patch/patch.h"
#include "runtime/boot_file.h"
#include "toggle/toggle.h"
#include "user_files/tests/stray_entries.h"

namespace named_files_test {
namespace {

namespace fs = std::filesystem;
using user_files_test::StrayKind;

struct Row {
    std::string path, opener;
};

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const std::vector<std::string>& words : user_files_test::TableRows(NAMED_FILES_LIST)) {
        if (words.size() >= 2) rows.push_back({words[0], words[1]});
    }
    return rows;
}

using user_files_test::ReadAll;

// Each kind of entry, and the words of the line that says what stands there (none for a link
// to a file: the player named it, and it is read).
const struct {
    StrayKind kind;
    const char* name;
    const char* said;
} kKinds[] = {
    {StrayKind::Fifo, "named pipe", "a named pipe, socket or device"},
    {StrayKind::Socket, "socket", "a named pipe, socket or device"},
    {StrayKind::LinkOut, "link to a file elsewhere", nullptr},
    {StrayKind::LinkLoop, "link loop", "a link that leads round in a loop"},
    {StrayKind::DanglingLink, "dangling link", "a link that leads nowhere"},
    {StrayKind::Folder, "folder", "a folder"},
    {StrayKind::Unreadable, "file this user may not read", "Permission denied"},
};

// Reads the row's file as a run does, and says what became of it as a run's line would.
void Read(const Row& row, const fs::path& at) {
    const char* path = at.c_str();
    if (row.opener == "boot") {
        runtime::BootReader reader;
        if (const char* error = reader.open(path)) std::printf("boot file %s: %s\n", path, error);
    } else if (row.opener == "param_sfo") {
        char reason[256];
        if (runtime_sfo_problem(path, reason, sizeof reason) != 0) std::printf("%s: %s\n", path, reason);
        char title[16];
        if (runtime_sfo_value(path, "TITLE_ID", title, sizeof title, nullptr) != 0) std::printf("read a title\n");
    } else if (row.opener == "patches") {
        uint8_t image[16] = {};
        patch::Apply(path, image, nullptr, 0, nullptr, 0);
    } else if (row.opener == "isa_table") {
        if (IsaTable* table = isa_table_load(path)) std::printf("read a table %p\n", static_cast<void*>(table));
    } else if (row.opener == "toggle") {
        bool have_last = false;
        uint64_t last = 0;
        std::string problem;
        toggle_poll(path, &have_last, &last, &problem);
        toggle_poll(path, &have_last, &last, &problem);
    } else {
        std::printf("no opener named %s\n", row.opener.c_str());
        std::fflush(nullptr);
        ::_exit(3);
    }
}

TEST(NamedFiles, EveryStrayInPlaceOfEveryNamedFileEndsWithALineAndWaitsForNothing) {
    const std::vector<Row> rows = Rows();
    ASSERT_GE(rows.size(), 5u) << NAMED_FILES_LIST;
    const fs::path base = fs::temp_directory_path() / ("vardenne-named-files-" + std::to_string(::getpid()));
    for (const Row& row : rows) {
        for (const auto& k : kKinds) {
            SCOPED_TRACE(row.path + " as a " + k.name);
            std::error_code ignored;
            fs::remove_all(base, ignored);
            const fs::path outside = base / "outside", at = base / row.path;
            fs::create_directories(outside);
            std::ofstream(outside / "kept.txt") << "outside\n";
            ASSERT_TRUE(user_files_test::PlaceStray(k.kind, at, outside / "kept.txt", "unread\n"));
            const fs::path output = base / "output.txt";
            const int status = user_files_test::RunInChild(output, k.kind == StrayKind::Unreadable, [&] {
                Read(row, at);
            });
            const std::string said = ReadAll(output);
            EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the reader waited\n" << said;
            EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << said;
            if (k.said != nullptr) {
                EXPECT_NE(said.find(at.string() + ": "), std::string::npos) << said;
                EXPECT_NE(said.find(k.said), std::string::npos) << said;
            }
            EXPECT_EQ(said.find("read a"), std::string::npos) << said;
            EXPECT_EQ(ReadAll(outside / "kept.txt"), "outside\n");
            EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        }
    }
    std::error_code ignored;
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace named_files_test

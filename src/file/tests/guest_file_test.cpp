// A guest program uses the file functions through the real runtime, over a game folder and a
// user folder made here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/tests/run_runtime.h"

namespace guest_file_test {
namespace {

using runtime::test::contains;
using runtime::test::read_file;
using runtime::test::RunResult;
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

TEST(GuestFileProgram, ListsReadsWritesAndIsRefusedWhereItMustBe) {
    const fs::path root = fs::path(runtime::test::scratch_dir()) / "files";
    fs::remove_all(root);
    const fs::path app0 = root / "game", user = root / "user", mods = root / "mods", outside = root / "outside";
    fs::create_directories(app0 / "sub");
    fs::create_directories(user / "data");
    fs::create_directories(mods);
    fs::create_directories(outside);
    fs::copy(fs::path(VARDENNE_FILE_GUEST_APP0) / "sce_sys", app0 / "sce_sys");
    write_text(app0 / "data.txt", "vardenne file fixture\n");
    write_text(app0 / "sub" / "inner.txt", "inner");
    fs::create_directories(app0 / "extra");
    write_text(mods / "mod.txt", "mod");
    write_text(outside / "secret.txt", "secret");
    fs::create_symlink(outside, user / "data" / "link_out");

    const std::string mount = "/app0/extra=" + mods.string();
    RunResult r = runtime::test::run_runtime({VARDENNE_FILE_GUEST_BOOT, "--cpu-only", "--app0", app0.string(),
                                              "--user", user.string(), "--mount", mount});
    // The program ends on an import nothing binds, after its last check: the runtime's stop.
    ASSERT_EQ(r.exit_code, 20) << "first wrong step " << r.exit_code - 100 << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: mount /app0/extra -> " + mods.string() + "\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "guest: files done\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "Runtime: no mount for guest path /etc/passwd\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "Runtime: open(/app0/missing.bin) -> not found\n")) << r.out;
    // Four opens (the folder, the game file, the user file, the mounted file); three reads of
    // 22 + 20 + 3 bytes; the user file's write and the one to standard output.
    EXPECT_TRUE(contains(r.out, "Runtime: files opened=4, reads=3 (45 bytes), writes=2, not found=1\n")) << r.out;
    EXPECT_EQ(read_file((user / "data" / "note.txt").string()), "written by the guest");
    EXPECT_FALSE(fs::exists(app0 / "new.txt"));
    EXPECT_EQ(read_file((outside / "secret.txt").string()), "secret");
    for (const char* name : {"temp0", "download0", "data"}) EXPECT_TRUE(fs::is_directory(user / name)) << name;
    fs::remove_all(root);
}

}  // namespace
} // namespace guest_file_test

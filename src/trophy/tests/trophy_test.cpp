// The trophy store on fixture files in a folder made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "trophy/trophy.h"

namespace trophy {
// Sets the number that the next context or handle gets, so that IdentifierCounterRunsOut reaches
// INT32_MAX without creating that many.
void set_next_id_for_tests(int32_t id);
}

namespace {

namespace fs = std::filesystem;
using trophy::fnv1a64;

// The exact first line expected for TLID40517, line feed included. The store texts below start
// with it, and a difference of one byte would make them load as another title's store.
const std::string kHeader = "VARDENNE-TROPHIES 1 TLID40517 NPWR48213_00 1\n";

// Gives the raw bytes, so comparisons also catch changed line ends. A file that cannot be opened
// reads as an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The stream closes on return, so the bytes are in the file before the code under test opens it.
// The folder above must exist already; the stream does not make it.
void write_bytes(const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Takes the count as given instead of counting the lines, so a case can pair a correct checksum
// with a wrong count, or hash one body and attach the footer to another.
std::string footer(const std::string& body, unsigned count) {
    char line[64];
    std::snprintf(line, sizeof(line), "END %u %016llx\n", count,
                  static_cast<unsigned long long>(fnv1a64(body.data(), body.size())));
    return line;
}

// A store text with a correct footer for the given lines.
std::string store(const std::string& lines, unsigned count, const std::string& head = kHeader) {
    // The checksum starts at the header, not at the first trophy line; hashing `lines` alone would
    // be refused on load.
    return head + lines + footer(head + lines, count);
}

// Fixed values are needed here because footer() calls the same fnv1a64 as the store: a changed
// hash would still agree with itself in the other tests.
TEST(TrophyHash, PublishedFnv1a64Vectors) {
    const struct {
        const char* text;
        uint64_t hash;
    } vectors[] = {
        {"", 0xcbf29ce484222325ull},
        {"a", 0xaf63dc4c8601ec8cull},
        {"foobar", 0x85944171f73967e8ull},
    };
    for (const auto& v : vectors) EXPECT_EQ(fnv1a64(v.text, std::strlen(v.text)), v.hash) << v.text;
}

TEST(TrophyTitles, OnlyTheProductsOwn) {
    for (const char* ok : {"TLID40517", "TLID40518", "TLID40519", "TLID40520", "TLID40521", "TLID40522"})
        EXPECT_EQ(runtime_vardenne_title(ok), 1) << ok;
    // Near misses: the numbers just below and just above the accepted run, lower case, a trailing
    // blank and a cut-off id. The match must be exact, without trimming or prefix rules.
    for (const char* no : {"TLID40516", "TLID40523", "tlid40517", "TLID40517 ", "TLID4051", "", "CUSA00001"})
        EXPECT_EQ(runtime_vardenne_title(no), 0) << no;
    EXPECT_EQ(runtime_vardenne_title(nullptr), 0);
}

class TrophyStore : public ::testing::Test {
protected:
    // The process id in the folder name keeps parallel runs apart, and remove_all clears what an
    // earlier run with the same id left. No folder is made here, so each test decides what exists
    // before configure().
    void SetUp() override {
        trophy::reset_for_tests();
        root = fs::temp_directory_path() / ("vardenne-trophy-test-" + std::to_string(getpid()));
        fs::remove_all(root);
        user = root / "user";
        folder = user / "trophies" / "TLID40517" / "NPWR48213_00" / "user-1";
        path = folder / "unlocks.txt";
    }
    void TearDown() override {
        trophy::reset_for_tests();
        fs::remove_all(root);
    }
    int32_t configure(const char* title = "TLID40517") { return runtime_trophy_configure(user.c_str(), title); }
    // A registered context and a handle.
    void open_pair() {
        // A failed ASSERT leaves only this helper; the calling test goes on with whatever ids were
        // set so far.
        ASSERT_EQ(runtime_trophy_create_context(&context, 1, 0, 0), 0);
        ASSERT_EQ(runtime_trophy_create_handle(&handle), 0);
        ASSERT_EQ(runtime_trophy_register(context, handle, 0), 0);
    }
    fs::path root, user, folder, path;
    int32_t context = 0, handle = 0;
};

TEST_F(TrophyStore, LoadRulesAndTheReasonOfEachRefusal) {
    const struct {
        const char* what;
        std::string text;
        const char* reason;  // null: loads
    } cases[] = {
        {"unsorted lines", store("3 100\n1 200\n", 2), nullptr},
        {"header and footer", store("", 0), nullptr},
        {"header only", kHeader, "the END line is missing"},
        {"no footer", kHeader + "1 200\n", "the END line is missing"},
        {"count above the lines", store("3 100\n1 200\n", 3), "line 4: the END line counts 3 trophies, the file lists 2"},
        {"wrong hash", kHeader + "1 200\n" + footer(kHeader + "1 201\n", 1), "line 3: the checksum does not match the lines"},
        {"line after the footer", store("1 200\n", 1) + "2 300\n", "line 4: a line after the END line"},
        {"footer twice", store("1 200\n", 1) + footer(kHeader + "1 200\n", 1), "line 4: a line after the END line"},
        {"plus sign", store("+1 200\n", 1), "line 2: not a trophy line of a number and a time"},
        {"leading blank", store(" 1 200\n", 1), "line 2: not a trophy line of a number and a time"},
        {"leading tab", store("\t1 200\n", 1), "line 2: not a trophy line of a number and a time"},
        {"two blanks", store("1  200\n", 1), "line 2: not a trophy line of a number and a time"},
        {"trailing text", store("1 200x\n", 1), "line 2: not a trophy line of a number and a time"},
        {"negative time", store("1 -200\n", 1), "line 2: not a trophy line of a number and a time"},
        {"repeated number", store("1 200\n1 300\n", 2), "line 3: trophy 1 is listed twice"},
        {"zero time", store("1 0\n", 1), "line 2: the unlock time is out of range"},
        {"number 128", store("128 200\n", 1), "line 2: trophy 128 is above 127"},
        {"number overflows", store("18446744073709551617 200\n", 1), "line 2: not a trophy line of a number and a time"},
        {"time above int64", store("1 9223372036854775808\n", 1), "line 2: the unlock time is out of range"},
        {"another title", store("1 200\n", 1, "VARDENNE-TROPHIES 1 TLID40518 NPWR48213_00 1\n"),
         "its first line is not the header of this title (VARDENNE-TROPHIES 1 TLID40517 NPWR48213_00 1): "
         "VARDENNE-TROPHIES 1 TLID40518 NPWR48213_00 1"},
        {"no final line feed", store("1 200\n", 1).substr(0, store("1 200\n", 1).size() - 1),
         "line 3: no line feed at the end of the file"},
        {"zero byte", store(std::string("1 200\n\0", 7), 1), "it holds a zero byte"},
        {"carriage return", store("1 200\r\n", 1), "line 2: not a trophy line of a number and a time"},
    };
    // The cases share one path in one process, so the state of the previous case must be dropped
    // before the next file is written and loaded.
    for (const auto& c : cases) {
        trophy::reset_for_tests();
        fs::create_directories(folder);
        write_bytes(path, c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(configure(), c.reason ? kTrophyErrorIo : 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        // The complete error output is compared: a refusal prints exactly one line, and a store
        // that loads prints nothing.
        const std::string expected =
            c.reason ? "Runtime: local trophy store unavailable (error 0x80020005): " + path.string() + ": " +
                           c.reason + "; existing history was not replaced\n"
                     : "";
        EXPECT_EQ(err, expected) << c.what;
        // Loading leaves the file alone in both outcomes. Even the accepted unsorted store keeps
        // its order until an unlock rewrites it.
        EXPECT_EQ(read_bytes(path), c.text) << c.what;
    }
}

TEST_F(TrophyStore, StoresThatCannotBeOpenedNameTheirFileAndReason) {
    // The store's path taken by a folder, and a second runtime holding the lock.
    fs::create_directories(path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(configure(), kTrophyErrorIo);
    // The text says "cannot read", not "cannot open": read_small opens the folder without an error
    // and turns it away only after Stat reports its type.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Runtime: local trophy store unavailable (error 0x80020005): " + path.string() +
                  ": cannot read it: Is a directory; existing history was not replaced\n");
    fs::remove_all(path);
    // A file where a folder above the store belongs: moved aside, kept, and said.
    trophy::reset_for_tests();
    // The first part left real folders all the way down to the store, so they are cleared to let a
    // file take the place of one of them.
    fs::remove_all(root);
    fs::create_directories(user / "trophies");
    write_bytes(user / "trophies" / "TLID40517", "a file");
    testing::internal::CaptureStderr();
    EXPECT_EQ(configure(), 0);
    // The moved file stays in the same folder under a name with a leading dot, and the line names
    // both places. configure() still succeeds, since a real folder can then be made under the old
    // name.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Runtime: trophies: " + (user / "trophies" / "TLID40517").string() +
                  " was a file, not a folder; moved it to " +
                  (user / "trophies" / ".TLID40517.moved-aside").string() + "\n");
    EXPECT_EQ(read_bytes(user / "trophies" / ".TLID40517.moved-aside"), "a file");
}

TEST_F(TrophyStore, FileOfTheLimitIsRefused) {
    fs::create_directories(folder);
    // 128 lines with long times stay below the limit; padding the header line does not parse.
    std::string lines;
    // The longest body possible: all 128 trophies with the 19-digit INT64_MAX. It takes 2962
    // bytes; with the 45-byte header and the 25-byte END line the store has 3032, well below 8192.
    for (int n = 0; n < 128; ++n) lines += std::to_string(n) + " 9223372036854775807\n";
    const std::string full = store(lines, 128);
    ASSERT_LT(full.size(), 8192u);
    write_bytes(path, full);
    ASSERT_EQ(configure(), 0);
    RuntimeTrophySnapshot snap;
    ASSERT_EQ(runtime_trophy_snapshot(&snap), 0);
    EXPECT_EQ(snap.count, 128u);
    trophy::reset_for_tests();
    // Line feeds fill the file to exactly 8192 bytes, the smallest size that is refused; here that
    // takes 5160 of them.
    write_bytes(path, full + std::string(8192 - full.size(), '\n'));
    EXPECT_EQ(configure(), kTrophyErrorIo);
}

TEST_F(TrophyStore, UnlockRewritesTheLinesInOrder) {
    fs::create_directories(folder);
    // Stored out of order on purpose, so that the ascending order checked below can only come from
    // the rewrite.
    write_bytes(path, store("3 100\n1 200\n", 2));
    ASSERT_EQ(configure(), 0);
    open_pair();
    int32_t platinum = 0;
    testing::internal::CaptureStdout();
    // Read before the unlock, so it is a lower bound for the stamp whatever second the call falls
    // in.
    const int64_t before = time(nullptr);
    ASSERT_EQ(runtime_trophy_unlock(context, handle, 2, &platinum), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: trophy 2 unlocked\n");
    EXPECT_EQ(platinum, -1);
    const std::string text = read_bytes(path);
    // The body runs from behind the header's line feed up to the END line, which leaves out the
    // checksum that changes with the time.
    const size_t first = text.find('\n') + 1;
    const std::string body = text.substr(first, text.find("END ") - first);
    ASSERT_EQ(body.substr(0, 6), "1 200\n");
    // Offset 8 skips the 6 bytes of "1 200\n" and the 2 bytes of "2 "; stoll then stops at the
    // line feed behind the time.
    const long long stamp = std::stoll(body.substr(8));
    EXPECT_GE(stamp, before);
    EXPECT_EQ(body, "1 200\n2 " + std::to_string(stamp) + "\n3 100\n");
    // Rebuilding the text from its own body checks the header, the count of 3 and the checksum in
    // one comparison.
    EXPECT_EQ(text, store(body, 3));
    // The temporary file was moved over the target, so a finished write leaves nothing under its
    // name.
    EXPECT_FALSE(fs::exists(folder / "unlocks.txt.tmp"));

    // Loading what was written gives the same state.
    trophy::reset_for_tests();
    ASSERT_EQ(configure(), 0);
    RuntimeTrophySnapshot snap;
    ASSERT_EQ(runtime_trophy_snapshot(&snap), 0);
    EXPECT_EQ(snap.count, 3u);
    // Bit n of the first word stands for trophy n: 0xE is binary 1110, trophies 1, 2 and 3.
    EXPECT_EQ(snap.flags[0], 0xEu);
    EXPECT_EQ(snap.unlocked_at[2], stamp);
}

TEST_F(TrophyStore, AlreadyUnlockedWritesNothing) {
    ASSERT_EQ(configure(), 0);
    EXPECT_FALSE(fs::exists(path));  // a missing store is an empty one
    open_pair();
    ASSERT_EQ(runtime_trophy_unlock(context, handle, 5, nullptr), 0);
    struct stat first {};
    // The inode is kept because the bytes alone prove little. write_replace moves a new file over
    // the old one, so a needless rewrite could leave equal text but would show as another inode.
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    const std::string text = read_bytes(path);
    testing::internal::CaptureStderr();
    int32_t platinum = 0;
    EXPECT_EQ(runtime_trophy_unlock(context, handle, 5, &platinum), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(platinum, -1);
    struct stat second {};
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(read_bytes(path), text);
    // Just outside both ends of the valid range 0 to 127.
    EXPECT_EQ(runtime_trophy_unlock(context, handle, 128, nullptr), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_unlock(context, handle, -1, nullptr), kTrophyErrorArgument);
}

TEST_F(TrophyStore, LeftoverTemporaryFilesAreReplacedAndWhatTheyNameIsKept) {
    fs::create_directories(folder);
    write_bytes(path, store("1 200\n", 1));
    ASSERT_EQ(configure(), 0);
    open_pair();
    const fs::path temp = folder / "unlocks.txt.tmp";
    const fs::path target = root / "elsewhere.txt";
    // Lies outside the store and is what the link and the hard link below lead to; its text shows
    // whether a write went through them.
    write_bytes(target, "keep me");
    const struct {
        const char* what;
        std::function<void()> leave;
    } leftovers[] = {
        {"file of a stopped write", [&] { write_bytes(temp, "half a sto"); }},
        {"symbolic link", [&] { fs::create_symlink(target, temp); }},
        {"second name of another file", [&] { fs::create_hard_link(target, temp); }},
    };
    // Each round needs a trophy that is still locked, because a repeated unlock writes nothing and
    // would never touch the temporary name.
    int trophy = 10;
    for (const auto& l : leftovers) {
        fs::remove_all(temp);
        l.leave();
        testing::internal::CaptureStdout();
        EXPECT_EQ(runtime_trophy_unlock(context, handle, trophy, nullptr), 0) << l.what;
        const std::string number = std::to_string(trophy);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Runtime: trophy ").append(number).append(" unlocked\n"));
        // The line feed in front and the blank behind make this match a whole trophy number, not
        // digits inside a time or a longer number.
        EXPECT_NE(read_bytes(path).find(std::string("\n").append(number).append(" ")), std::string::npos) << l.what;
        // symlink_status looks at the name itself; plain exists() would follow a link and miss one
        // whose target is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << l.what;
        // Opening the leftover for writing would have emptied this file through the link or the
        // second name. The old name has to be removed before a new file is made.
        EXPECT_EQ(read_bytes(target), "keep me") << l.what;
        ++trophy;
    }
    // A folder under the temporary name is not removed: the unlock fails, saying why, and the
    // store stays as it was.
    const std::string before = read_bytes(path);
    fs::create_directory(temp);
    write_bytes(temp / "inside", "x");
    testing::internal::CaptureStderr();
    // Trophy 7 is still locked, so the call gets as far as the write. write_replace looks for the
    // folder before it creates anything, which is why the old store and the folder's content both
    // survive.
    EXPECT_EQ(runtime_trophy_unlock(context, handle, 7, nullptr), kTrophyErrorIo);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Runtime: local trophy operation for 7 failed (EIO): " + path.string() + ": " + temp.string() +
                  " is a folder where the store's temporary file goes; check the store status\n");
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(read_bytes(temp / "inside"), "x");
}

TEST_F(TrophyStore, LinkedUserFolderIsRefused) {
    const fs::path real = root / "real";
    fs::create_directories(real);
    fs::create_directories(root);
    // The user folder itself is the link. make_store_folders appends "/." to the path before
    // verify_parents, because that check covers only the folders above the last component and
    // would otherwise pass over this one.
    fs::create_directory_symlink(real, user);
    EXPECT_EQ(configure(), kTrophyErrorIo);
    int32_t id;
    // After a refused configure the later calls fail with the I/O error too, and the folder behind
    // the link stays empty.
    EXPECT_EQ(runtime_trophy_create_context(&id, 1, 0, 0), kTrophyErrorIo);
    EXPECT_FALSE(fs::exists(real / "trophies"));
}

// The death test runs its statement in a child process, which inherits this process's state and so
// resets it first. The store must be configured here beforehand so that the lock is held; exit
// code 0 means the child was refused with the I/O error.
TEST_F(TrophyStore, SecondOwnerOfTheStoreIsRefused) {
    ASSERT_EQ(configure(), 0);
    // Another process configuring the same store while this one holds it.
    EXPECT_EXIT(
        {
            trophy::reset_for_tests();  // the child's own state; the lock stays this process's
            std::_Exit(runtime_trophy_configure(user.c_str(), "TLID40517") == kTrophyErrorIo ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TrophyStore, OtherTitlesAreNotConfigured) {
    // A foreign title and an empty or null folder are argument errors, found before anything is
    // made on the disk, as the last check shows.
    EXPECT_EQ(configure("CUSA00001"), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_configure("", "TLID40517"), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_configure(nullptr, "TLID40517"), kTrophyErrorArgument);
    int32_t id;
    EXPECT_EQ(runtime_trophy_create_context(&id, 1, 0, 0), kTrophyErrorIo);
    EXPECT_EQ(runtime_trophy_create_handle(&id), kTrophyErrorIo);
    RuntimeTrophySnapshot snap;
    EXPECT_EQ(runtime_trophy_snapshot(&snap), kTrophyErrorIo);
    // The null pointer is judged before the missing store, so this is an argument error where the
    // call above it gives the I/O error.
    EXPECT_EQ(runtime_trophy_snapshot(nullptr), kTrophyErrorArgument);
    EXPECT_FALSE(fs::exists(user));
}

TEST_F(TrophyStore, ContextsAndHandles) {
    ASSERT_EQ(configure(), 0);
    int32_t id = 0;
    EXPECT_EQ(runtime_trophy_create_context(&id, 2, 0, 0), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_create_context(&id, 1, 1, 0), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_create_context(&id, 1, 0, 1), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_create_context(nullptr, 1, 0, 0), kTrophyErrorArgument);
    // 32 contexts fill the table, and the next request is an argument error.
    int32_t ids[32];
    for (int32_t& c : ids) ASSERT_EQ(runtime_trophy_create_context(&c, 1, 0, 0), 0);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[31], 32);
    EXPECT_EQ(runtime_trophy_create_context(&id, 1, 0, 0), kTrophyErrorArgument);
    ASSERT_EQ(runtime_trophy_destroy_context(ids[4]), 0);
    EXPECT_EQ(runtime_trophy_destroy_context(ids[4]), kTrophyErrorArgument);
    ASSERT_EQ(runtime_trophy_create_context(&id, 1, 0, 0), 0);
    // Destroying context 5 frees a place but not its number: the counter goes on from 32 to 33.
    // The refused creation in between used up no number.
    EXPECT_EQ(id, 33);
    // Handles take their numbers from the same counter.
    int32_t h = 0;
    ASSERT_EQ(runtime_trophy_create_handle(&h), 0);
    EXPECT_EQ(h, 34);
    EXPECT_EQ(runtime_trophy_create_handle(nullptr), kTrophyErrorArgument);

    // Registration and the checks that use it.
    uint32_t flags[4], count;
    EXPECT_EQ(runtime_trophy_unlock_state(ids[0], h, flags, &count), kTrophyErrorArgument);  // not registered
    EXPECT_EQ(runtime_trophy_register(ids[0], h, 1), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_register(ids[0], 0, 0), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_register(ids[0], h, 0), 0);
    // Registering the same pair again is accepted and changes nothing.
    EXPECT_EQ(runtime_trophy_register(ids[0], h, 0), 0);
    EXPECT_EQ(runtime_trophy_unlock_state(ids[0], h, flags, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(runtime_trophy_unlock_state(ids[0], h, nullptr, &count), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_unlock(ids[0], h, 40, nullptr), 0);
    EXPECT_EQ(runtime_trophy_unlock(ids[0], h, 127, nullptr), 0);
    EXPECT_EQ(runtime_trophy_unlock_state(ids[0], h, flags, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(flags[0], 0u);
    // The state is four words of 32 bits. Trophy 40 is word 40 / 32 = 1, bit 40 % 32 = 8; trophy
    // 127 is word 3, bit 31.
    EXPECT_EQ(flags[1], 1u << 8);
    EXPECT_EQ(flags[3], 1u << 31);

    // Information records: zeroed after their size when the size is 9 to 4095.
    uint8_t details[64];
    std::memset(details, 0xAA, sizeof(details));
    // The record carries its own size in its first 8 bytes. With 40, bytes 8 to 39 are cleared and
    // byte 40, the first one beyond the record, must keep its filler.
    const uint64_t size = 40;
    std::memcpy(details, &size, 8);
    uint8_t data[64];
    std::memset(data, 0xBB, sizeof(data));
    // 4096 is one above the largest size accepted: the record is left untouched, yet the call
    // still returns 0.
    const uint64_t too_big = 4096;
    std::memcpy(data, &too_big, 8);
    EXPECT_EQ(trophy::guest::sceNpTrophyGetTrophyInfo(ids[0], h, 3, details, data), 0);
    for (int i = 8; i < 40; ++i) EXPECT_EQ(details[i], 0) << i;
    EXPECT_EQ(details[40], 0xAA);
    EXPECT_EQ(data[8], 0xBB);
    EXPECT_EQ(trophy::guest::sceNpTrophyGetTrophyInfo(ids[0], h, 128, details, data), kTrophyErrorArgument);
    EXPECT_EQ(trophy::guest::sceNpTrophyGetGameInfo(ids[0], h, nullptr, nullptr), 0);
    // ids[1] is a live context that was never registered with this handle; the null records are no
    // error, as the call above shows.
    EXPECT_EQ(trophy::guest::sceNpTrophyGetGameInfo(ids[1], h, nullptr, nullptr), kTrophyErrorArgument);

    // An aborted handle refuses everything but its destruction.
    EXPECT_EQ(runtime_trophy_abort_handle(h), 0);
    EXPECT_EQ(runtime_trophy_abort_handle(h), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_unlock(ids[0], h, 41, nullptr), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_validate(ids[0], h), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_destroy_handle(h), 0);
    EXPECT_EQ(runtime_trophy_destroy_handle(h), kTrophyErrorArgument);
    EXPECT_EQ(runtime_trophy_destroy_handle(-3), kTrophyErrorArgument);
}

TEST_F(TrophyStore, IdentifierCounterRunsOut) {
    ASSERT_EQ(configure(), 0);
    // The last number can still be given out. After it the counter refuses instead of wrapping to
    // a negative id, and the handle fails because it draws on the same counter as the context.
    trophy::set_next_id_for_tests(INT32_MAX);
    int32_t id = 0;
    ASSERT_EQ(runtime_trophy_create_context(&id, 1, 0, 0), 0);
    EXPECT_EQ(id, INT32_MAX);
    EXPECT_EQ(runtime_trophy_create_handle(&id), kTrophyErrorArgument);
}

}  // namespace

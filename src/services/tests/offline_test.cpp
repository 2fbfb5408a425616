// The offline services driven through the services resolver by import name, as a game reaches them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "compat/compat.h"
#include "file/file.h"
#include "import_names.h"
#include "services/offline.h"
#include "services/services.h"

namespace services {
// Declared here for the walk over all rows below; valid rows run from 0 to table_size() - 1.
size_t table_size();
const char* table_name(size_t row);
}  // namespace services

namespace {

namespace fs = std::filesystem;
using Call = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// The handler a game binding `symbol` gets.
Call handler(const char* symbol) {
    // The table turns the readable symbol into the import name that the resolver takes. An unknown
    // symbol gives null, which callers assert on before they use the handler.
    const auto* row = runtime::import_names::find_symbol(symbol);
    if (row == nullptr) return nullptr;
    // Handlers are called with six integer arguments whatever they really take. Under the x86-64
    // calling convention these travel in registers, and a handler ignores the ones it does not
    // use.
    return reinterpret_cast<Call>(runtime_services_resolve(std::string(row->import_name).c_str()));
}

uint64_t address_arg(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The table covers calls judged by their return value and network errno. The calls after it are
// judged by what they write, and they build on each other through the identifiers they hand out.
TEST(OfflineServices, OneTableOfCalls) {
    services::reset_for_tests();
    int32_t out32 = -7;
    uint64_t out64 = 0;
    uint8_t record[64];
    const uint8_t ip[4] = {192, 168, 1, 20};
    char text[32];
    // id_a and id_b hold the same bytes and id_c differs in the third, which gives the compare
    // calls one equal and one unequal pair.
    uint8_t id_a[16] = {1, 2, 3}, id_b[16] = {1, 2, 3}, id_c[16] = {1, 2, 4};
    // Some names appear several times to cover different arguments. sceNetInetPton, for instance,
    // gives 1 for an address it can read, 0 for malformed text and an error for family 10.
    const struct {
        const char* name;
        uint64_t a[4];
        int64_t result;    // compared as 32 bits
        int32_t net_errno; // -1: not looked at
    } calls[] = {
        {"sceNetSocket", {address_arg("s"), 2, 1, 0}, static_cast<int32_t>(0x80410133), 51},
        {"sceNetResolverStartNtoa", {1, address_arg("host"), 0, 0}, static_cast<int32_t>(0x80410133), 51},
        {"sceNetInetPton", {10, address_arg("::1"), address_arg(record), 0}, static_cast<int32_t>(0x80410116), 47},
        {"sceNetInetPton", {2, address_arg("10.1.2.3"), address_arg(record), 0}, 1, -1},
        {"sceNetInetPton", {2, address_arg("not an address"), address_arg(record), 0}, 0, -1},
        {"sceNetCtlGetState", {0, 0, 0, 0}, static_cast<int32_t>(0x80412107), -1},
        {"sceNetCtlGetState", {address_arg(&out32), 0, 0, 0}, 0, -1},
        {"sceNetCtlGetInfo", {1, address_arg(record), 0, 0}, static_cast<int32_t>(0x80412108), -1},
        {"sceNetCtlRegisterCallback", {0, 0, 0, 0}, static_cast<int32_t>(0x80412107), -1},
        {"sceNetCtlGetNatInfo", {0, 0, 0, 0}, static_cast<int32_t>(0x80412107), -1},
        {"sceHttpSendRequest", {1, 0, 0, 0}, static_cast<int32_t>(0x80431063), -1},
        {"sceHttpCreateEpoll", {1, 0, 0, 0}, static_cast<int32_t>(0x80431077), -1},
        {"sceHttpWaitRequest", {1, address_arg(record), 1, 0}, 0, -1},
        {"sceHttpWaitRequest", {1, address_arg(record), 1, static_cast<uint64_t>(-5)}, 0, -1},
        {"sceNpGetState", {1, 0, 0, 0}, static_cast<int32_t>(0x80550003), -1},
        {"sceNpGetNpId", {1, address_arg(record), 0, 0}, static_cast<int32_t>(0x80550006), -1},
        {"sceNpMatching2CreateContext", {0, 0, 0, 0}, static_cast<int32_t>(0x80550006), -1},
        {"sceNpPollAsync", {1, 0, 0, 0}, 0, -1},
        {"sceNpCmpNpId", {address_arg(id_a), address_arg(id_b), 0, 0}, 0, -1},
        {"sceNpCmpOnlineId", {address_arg(id_a), address_arg(id_c), 0, 0}, static_cast<int32_t>(0x80550609), -1},
        {"sceNpCmpNpId", {address_arg(id_a), 0, 0, 0}, static_cast<int32_t>(0x80550003), -1},
        {"sceVoiceCreatePort", {0, address_arg(record), 0, 0}, static_cast<int32_t>(0x8029000B), -1},
        {"sceVoiceGetPortInfo", {1, 0, 0, 0}, static_cast<int32_t>(0x8029000B), -1},
        {"sceAudioInOpen", {1, 0, 0, 256}, static_cast<int32_t>(0x80260109), -1},
        {"sceMouseRead", {1, address_arg(record), 0, 0}, static_cast<int32_t>(0x80DF0001), -1},
        {"sceMouseRead", {1, 0, 1, 0}, static_cast<int32_t>(0x80DF0001), -1},
        {"sceDiscMapIsRequestOnHDD", {0, 0, 0, 0}, static_cast<int32_t>(0x81100004), -1},
        {"Func_8A828CAEE7EDD5E9", {0, 0, 0, 0}, static_cast<int32_t>(0x81100004), -1},
        {"sceNpScoreRecordScore", {0, 0, 0, 0}, static_cast<int32_t>(0x80550006), -1},
        {"sceVoiceStart", {0, 0, 0, 0}, 0, -1},
        {"sceNetInit", {0, 0, 0, 0}, 0, -1},
    };
    for (const auto& c : calls) {
        Call f = handler(c.name);
        ASSERT_NE(f, nullptr) << c.name;
        *services::net_errno() = 0;
        // The errno cell is cleared before each call, so a 51 left by an earlier row cannot
        // satisfy a later one.
        const auto result = static_cast<int32_t>(f(c.a[0], c.a[1], c.a[2], c.a[3], 0, 0));
        EXPECT_EQ(result, static_cast<int32_t>(c.result)) << c.name;
        // Rows with -1 leave the errno unchecked, and any other value must match exactly.
        if (c.net_errno >= 0) {
            EXPECT_EQ(*services::net_errno(), c.net_errno) << c.name;
        }
    }

    // Byte order, read at the width each returns.
    EXPECT_EQ(static_cast<uint16_t>(handler("sceNetHtons")(0x1234, 0, 0, 0, 0, 0)), 0x3412);
    EXPECT_EQ(static_cast<uint16_t>(handler("sceNetNtohs")(0xABCD, 0, 0, 0, 0, 0)), 0xCDAB);
    EXPECT_EQ(static_cast<uint32_t>(handler("sceNetNtohl")(0x11223344, 0, 0, 0, 0, 0)), 0x44332211u);
    EXPECT_EQ(static_cast<uint32_t>(handler("sceNetHtonl")(0x01020304, 0, 0, 0, 0, 0)), 0x04030201u);

    // The errno cell is the one the game reads.
    Call loc = handler("sceNetErrnoLoc");
    // The pointers are compared, not the values, since a game keeps the address and reads the cell
    // later.
    EXPECT_EQ(reinterpret_cast<int32_t*>(loc(0, 0, 0, 0, 0, 0)), services::net_errno());
    // Addresses: text from bytes, and an unknown family.
    Call ntop = handler("sceNetInetNtop");
    // Success returns the output pointer itself and failure returns 0.
    EXPECT_EQ(ntop(2, address_arg(ip), address_arg(text), sizeof(text), 0, 0), address_arg(text));
    EXPECT_STREQ(text, "192.168.1.20");
    // The text needs 12 characters and a terminator, 13 bytes, and only 4 are offered.
    EXPECT_EQ(ntop(2, address_arg(ip), address_arg(text), 4, 0, 0), 0u);  // does not fit
    *services::net_errno() = 0;
    EXPECT_EQ(ntop(10, address_arg(ip), address_arg(text), sizeof(text), 0, 0), 0u);
    EXPECT_EQ(*services::net_errno(), 47);

    // Records written, identifiers handed out.
    std::memset(record, 0xFF, sizeof(record));
    // The record was filled with 0xFF, so the 0, 3 and 0 in words 1 to 3 must have been written by
    // the call.
    EXPECT_EQ(static_cast<int32_t>(handler("sceNetCtlGetNatInfo")(address_arg(record), 0, 0, 0, 0, 0)), 0);
    uint32_t nat[4];
    std::memcpy(nat, record, sizeof(nat));
    EXPECT_EQ(nat[0], 0xFFFFFFFFu);
    EXPECT_EQ(nat[1], 0u);
    EXPECT_EQ(nat[2], 3u);
    EXPECT_EQ(nat[3], 0u);
    out32 = 0;
    EXPECT_EQ(static_cast<int32_t>(handler("sceNpGetState")(1, address_arg(&out32), 0, 0, 0, 0)), 0);
    EXPECT_EQ(out32, 1);
    out32 = 0;
    // The poll itself succeeds with 0, and the failure of the request it asks about arrives
    // through the pointer.
    EXPECT_EQ(static_cast<int32_t>(handler("sceNpPollAsync")(1, address_arg(&out32), 0, 0, 0, 0)), 0);
    EXPECT_EQ(out32, static_cast<int32_t>(0x80550006));
    std::memset(record, 0xFF, sizeof(record));
    // Room for 4 records is offered and 1 comes back. Bytes 0 to 39 are cleared and byte 40 still
    // holds 0xFF, so one record is 40 bytes and nothing is written past it.
    EXPECT_EQ(static_cast<int32_t>(handler("sceMouseRead")(1, address_arg(record), 4, 0, 0, 0)), 1);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(record[i], 0) << i;
    EXPECT_EQ(record[40], 0xFF);
    // Identifiers come from one counter shared by the services, so these three calls must stay
    // next to each other. If sceHttpInit gives 1, sceMouseOpen gives 2 and the epoll takes 3,
    // stored as 3 + 256 = 259.
    const int32_t first = static_cast<int32_t>(handler("sceHttpInit")(0, 0, 0, 0, 0, 0));
    const int32_t second = static_cast<int32_t>(handler("sceMouseOpen")(1, 0, 0, 0, 0, 0));
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(static_cast<int32_t>(handler("sceHttpCreateEpoll")(1, address_arg(&out64), 0, 0, 0, 0)), 0);
    EXPECT_EQ(out64, static_cast<uint64_t>(second + 1 + 256));
    // Starting from 77 shows that the call really writes the size 0.
    uint32_t size = 77;
    EXPECT_EQ(static_cast<int32_t>(handler("sceVoiceReadFromOPort")(1, address_arg(record), address_arg(&size), 0, 0, 0)), 0);
    EXPECT_EQ(size, 0u);
}

// The fourth argument is in microseconds: 20000 of them are 20000000 ns. Only a lower bound is
// checked, because a sleep may last longer on a busy machine.
TEST(OfflineServices, HttpWaitSleepsItsTimeout) {
    Call wait = handler("sceHttpWaitRequest");
    const uint64_t start = compat_monotonic_ns();
    EXPECT_EQ(static_cast<int32_t>(wait(1, 0, 1, 20000, 0, 0)), 0);  // 20 ms
    EXPECT_GE(compat_monotonic_ns() - start, 20000000u);
}

// The descriptors of this process, by number.
std::set<std::string> descriptors() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) out.insert(e.path().filename().string());
    return out;
}

TEST(OfflineServices, NothingIsOpened) {
    // Reading the folder opens one descriptor of its own: compare the sets without it.
    const std::set<std::string> before = descriptors();
    uint8_t scratch[256] = {};
    // Walking the table itself means that a network call added to it later is covered without a
    // change here.
    for (size_t row = 0; row < services::table_size(); ++row) {
        const std::string name = services::table_name(row);
        const bool network = name.rfind("sceNet", 0) == 0 || name.rfind("sceHttp", 0) == 0 ||
                             name.rfind("sceSsl", 0) == 0 || name.rfind("sceNp", 0) == 0;
        // Dialog calls and the trophy calls, which work on a store file, are left out even though
        // their names share the network prefixes.
        if (!network || name.find("Dialog") != std::string::npos || name.rfind("sceNpTrophy", 0) == 0) continue;
        Call f = handler(name.c_str());
        ASSERT_NE(f, nullptr) << name;
        // Every pointer argument points at scratch memory; sizes and counts are small.
        (void)f(address_arg(scratch), address_arg(scratch + 32), address_arg(scratch + 64), 0, address_arg(scratch + 96), 8);
    }
    EXPECT_EQ(descriptors(), before);
}

// The PlayGo state and the configured folders outlive a single test in this process, so each test
// resets the state and points the file layer at a fresh app0 before it calls anything.
class PlayGo : public ::testing::Test {
protected:
    void SetUp() override {
        services::offline::reset_for_tests();
        // The process id keeps test programs running at the same time out of each other's folders.
        root = fs::temp_directory_path() / ("vardenne-playgo-test-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "app0" / "sce_sys");
        runtime_file_configure((root / "app0").c_str(), (root / "user").c_str());
    }
    void TearDown() override { fs::remove_all(root); }
    // Arguments left out are passed as 0, which also serves as the null pointer, and the result is
    // cut to the 32 bits that a game sees.
    int32_t call(const char* name, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
        return static_cast<int32_t>(handler(name)(a, b, c, d, 0, 0));
    }
    fs::path root;
};

TEST_F(PlayGo, ChunksFromTheChunkFile) {
    {
        // The inner block closes the stream, so the bytes are on disk before scePlayGoInitialize
        // reads them.
        std::ofstream f(root / "app0" / "sce_sys" / "playgo-chunk.dat", std::ios::binary);
        // The chunk count is the little-endian 16-bit value at offset 10: bytes 4, 0 make 4. The
        // 9s behind it would spoil the count if more than two bytes were read.
        const uint8_t header[16] = {'p', 'l', 'g', 'o', 0, 0, 0, 0, 0, 0, 4, 0, 9, 9, 9, 9};
        f.write(reinterpret_cast<const char*>(header), sizeof(header));
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("scePlayGoInitialize"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: PlayGo initialized; 4 chunks, all installed locally\n");
    int32_t handle = 0;
    // A null output pointer is refused, and the next open still gets handle 1.
    EXPECT_EQ(call("scePlayGoOpen", 0), static_cast<int32_t>(0x80B2000A));
    ASSERT_EQ(call("scePlayGoOpen", address_arg(&handle)), 0);
    EXPECT_EQ(handle, 1);
    uint16_t ids[10] = {};
    uint32_t count = 0;
    // There is room for 10 ids but only the 4 that exist are written. They are numbered from 0, so
    // the last is 3.
    ASSERT_EQ(call("scePlayGoGetChunkId", 1, address_arg(ids), 10, address_arg(&count)), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(ids[3], 3);
    // An array with room for 0 entries is an error, while no array and room for 0, as in the next
    // call, is the way to ask for the count alone.
    EXPECT_EQ(call("scePlayGoGetChunkId", 1, address_arg(ids), 0, address_arg(&count)), static_cast<int32_t>(0x80B2000B));
    ASSERT_EQ(call("scePlayGoGetChunkId", 1, 0, 0, address_arg(&count)), 0);
    EXPECT_EQ(count, 4u);
    uint8_t loci[3] = {};
    // With 4 chunks the valid ids are 0 to 3, so the last one asked for is the first bad one.
    const uint16_t asked[3] = {0, 3, 4};
    EXPECT_EQ(call("scePlayGoGetLocus", 1, address_arg(asked), 3, address_arg(loci)), static_cast<int32_t>(0x80B2000C));
    // The bad id fails the call, but the entries before it have already been filled in. Both
    // started at 0, so the 3s were written by this call.
    EXPECT_EQ(loci[0], 3);
    EXPECT_EQ(loci[1], 3);
    uint64_t progress[2] = {};
    // A length of 2 leaves out the bad id 4, so the same list is accepted here.
    EXPECT_EQ(call("scePlayGoGetProgress", 1, address_arg(asked), 2, address_arg(progress)), 0);
    EXPECT_EQ(progress[0], 1u);
    EXPECT_EQ(progress[1], 1u);
    int32_t speed = 0;
    EXPECT_EQ(call("scePlayGoGetInstallSpeed", 1, address_arg(&speed)), 0);
    EXPECT_EQ(speed, 2);
    // An empty list is refused even though its pointer is valid.
    EXPECT_EQ(call("scePlayGoSetToDoList", 1, address_arg(asked), 0), static_cast<int32_t>(0x80B2000B));

    // After close, everything but open and terminate refuses the handle.
    EXPECT_EQ(call("scePlayGoClose", 1), 0);
    // A second close is in the list too, since the first one has already given the handle up.
    const char* refused[] = {"scePlayGoGetChunkId", "scePlayGoGetLocus",    "scePlayGoSetInstallSpeed",
                             "scePlayGoGetInstallSpeed", "scePlayGoGetProgress", "scePlayGoSetToDoList",
                             "scePlayGoClose"};
    // All names get the same arguments, which do not suit each call's own parameters. The handle
    // therefore has to be checked before anything else for the same error to come back.
    for (const char* name : refused)
        EXPECT_EQ(call(name, 1, address_arg(asked), 1, address_arg(&count)), static_cast<int32_t>(0x80B20009)) << name;
    EXPECT_EQ(call("scePlayGoTerminate"), 0);
}

// SetUp creates sce_sys but leaves it empty, so the count falls back to 1 instead of
// initialization failing.
TEST_F(PlayGo, WithoutAChunkFileThereIsOne) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("scePlayGoInitialize"), 0);
    // The line is searched for within the output, so other lines may be printed around it.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Runtime: PlayGo initialized; 1 chunks, all installed locally\n"),
              std::string::npos);
    int32_t handle = 0;
    ASSERT_EQ(call("scePlayGoOpen", address_arg(&handle)), 0);
    uint16_t ids[4];
    uint32_t count = 0;
    ASSERT_EQ(call("scePlayGoGetChunkId", 1, address_arg(ids), 4, address_arg(&count)), 0);
    EXPECT_EQ(count, 1u);
    // Handle 0 is refused although handle 1 is open, so a zeroed variable does not pass as a
    // handle.
    EXPECT_EQ(call("scePlayGoGetChunkId", 0, address_arg(ids), 4, address_arg(&count)), static_cast<int32_t>(0x80B20009));
}

}  // namespace

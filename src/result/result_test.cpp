/*
 * Checks the errno table, the per-thread errno cell, the kernel-style result codes and the pthread
 * error mapping. Codes are compared as unsigned values because, with the top bit set, they are
 * negative as `int32_t`.
 */
#include "result/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

// The rows that expect 5 have no table entry of their own, apart from the fallback they share; 139
// and -1 show that arbitrary numbers take it too. On Linux EAGAIN is 11 and EDEADLK is 35, the
// reverse of the guest's numbers, so passing host values through would confuse the two.
TEST(GuestErrno, MapsHostErrnoByName) {
    struct Case {
        int host;
        int32_t guest;
    } cases[] = {
        {0, 0},           {EPERM, 1},       {ECHILD, 10},     {EAGAIN, 35},    {ENOMEM, 12},
        {EFAULT, 14},     {EBUSY, 16},      {ENOTTY, 25},     {EPIPE, 32},     {EDOM, 5},
        {ERANGE, 34},     {EDEADLK, 11},    {ENAMETOOLONG, 63}, {ENOLCK, 5},   {ENOSYS, 78},
        {ENOTEMPTY, 66},  {ECANCELED, 85},  {ELOOP, 62},      {EOVERFLOW, 84}, {ETIMEDOUT, 60},
        {ENOTBLK, 5},     {ETXTBSY, 5},     {ECONNRESET, 5},  {139, 5},        {-1, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_guest_errno(c.host), c.guest) << "host errno " << c.host;
    }
    // A host EAGAIN reaching a kernel-style handler becomes 0x80020023.
    EXPECT_EQ(static_cast<uint32_t>(kernel_error(runtime_guest_errno(EAGAIN))), 0x80020023u);
}

TEST(GuestErrno, IsOneCellPerThreadStartingAtZero) {
    int32_t* mine = runtime_errno();
    EXPECT_EQ(mine, runtime_errno());
    *mine = 77;

    int32_t* theirs = nullptr;
    // Starts at -1 so that the zero expected below must have been read from the new thread's cell.
    int32_t their_start = -1;
    std::thread([&] {
        // The cell is read inside the thread, because its storage ends with the thread; afterwards
        // only the address is compared.
        theirs = runtime_errno();
        their_start = *theirs;
    }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(their_start, 0);
    EXPECT_EQ(*mine, 77);

    // ENAMETOOLONG is 36 on Linux and 63 for the guest, so the next check shows that the
    // translated number was stored.
    EXPECT_EQ(runtime_fail_errno(ENAMETOOLONG), -1);
    EXPECT_EQ(*mine, 63);
    *mine = 0;
}

TEST(ResultShapes, BareErrnoIsTheLowHalfOfTheKernelCode) {
    EXPECT_EQ(bare_errno(ORBIS_KERNEL_ERROR_EINVAL), 22);
    EXPECT_EQ(bare_errno(ORBIS_OK), 0);
    EXPECT_EQ(static_cast<uint32_t>(ORBIS_KERNEL_ERROR_ECANCELED), 0x80020055u);
    EXPECT_EQ(static_cast<uint32_t>(ORBIS_KERNEL_ERROR_ENAMETOOLONG), 0x8002003Fu);
}

TEST(PthreadErrors, MapToKernelCodes) {
    struct Case {
        int host;
        uint32_t code;
    } cases[] = {
        {0, 0},                 {EPERM, 0x80020001u},  {EAGAIN, 0x80020023u}, {ENOMEM, 0x8002000Cu},
        {EBUSY, 0x80020010u},   {EINVAL, 0x80020016u}, {EDEADLK, 0x8002000Bu}, {ETIMEDOUT, 0x8002003Cu},
    };
    // Both families must give the same code for a known error.
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(runtime_kernel_code_from_pthread(c.host, PthreadErrorFamily::Mutex)), c.code);
        EXPECT_EQ(static_cast<uint32_t>(runtime_kernel_code_from_pthread(c.host, PthreadErrorFamily::RwLock)), c.code);
    }
}

TEST(PthreadErrorsDeathTest, UnmappedErrorIsAnInvariantStop) {
    // ENOSPC and ESRCH both have guest numbers in the errno table, so these stops show that the
    // pthread mapping does not fall back on it.
    EXPECT_EXIT(runtime_kernel_code_from_pthread(ENOSPC, PthreadErrorFamily::Mutex), testing::ExitedWithCode(21),
                "STOP: unmapped host pthread error 28");
    EXPECT_EXIT(runtime_kernel_code_from_pthread(ESRCH, PthreadErrorFamily::RwLock), testing::ExitedWithCode(21),
                "STOP: unmapped rwlock error 3");
}

}  // namespace

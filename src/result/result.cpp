/*
 * Keeps one guest errno per thread and turns host error numbers into guest ones. Minus-one
 * handlers go through `runtime_fail_errno`, which translates with the table and stores the result
 * in the thread's cell. Pthread errors take a separate switch that yields kernel-style codes and
 * leaves the cell alone.
 */
#include "result.h"

#include <cerrno>
#include <cstdio>

#include "compat/compat.h"

namespace {

thread_local int32_t guest_errno = 0;

struct HostToGuest {
    int host;
    int32_t guest;
};

// Host errno values whose guest number differs, or which the guest kernel shares under the
// same number. Keyed by name: the host's numbering is not the guest's.
constexpr HostToGuest kHostErrno[] = {
    {0, 0},
    {EPERM, 1},     {ENOENT, 2},   {ESRCH, 3},         {EINTR, 4},      {EIO, 5},
    {ENXIO, 6},     {E2BIG, 7},    {ENOEXEC, 8},       {EBADF, 9},      {ECHILD, 10},
    {EAGAIN, 35},
    {ENOMEM, 12},   {EACCES, 13},  {EFAULT, 14},
    {EBUSY, 16},    {EEXIST, 17},  {EXDEV, 18},        {ENODEV, 19},    {ENOTDIR, 20},
    {EISDIR, 21},   {EINVAL, 22},  {ENFILE, 23},       {EMFILE, 24},    {ENOTTY, 25},
    {EFBIG, 27},    {ENOSPC, 28},  {ESPIPE, 29},       {EROFS, 30},     {EMLINK, 31},
    {EPIPE, 32},
    {ERANGE, 34},
    {EDEADLK, 11},  {ENAMETOOLONG, 63}, {ENOSYS, 78},  {ENOTEMPTY, 66},
    {ECANCELED, 85}, {ELOOP, 62},  {EOVERFLOW, 84},    {ETIMEDOUT, 60},
};

}  // namespace

extern "C" int32_t* runtime_errno() {
    return &guest_errno;
}

// The table is searched from the top, and zero has its own row, so success stays zero instead of
// falling through to EIO.
extern "C" int32_t runtime_guest_errno(int32_t host_errno) {
    for (const auto& row : kHostErrno) {
        if (row.host == host_errno) return row.guest;
    }
    return guest_errno_value::kEIO;
}

// Returns -1 whatever is passed, even for zero, which would store 0 as the errno; call it only on
// a real failure.
int32_t runtime_fail_errno(int32_t host_errno) {
    guest_errno = runtime_guest_errno(host_errno);
    return -1;
}

// Stricter than the table: ESRCH has a guest number there but stops the run here.
int32_t runtime_kernel_code_from_pthread(int host_error, PthreadErrorFamily family) {
    switch (host_error) {
    case 0: return ORBIS_OK;
    case EPERM: return ORBIS_KERNEL_ERROR_EPERM;
    case EAGAIN: return ORBIS_KERNEL_ERROR_EAGAIN;
    case ENOMEM: return ORBIS_KERNEL_ERROR_ENOMEM;
    case EBUSY: return ORBIS_KERNEL_ERROR_EBUSY;
    case EINVAL: return ORBIS_KERNEL_ERROR_EINVAL;
    case EDEADLK: return ORBIS_KERNEL_ERROR_EDEADLK;
    case ETIMEDOUT: return ORBIS_KERNEL_ERROR_ETIMEDOUT;
    default: break;
    }
    // `family` changes only the wording of the line, not which errors are accepted.
    compat_stop(21, "STOP: unmapped %s error %d\n", family == PthreadErrorFamily::Mutex ? "host pthread" : "rwlock",
                host_error);
}

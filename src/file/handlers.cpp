// The guest's file functions in their two forms: the kernel form returns the operation's result
// or 0x80020000 plus the guest errno (sign-extended to 64 bits); the POSIX form returns -1 and
// sets the calling thread's guest errno.
#include <cstdio>

#include "common/abi.h"
#include "file/file.h"
#include "file/workers.h"
#include "kernel/time.h"
#include "result/result.h"
#include "runtime/binding.h"

namespace {

// Takes a file-layer result, where zero and above is a success and passes unchanged, and below
// zero is a negated host errno. -ENOENT, for instance, is turned back into ENOENT, mapped to the
// guest's number by runtime_guest_errno, and only then put into the kernel form. The order
// matters, because host and guest may number the same error differently.
int64_t sce(int64_t result) {
    return result >= 0 ? result : static_cast<int64_t>(kernel_error(runtime_guest_errno(static_cast<int32_t>(-result))));
}

// Keeps the same split at zero, but hands the host errno to runtime_fail_errno as it is, without
// the runtime_guest_errno step that the kernel form makes first. A byte count or descriptor of 0
// is a success here too.
int64_t posix(int64_t result) {
    return result >= 0 ? result : runtime_fail_errno(static_cast<int32_t>(-result));
}

}  // namespace

// Guest handlers, under the guest's own names.
namespace guest {

// Defines both forms of one guest function around the same call, so they can differ only in how
// they report failure. The parameter list is passed in its own parentheses, which keeps its commas
// from splitting the macro argument. The call must name its target with file::, since inside this
// namespace a plain read or close can mean the guest handler itself.
#define FILE_HANDLER_PAIR(kernel_name, posix_name, params, call) \
    PS4_SYSV_ABI int64_t kernel_name params { return sce(call); } \
    PS4_SYSV_ABI int64_t posix_name params { return posix(call); }

// The mode that the guest passes to open and mkdir is accepted, to keep the guest's signature, and
// goes no further; chmod does pass its mode on. The getdirentries and getdents pairs both end in
// file::getdents, the second with a null position because its callers supply no place to store
// one.
FILE_HANDLER_PAIR(sceKernelOpen, open, (const char* path, int32_t flags, uint16_t mode), file::open(path, flags))
FILE_HANDLER_PAIR(sceKernelClose, close, (int32_t fd), file::close(fd))
FILE_HANDLER_PAIR(sceKernelRead, read, (int32_t fd, void* buffer, uint64_t size), file::read(fd, buffer, size))
FILE_HANDLER_PAIR(sceKernelPread, pread, (int32_t fd, void* buffer, uint64_t size, int64_t offset),
                  file::pread(fd, buffer, size, offset))
FILE_HANDLER_PAIR(sceKernelWrite, write, (int32_t fd, const void* buffer, uint64_t size),
                  file::write(fd, buffer, size))
FILE_HANDLER_PAIR(sceKernelPwrite, pwrite, (int32_t fd, const void* buffer, uint64_t size, int64_t offset),
                  file::pwrite(fd, buffer, size, offset))
FILE_HANDLER_PAIR(sceKernelLseek, lseek, (int32_t fd, int64_t offset, int32_t whence), file::lseek(fd, offset, whence))
FILE_HANDLER_PAIR(sceKernelFstat, fstat, (int32_t fd, void* record), file::fstat(fd, record))
FILE_HANDLER_PAIR(sceKernelStat, stat, (const char* path, void* record), file::stat(path, record))
FILE_HANDLER_PAIR(sceKernelGetdirentries, getdirentries, (int32_t fd, char* buffer, int32_t size, int64_t* position),
                  file::getdents(fd, buffer, size, position))
FILE_HANDLER_PAIR(sceKernelGetdents, getdents, (int32_t fd, char* buffer, int32_t size),
                  file::getdents(fd, buffer, size, nullptr))
FILE_HANDLER_PAIR(sceKernelRename, rename, (const char* from, const char* to), file::rename(from, to))
FILE_HANDLER_PAIR(sceKernelFtruncate, ftruncate, (int32_t fd, int64_t length), file::ftruncate(fd, length))
FILE_HANDLER_PAIR(sceKernelTruncate, truncate, (const char* path, int64_t length), file::truncate(path, length))
FILE_HANDLER_PAIR(sceKernelFsync, fsync, (int32_t fd), file::fsync(fd))
FILE_HANDLER_PAIR(sceKernelFutimes, futimes, (int32_t fd, const GuestTimeval* times), file::futimes(fd, times))
FILE_HANDLER_PAIR(sceKernelUtimes, utimes, (const char* path, const GuestTimeval* times), file::utimes(path, times))
FILE_HANDLER_PAIR(sceKernelChmod, chmod, (const char* path, uint16_t mode), file::chmod(path, mode))
FILE_HANDLER_PAIR(sceKernelMkdir, mkdir, (const char* path, uint16_t mode), file::mkdir(path))
FILE_HANDLER_PAIR(sceKernelRmdir, rmdir, (const char* path), file::rmdir(path))
FILE_HANDLER_PAIR(sceKernelUnlink, unlink, (const char* path), file::unlink(path))

#undef FILE_HANDLER_PAIR

PS4_SYSV_ABI int64_t select(int32_t count, uint64_t* read_set, uint64_t* write_set, uint64_t* except_set,
                            const GuestTimeval* timeout) {
    // Exists in the POSIX form alone, as access does, so it is written out instead of going
    // through the pair macro.
    return posix(file::select(count, read_set, write_set, except_set, timeout));
}

PS4_SYSV_ABI int64_t access(const char* path, int32_t mode) { return posix(file::access(path, mode)); }

// Exists in the kernel form alone and returns 32 bits. The cast keeps the low half of the
// sign-extended code: with guest errno 2, 0xFFFFFFFF80020002 becomes 0x80020002, which still reads
// as negative.
PS4_SYSV_ABI int32_t sceKernelCheckReachability(const char* path) {
    return static_cast<int32_t>(sce(file::check_reachability(path)));
}

}  // namespace guest

namespace {

// Deduces the handler's type, so that functions with different signatures fit one table of untyped
// addresses. The signature is lost here: whoever calls through the address must already know it,
// along with the guest calling convention.
template <typename Fn>
constexpr const void* Fn_(Fn* function) {
    return reinterpret_cast<const void*>(function);
}

// Maps the names a guest imports to handlers. The names with a leading underscore lead to the same
// POSIX handlers as the plain ones, so they too return -1 and set the guest errno. A handler
// defined above cannot be found by runtime_file_resolve until it has a row here.
const RuntimeExport exports[] = {
    {"sceKernelOpen", Fn_(guest::sceKernelOpen)},
    {"open", Fn_(guest::open)},
    {"_open", Fn_(guest::open)},
    {"sceKernelClose", Fn_(guest::sceKernelClose)},
    {"close", Fn_(guest::close)},
    {"_close", Fn_(guest::close)},
    {"sceKernelRead", Fn_(guest::sceKernelRead)},
    {"read", Fn_(guest::read)},
    {"_read", Fn_(guest::read)},
    {"sceKernelPread", Fn_(guest::sceKernelPread)},
    {"pread", Fn_(guest::pread)},
    {"sceKernelWrite", Fn_(guest::sceKernelWrite)},
    {"write", Fn_(guest::write)},
    {"_write", Fn_(guest::write)},
    {"sceKernelPwrite", Fn_(guest::sceKernelPwrite)},
    {"pwrite", Fn_(guest::pwrite)},
    {"sceKernelLseek", Fn_(guest::sceKernelLseek)},
    {"lseek", Fn_(guest::lseek)},
    {"sceKernelFstat", Fn_(guest::sceKernelFstat)},
    {"fstat", Fn_(guest::fstat)},
    {"sceKernelStat", Fn_(guest::sceKernelStat)},
    {"stat", Fn_(guest::stat)},
    {"sceKernelGetdirentries", Fn_(guest::sceKernelGetdirentries)},
    {"getdirentries", Fn_(guest::getdirentries)},
    {"sceKernelGetdents", Fn_(guest::sceKernelGetdents)},
    {"getdents", Fn_(guest::getdents)},
    {"select", Fn_(guest::select)},
    {"sceKernelRename", Fn_(guest::sceKernelRename)},
    {"rename", Fn_(guest::rename)},
    {"sceKernelFtruncate", Fn_(guest::sceKernelFtruncate)},
    {"ftruncate", Fn_(guest::ftruncate)},
    {"sceKernelTruncate", Fn_(guest::sceKernelTruncate)},
    {"truncate", Fn_(guest::truncate)},
    {"sceKernelFsync", Fn_(guest::sceKernelFsync)},
    {"fsync", Fn_(guest::fsync)},
    {"sceKernelFutimes", Fn_(guest::sceKernelFutimes)},
    {"futimes", Fn_(guest::futimes)},
    {"sceKernelUtimes", Fn_(guest::sceKernelUtimes)},
    {"utimes", Fn_(guest::utimes)},
    {"sceKernelChmod", Fn_(guest::sceKernelChmod)},
    {"chmod", Fn_(guest::chmod)},
    {"access", Fn_(guest::access)},
    {"sceKernelCheckReachability", Fn_(guest::sceKernelCheckReachability)},
    {"sceKernelMkdir", Fn_(guest::sceKernelMkdir)},
    {"mkdir", Fn_(guest::mkdir)},
    {"sceKernelRmdir", Fn_(guest::sceKernelRmdir)},
    {"rmdir", Fn_(guest::rmdir)},
    {"sceKernelUnlink", Fn_(guest::sceKernelUnlink)},
    {"unlink", Fn_(guest::unlink)},
};
// The 21 pairs give 42 rows, the four underscore names and the three single-form functions the
// other 7. Adding or dropping a row stops the build until this number is changed with it.
static_assert(sizeof(exports) / sizeof(exports[0]) == 49);

}  // namespace

extern "C" void* runtime_file_resolve(const char* import_name) {
    return runtime_lookup(exports, sizeof(exports) / sizeof(exports[0]), import_name);
}

extern "C" void runtime_file_report(void) {
    const file::Counters c = file::counters();
    // Each cast gives the argument exactly the type its conversion reads, %zu or %llu; printf
    // cannot convert a mismatched argument itself.
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                static_cast<size_t>(c.opens), static_cast<size_t>(c.reads), static_cast<unsigned long long>(c.bytes_read),
                static_cast<size_t>(c.writes), static_cast<size_t>(c.missing));
}

// This and the runtime_file functions below serve host code: they use the host calling convention
// and return the file layer's result untouched. A failure is therefore a negated host errno,
// neither a kernel code nor -1, and the guest forms' conversions are not applied. The third
// parameter, unnamed, is ignored.
extern "C" int64_t runtime_file_open(const char* path, int32_t flags, int32_t) { return file::open(path, flags); }
extern "C" int64_t runtime_file_close(int32_t fd) { return file::close(fd); }
extern "C" int64_t runtime_file_read(int32_t fd, void* buffer, uint64_t size) { return file::read(fd, buffer, size); }
extern "C" int64_t runtime_file_pread(int32_t fd, void* buffer, uint64_t size, int64_t offset) {
    return file::pread(fd, buffer, size, offset);
}
extern "C" int64_t runtime_file_write(int32_t fd, const void* buffer, uint64_t size) {
    return file::write(fd, buffer, size);
}
extern "C" int64_t runtime_file_lseek(int32_t fd, int64_t offset, int32_t whence) {
    return file::lseek(fd, offset, whence);
}
extern "C" int64_t runtime_file_stat(const char* path, void* record) { return file::stat(path, record); }
extern "C" int64_t runtime_file_fstat(int32_t fd, void* record) { return file::fstat(fd, record); }
// Passes no position, as the guest's getdents does.
extern "C" int64_t runtime_file_getdents(int32_t fd, char* buffer, int32_t size) {
    return file::getdents(fd, buffer, size, nullptr);
}

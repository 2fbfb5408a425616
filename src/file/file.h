// The guest file system: the mount table that maps guest path prefixes to host folders, the
// translation of guest paths into host paths, and the guest descriptor table behind the kernel's
// and the POSIX file functions.
//
// Every guest path stays inside the folder of the mount it resolves through: parent references
// are refused however they are spelled, and so is a path whose existing part leads out of the
// mount's folder through a symbolic link. Writes never reach the read-only game tree, neither
// by guest path nor by a host folder that lies inside the game folder.
#pragma once

#include <cstddef>
#include <cstdint>

// Guest stat record (120 bytes, little-endian) and one directory entry's header, as the guest
// reads them.
inline constexpr size_t kGuestStatSize = 120;
inline constexpr size_t kGuestDirentHeader = 8;
inline constexpr size_t kGuestDirentMaxName = 255;

// Guest open flags.
namespace guest_open {
inline constexpr int32_t kWriteOnly = 0x1;
inline constexpr int32_t kReadWrite = 0x2;
inline constexpr int32_t kAppend = 0x8;
inline constexpr int32_t kCreate = 0x200;
inline constexpr int32_t kTruncate = 0x400;
inline constexpr int32_t kExclusive = 0x800;
inline constexpr int32_t kDirectory = 0x20000;
// Flags that make an open a write: refused inside the read-only game tree.
inline constexpr int32_t kWriteType = kWriteOnly | kReadWrite | kAppend | kCreate | kTruncate | kExclusive;
}  // namespace guest_open

inline constexpr int kMaxMounts = 16;
inline constexpr int kDescriptorCount = 1024;
inline constexpr size_t kGuestPrefixMax = 63;
inline constexpr size_t kHostFolderMax = 511;
inline constexpr size_t kTranslateBuffer = 1024;
// What runtime_file_prepare_user answers, beside 0 and host error numbers, when another run holds
// the user folder or its saves, or may hold it: its lock file is one this user cannot open.
inline constexpr int kRuntimeUserInUse = -1;
inline constexpr int kRuntimeSavesInUse = -2;
inline constexpr int kRuntimeUserLockUnknown = -3;
// ... and when the user folder that the program that started the run checked and handed on is no
// longer the one its path names (its drive was taken out): nothing is made.
inline constexpr int kRuntimeUserGone = -4;

extern "C" {

// Start-up: the user folder, the fixed mounts "/app0" and "/hostapp" (both the game folder) and
// "/temp0", "/download0" and "/data" (folders of those names in the user folder, created with
// their parents).
void runtime_file_configure(const char* app0, const char* user);
// Start-up checks that name what is wrong before anything runs: 0, or a host error number with
// the reason in `reason`. The game folder must be an existing folder; the user folder is
// created with its parents and must take new files, and is held by this run from then on (its
// lock file "runtime.lock"), and so are its saves (the lock of the real saves folder itself):
// kRuntimeUserInUse when another run holds the user folder, kRuntimeSavesInUse (the real saves
// folder in `reason`) when another run holds its saves, kRuntimeUserLockUnknown (the lock file in
// `reason`) when its lock file is one this user can neither write nor read, with nothing written.
// A user folder that the program that started the run handed on (the launcher's worker, in
// "VARDENNE_USER_FD") is never made: the run keeps it as its own when its path still leads to it,
// and kRuntimeUserGone answers when its path leads nowhere or to another folder.
int runtime_file_check_game_folder(const char* app0, char* reason, size_t size);
int runtime_file_prepare_user(const char* user, char* reason, size_t size);
// The same refusals before anything is written or waited for (the display): the locks of the
// user folder and its saves that are there already are taken and kept for the run, and what is
// missing is left to runtime_file_prepare_user. 0 when nothing refuses the run.
int runtime_file_claim_user(const char* user, char* reason, size_t size);
// At the run's first instant, before it opens anything: what the program that started the run
// passed on is asked about. "VARDENNE_USER_FD" (taken out of `environment`, the process's
// environment) tells the user folder that the launcher's worker checked: "<descriptor>:<device>:
// <inode>", its identity and the descriptor it is open in; runtime_file_prepare_user takes that
// folder, through the descriptor while it is still that folder. Of the `passed` descriptors (the
// `count` passed on beside the standard streams), an open folder whose own open holds its lock is
// kept for the run when it is the run's real saves folder: a keeper of its saves that a program
// before it took and passed on, named or not. The run never waits for one: it takes its own.
void runtime_file_take_handed(char** environment, const int* passed, size_t count);
// Adds a mount, or replaces the host folder of the mount with the same guest prefix. 0, or -1
// when the table is full or a text is too long.
int runtime_file_mount(const char* guest, const char* host);
void runtime_file_unmount(const char* guest);
const char* runtime_file_user_dir(void);
// The host path of a guest path: 0, or ENOENT, EACCES or ENAMETOOLONG (host numbering).
int runtime_file_translate(const char* guest_path, char* host_path, size_t size);

// The file workers for other parts of the runtime: a non-negative result, or a negated host
// error number.
int64_t runtime_file_open(const char* path, int32_t flags, int32_t mode);
int64_t runtime_file_close(int32_t fd);
int64_t runtime_file_read(int32_t fd, void* buffer, uint64_t size);
int64_t runtime_file_pread(int32_t fd, void* buffer, uint64_t size, int64_t offset);
int64_t runtime_file_write(int32_t fd, const void* buffer, uint64_t size);
int64_t runtime_file_lseek(int32_t fd, int64_t offset, int32_t whence);
int64_t runtime_file_stat(const char* path, void* record);
int64_t runtime_file_fstat(int32_t fd, void* record);
int64_t runtime_file_getdents(int32_t fd, char* buffer, int32_t size);

// The file handler table, by import name.
void* runtime_file_resolve(const char* import_name);
// "Runtime: files opened=..." line of the runtime's report.
void runtime_file_report(void);

}  // extern "C"

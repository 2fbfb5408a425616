// The guest descriptor table and the file operations on it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat/compat.h"
#include "file/file_internal.h"
#include "file/host_fs.h"
#include "file/workers.h"
#include "kernel/time.h"

namespace file {
namespace {

constexpr int kFirstEntry = 3;
constexpr uint64_t kMaxTransfer = 0x7FFFF000;
constexpr size_t kPathField = 512;
constexpr uint64_t kTouchPage = 4096;
// A read from a pipe, terminal or device moves at most this much at once.
constexpr uint64_t kStreamPiece = 1 << 20;

// A snapshot of a directory taken when it is opened.
struct Listing {
    char* names = nullptr;
    size_t names_used = 0;
    size_t names_capacity = 0;
    uint64_t count = 0;
    uint64_t capacity = 0;
    uint64_t* offsets = nullptr;
    uint8_t* types = nullptr;
};

struct File {
    std::atomic<int> used{0};
    std::atomic<int> host{-1};  // -1 for a directory
    Listing* dir = nullptr;
    uint64_t position = 0;      // next listing entry (directories)
    char path[kPathField] = {};
    bool read_only = false;     // opened inside the host folder of a read-only mount
};

File files[kDescriptorCount];

std::atomic<uint64_t> opens{0}, reads{0}, bytes_read{0}, writes{0}, missing{0};

[[noreturn]] void out_of_memory() {
    std::fprintf(stderr, "Out of memory listing directory\n");
    compat_exit(1);
}

void free_listing(Listing* listing) {
    if (listing == nullptr) return;
    std::free(listing->names);
    std::free(listing->offsets);
    std::free(listing->types);
    delete listing;
}

void add_name(void* context, const char* name) {
    auto* l = static_cast<Listing*>(context);
    if (l->count == l->capacity) {
        const uint64_t capacity = l->capacity == 0 ? 64 : l->capacity * 2;
        auto* offsets = static_cast<uint64_t*>(std::realloc(l->offsets, capacity * sizeof(uint64_t)));
        if (offsets == nullptr) out_of_memory();
        l->offsets = offsets;
        auto* types = static_cast<uint8_t*>(std::realloc(l->types, capacity));
        if (types == nullptr) out_of_memory();
        l->types = types;
        l->capacity = capacity;
    }
    const size_t length = std::strlen(name) + 1;
    if (l->names_used + length > l->names_capacity) {
        const size_t capacity = (l->names_used + length) * 2;
        auto* names = static_cast<char*>(std::realloc(l->names, capacity));
        if (names == nullptr) out_of_memory();
        l->names = names;
        l->names_capacity = capacity;
    }
    std::memcpy(l->names + l->names_used, name, length);
    l->offsets[l->count] = l->names_used;
    l->types[l->count] = 0;
    l->names_used += length;
    ++l->count;
}

// "." and ".." first, then the names in byte order: the host's enumeration order is arbitrary.
int rank(const char* name) { return std::strcmp(name, ".") == 0 ? 0 : std::strcmp(name, "..") == 0 ? 1 : 2; }

Listing* list_directory(const char* folder, const std::string& real_root) {
    auto* listing = new Listing;
    if (hostfs::enumerate(folder, add_name, listing) != 0) {
        free_listing(listing);
        return nullptr;
    }
    const char* names = listing->names;
    std::sort(listing->offsets, listing->offsets + listing->count, [names](uint64_t a, uint64_t b) {
        const int ra = rank(names + a), rb = rank(names + b);
        return ra != rb ? ra < rb : std::strcmp(names + a, names + b) < 0;
    });
    for (uint64_t i = 0; i < listing->count; ++i)
        listing->types[i] = hostfs::entry_type(folder, names + listing->offsets[i], real_root);
    return listing;
}

bool audio_trace() {
    static const bool on = [] {
        const char* value = std::getenv("VARDENNE_AUDIO_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

void mods_trace(const char* guest, const char* host) {
    const char* trace = std::getenv("VARDENNE_MOD_TRACE");
    const char* mods = std::getenv("VARDENNE_MODS_DIR");
    if (trace == nullptr || trace[0] != '1' || mods == nullptr) return;
    std::string full, folder;
    if (hostfs::absolute_path(host, &full) != 0 || hostfs::absolute_path(mods, &folder) != 0) return;
    if (full.compare(0, folder.size(), folder) != 0 || full.size() <= folder.size()) return;
    if (full[folder.size()] != '/' && full[folder.size()] != '\\') return;
    static std::atomic<uint64_t> lines{0};
    if (lines.fetch_add(1) < 32) std::printf("Mods: open %s -> %s\n", guest, full.c_str());
}

// A host entry that is refused in place of the file the game opens, named in a line.
void refused(const char* guest, const char* host, const char* what) {
    std::printf("Runtime: open(%s) -> %s %s; refused\n", guest, host, what);
}

void not_found(const char* guest) {
    missing.fetch_add(1);
    std::printf("Runtime: open(%s) -> not found\n", guest);
}

bool open_entry(int32_t fd) { return fd >= kFirstEntry && fd < kDescriptorCount && files[fd].used; }

// The host descriptor behind a guest descriptor for transfers: the standard descriptors pass
// straight through; a directory or a closed entry has none.
int host_descriptor(int32_t fd, int* host) {
    if (fd >= 0 && fd < kFirstEntry) {
        *host = fd;
        return 0;
    }
    if (fd < 0 || fd >= kDescriptorCount || !files[fd].used) return EBADF;
    const int h = files[fd].host.load(std::memory_order_relaxed);
    if (h < 0) return EBADF;
    *host = h;
    return 0;
}

// Makes every guest page of the destination fault now if it is protected, instead of inside
// the host's read.
void touch_pages(void* destination, uint64_t size) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(destination);
    const uintptr_t last = first + size - 1;
    for (uintptr_t page = first & ~(kTouchPage - 1);; page += kTouchPage) {
        volatile uint8_t* byte = reinterpret_cast<volatile uint8_t*>(std::max(page, first));
        const uint8_t value = *byte;
        *byte = value;
        if (page >= (last & ~(kTouchPage - 1))) break;
    }
}

// The most a read of `size` bytes at `offset` (-1: the descriptor's position) can move: what is
// left of a regular file, or one stream piece, and never more than one transfer. Only that much
// of the destination is touched and handed to the host, so a request larger than the buffer
// behind it reads what there is without reaching past it.
uint64_t transferable(int host, uint64_t size, int64_t offset) {
    size = std::min(size, kMaxTransfer);
    hostfs::Stat st;
    if (hostfs::stat_fd(host, &st) != 0 || !st.regular) return std::min(size, kStreamPiece);
    const int64_t at = offset >= 0 ? offset : hostfs::seek_fd(host, 0, 1);
    if (at < 0) return std::min(size, kStreamPiece);
    return st.size > at ? std::min(size, static_cast<uint64_t>(st.size - at)) : 0;
}

void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

void fill_stat(void* record, const hostfs::Stat& s) {
    uint8_t r[kGuestStatSize] = {};
    store32(r + 0, static_cast<uint32_t>(s.dev));
    store32(r + 4, static_cast<uint32_t>(s.ino));
    const uint16_t mode = s.directory ? 0x41ED : static_cast<uint16_t>(0x8124 | (s.owner_write ? 0x80 : 0));
    store16(r + 8, mode);
    store16(r + 10, static_cast<uint16_t>(s.nlink));
    // uid, gid and rdev stay 0; every nanosecond field is 0.
    store64(r + 24, static_cast<uint64_t>(s.atime));
    store64(r + 40, static_cast<uint64_t>(s.mtime));
    store64(r + 56, static_cast<uint64_t>(s.ctime));
    store64(r + 72, static_cast<uint64_t>(s.size));
    store64(r + 80, static_cast<uint64_t>((s.size + 511) / 512));
    store32(r + 88, 4096);
    // flags, gen and lspare stay 0; the birth time is the status-change time.
    store64(r + 104, static_cast<uint64_t>(s.ctime));
    std::memcpy(record, r, sizeof(r));
}

// Host times from the guest's pair of {seconds, microseconds}. The microseconds are checked
// first; the seconds must lie between 1601 and the largest 100-nanosecond count from 1601.
constexpr int64_t kSecondsFrom1601 = 11644473600;
bool microseconds_valid(const GuestTimeval* times) {
    return times == nullptr || (times[0].usec <= 999999 && times[1].usec <= 999999);
}
bool convert_times(const GuestTimeval* times, hostfs::Time out[2]) {
    for (int i = 0; i < 2; ++i) {
        if (times[i].sec < -kSecondsFrom1601) return false;
        const __int128 ticks = (static_cast<__int128>(times[i].sec) + kSecondsFrom1601) * 10000000 +
                               static_cast<__int128>(times[i].usec) * 10;
        if (ticks > 0x7FFFFFFFFFFFFFFE) return false;
        int64_t seconds = times[i].sec;
        int64_t nanoseconds = times[i].usec * 1000;
        if (nanoseconds < 0) {
            // A negative microsecond count borrows from the seconds.
            const int64_t borrow = (-nanoseconds + 999999999) / 1000000000;
            seconds -= borrow;
            nanoseconds += borrow * 1000000000;
        }
        out[i] = {seconds, nanoseconds};
    }
    return true;
}

// Translation for an operation that changes the file system: refused inside the read-only
// game tree, by guest path or by host folder.
int translate_for_write(const char* path, char* host, size_t size) {
    if (game_path(path)) return EROFS;
    Resolution r;
    if (int e = translate(path, host, size, &r)) return e;
    return r.read_only ? EROFS : 0;
}

}  // namespace

int64_t open(const char* path, int32_t flags) {
    const bool writes = (flags & guest_open::kWriteType) != 0;
    if (writes && game_path(path)) return -EROFS;
    char host[kTranslateBuffer] = "";
    Resolution r;
    if (int e = translate(path, host, sizeof(host), &r)) {
        // A link on the way that leads out of the mount, round in a loop or nowhere.
        if (e == EACCES && host[0] != '\0') refused(path, host, "leads out of its mount, round in a loop or nowhere");
        return -e;
    }
    if (writes && r.read_only) return -EROFS;

    int descriptor = -1;
    Listing* listing = nullptr;
    int64_t host_size = 0;
    hostfs::Stat st;
    const int stat_error = hostfs::stat_path(host, &st);
    if (stat_error == 0 && st.directory) {
        if ((flags & 3) != 0) {
            refused(path, host, "is a folder");
            return -EISDIR;
        }
        listing = list_directory(host, r.real_root);
        if (listing == nullptr) return -EACCES;
    } else if (flags & guest_open::kDirectory) {
        if (stat_error == ENOENT) {
            not_found(path);
            return -ENOENT;
        }
        return -ENOTDIR;
    } else {
        const int access = flags & 3;
        const int e = hostfs::open_file(host, access == 0 ? 0 : access == 1 ? 1 : 2, flags & guest_open::kAppend,
                                        flags & guest_open::kCreate, flags & guest_open::kTruncate,
                                        flags & guest_open::kExclusive, &descriptor);
        if (e == ENODEV || e == EACCES) {
            refused(path, host, e == ENODEV ? "is a named pipe, socket or device" : "may not be opened (permission denied)");
            return -EACCES;
        }
        if (e != 0) {
            if (e == ENOENT) not_found(path);
            return -e;
        }
        hostfs::Stat opened;
        if (hostfs::stat_fd(descriptor, &opened) == 0) host_size = opened.size;
    }

    int fd = -1;
    {
        std::lock_guard<std::mutex> held(lock);
        for (int i = kFirstEntry; i < kDescriptorCount; ++i) {
            if (!files[i].used) {
                fd = i;
                break;
            }
        }
        if (fd >= 0) {
            File& f = files[fd];
            f.used = 1;
            f.host.store(listing ? -1 : descriptor, std::memory_order_relaxed);
            f.dir = listing;
            f.position = 0;
            std::snprintf(f.path, sizeof(f.path), "%s", path);
            f.read_only = r.read_only;
            opens.fetch_add(1);
        }
    }
    if (fd < 0) {
        if (listing) free_listing(listing);
        else hostfs::close_fd(descriptor);
        return -EMFILE;
    }
    if (audio_trace() && std::strstr(path, "sound/") != nullptr)
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, fd, static_cast<long long>(host_size));
    mods_trace(path, host);
    return fd;
}

int64_t close(int32_t fd) {
    if (fd >= 0 && fd < kFirstEntry) return 0;
    std::lock_guard<std::mutex> held(lock);
    if (!open_entry(fd)) return -EBADF;
    File& f = files[fd];
    const int h = f.host.exchange(-1);
    if (h >= 0) hostfs::close_fd(h);
    free_listing(f.dir);
    f.dir = nullptr;
    f.position = 0;
    f.path[0] = '\0';
    f.read_only = false;
    f.used = 0;
    return 0;
}

int64_t read(int32_t fd, void* buffer, uint64_t size) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    if (size > 0 && (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) + (size - 1) < reinterpret_cast<uintptr_t>(buffer)))
        return -EFAULT;
    size = transferable(host, size, -1);
    if (size > 0) touch_pages(buffer, size);
    const int64_t n = hostfs::read_fd(host, buffer, size);
    if (n < 0) {
        if (audio_trace())
            std::printf("Audio trace: read(fd %d, %llu) failed, errno %d\n", fd, static_cast<unsigned long long>(size),
                        static_cast<int>(-n));
        return n;
    }
    reads.fetch_add(1);
    bytes_read.fetch_add(static_cast<uint64_t>(n));
    return n;
}

int64_t pread(int32_t fd, void* buffer, uint64_t size, int64_t offset) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    if (offset < 0) return -EINVAL;
    if (size > 0 && (buffer == nullptr || reinterpret_cast<uintptr_t>(buffer) + (size - 1) < reinterpret_cast<uintptr_t>(buffer)))
        return -EFAULT;
    size = transferable(host, size, offset);
    if (size > 0) touch_pages(buffer, size);
    const int64_t n = hostfs::pread_fd(host, buffer, size, offset);
    if (n < 0) {
        if (audio_trace())
            std::printf("Audio trace: pread(fd %d, %llu @%lld) failed, errno %d\n", fd,
                        static_cast<unsigned long long>(size), static_cast<long long>(offset), static_cast<int>(-n));
        return n;
    }
    reads.fetch_add(1);
    bytes_read.fetch_add(static_cast<uint64_t>(n));
    return n;
}

int64_t write(int32_t fd, const void* buffer, uint64_t size) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    // The runtime's own lines wait in the stdio buffers; the game's output comes after them.
    if (host == 1) std::fflush(stdout);
    if (host == 2) std::fflush(stderr);
    const int64_t n = hostfs::write_fd(host, buffer, std::min(size, kMaxTransfer));
    if (n >= 0) writes.fetch_add(1);
    return n;
}

int64_t pwrite(int32_t fd, const void* buffer, uint64_t size, int64_t offset) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    return hostfs::pwrite_fd(host, buffer, size, offset);
}

int64_t lseek(int32_t fd, int64_t offset, int32_t whence) {
    if (!open_entry(fd)) return -EBADF;
    if (whence < 0 || whence > 2) return -EINVAL;
    File& f = files[fd];
    const int host = f.host.load(std::memory_order_relaxed);
    if (host < 0) {
        if (whence != 0 || offset < 0) return -EINVAL;
        f.position = static_cast<uint64_t>(offset);
        return offset;
    }
    return hostfs::seek_fd(host, offset, whence);
}

int64_t stat(const char* path, void* record) {
    char host[kTranslateBuffer];
    if (int e = translate(path, host, sizeof(host))) return -e;
    if (record == nullptr) return -EFAULT;
    hostfs::Stat s;
    if (int e = hostfs::stat_path(host, &s)) return -e;
    fill_stat(record, s);
    return 0;
}

int64_t fstat(int32_t fd, void* record) {
    hostfs::Stat s;
    if (fd >= 0 && fd < kFirstEntry) {
        if (record == nullptr) return -EFAULT;
        if (int e = hostfs::stat_fd(fd, &s)) return -e;
        fill_stat(record, s);
        return 0;
    }
    if (!open_entry(fd)) return -EBADF;
    if (record == nullptr) return -EFAULT;
    File& f = files[fd];
    const int host = f.host.load(std::memory_order_relaxed);
    if (host < 0) {
        char path[kTranslateBuffer];
        if (translate(f.path, path, sizeof(path)) != 0 || hostfs::stat_path(path, &s) != 0) return -EBADF;
    } else if (int e = hostfs::stat_fd(host, &s)) {
        return -e;
    }
    fill_stat(record, s);
    return 0;
}

int64_t getdents(int32_t fd, char* buffer, int32_t size, int64_t* position) {
    std::lock_guard<std::mutex> held(lock);
    if (!open_entry(fd)) return -EBADF;
    File& f = files[fd];
    if (f.dir == nullptr) return -EINVAL;
    if (buffer == nullptr) return -EFAULT;
    if (size < 512) return -EINVAL;
    if (position) *position = static_cast<int64_t>(f.position);
    const Listing& l = *f.dir;
    size_t written = 0;
    while (f.position < l.count) {
        const char* name = l.names + l.offsets[f.position];
        const size_t length = std::min(std::strlen(name), kGuestDirentMaxName);
        const size_t record = (length + 16) & ~size_t{7};
        if (written + record > static_cast<size_t>(size)) break;
        uint8_t* r = reinterpret_cast<uint8_t*>(buffer + written);
        store32(r, static_cast<uint32_t>(f.position + 1));
        store16(r + 4, static_cast<uint16_t>(record));
        r[6] = l.types[f.position];
        r[7] = static_cast<uint8_t>(length);
        std::memcpy(r + 8, name, length);
        std::memset(r + 8 + length, 0, record - 8 - length);
        written += record;
        ++f.position;
    }
    return static_cast<int64_t>(written);
}

int64_t rename(const char* from, const char* to) {
    if (game_path(from) || game_path(to)) return -EROFS;
    char host_from[kTranslateBuffer], host_to[kTranslateBuffer];
    if (int e = translate_for_write(from, host_from, sizeof(host_from))) return -e;
    if (int e = translate_for_write(to, host_to, sizeof(host_to))) return -e;
    return -hostfs::rename_path(host_from, host_to);
}

int64_t truncate(const char* path, int64_t length) {
    char host[kTranslateBuffer];
    if (int e = translate_for_write(path, host, sizeof(host))) return -e;
    return -hostfs::truncate_path(host, length);
}

int64_t ftruncate(int32_t fd, int64_t length) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    return -hostfs::truncate_fd(host, length);
}

int64_t fsync(int32_t fd) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    return -hostfs::sync_fd(host);
}

int64_t utimes(const char* path, const GuestTimeval* times) {
    if (!microseconds_valid(times)) return -EINVAL;
    if (path == nullptr) return -EFAULT;
    char host[kTranslateBuffer];
    if (int e = translate_for_write(path, host, sizeof(host))) return -e;
    hostfs::Time converted[2];
    if (times != nullptr && !convert_times(times, converted)) return -EINVAL;
    return -hostfs::set_times_path(host, times ? converted : nullptr);
}

int64_t futimes(int32_t fd, const GuestTimeval* times) {
    hostfs::Time converted[2];
    if (!microseconds_valid(times) || (times != nullptr && !convert_times(times, converted))) return -EINVAL;
    const hostfs::Time* host_times = times ? converted : nullptr;
    int host = fd;
    char path[kPathField] = {};
    {
        // The entry is inspected under the lock; the host work happens after it.
        std::lock_guard<std::mutex> held(lock);
        if (fd < 0 || fd >= kDescriptorCount || (fd >= kFirstEntry && !files[fd].used)) return -EBADF;
        if (fd >= kFirstEntry) {
            const File& f = files[fd];
            if (game_path(f.path) || f.read_only) return -EROFS;
            host = f.host.load(std::memory_order_relaxed);
            std::memcpy(path, f.path, sizeof(path));
        }
    }
    if (host < 0) {
        // The directory is reopened by its path, which passed the parent-reference check when it
        // was opened; translating it again also checks that no link leads it elsewhere now.
        char folder[kTranslateBuffer];
        if (int e = translate(path, folder, sizeof(folder))) return -e;
        return -hostfs::set_times_path(folder, host_times);
    }
    hostfs::Stat s;
    if (int e = hostfs::stat_fd(host, &s)) return -e;
    if (!s.directory && !s.regular) return -EINVAL;
    return -hostfs::set_times_fd(host, host_times);
}

int64_t chmod(const char* path, uint32_t mode) {
    if (path == nullptr) return -EFAULT;
    char host[kTranslateBuffer];
    if (int e = translate_for_write(path, host, sizeof(host))) return -e;
    return -hostfs::set_writable(host, (mode & 0x80) != 0);
}

int64_t access(const char* path, int32_t mode) {
    char host[kTranslateBuffer];
    if (int e = translate(path, host, sizeof(host))) return -e;
    return -hostfs::access_path(host, mode & 6);
}

int64_t check_reachability(const char* path) {
    char host[kTranslateBuffer];
    if (int e = translate(path, host, sizeof(host))) return -e;
    hostfs::Stat s;
    return -hostfs::stat_path(host, &s);
}

int64_t mkdir(const char* path) {
    char host[kTranslateBuffer];
    if (int e = translate_for_write(path, host, sizeof(host))) return -e;
    return -hostfs::make_dir(host);
}

int64_t rmdir(const char* path) {
    char host[kTranslateBuffer];
    if (int e = translate_for_write(path, host, sizeof(host))) return -e;
    return -hostfs::remove_dir(host);
}

int64_t unlink(const char* path) {
    char host[kTranslateBuffer];
    if (int e = translate_for_write(path, host, sizeof(host))) return -e;
    return -hostfs::remove_file(host);
}

int64_t select(int32_t count, uint64_t* read_set, uint64_t* write_set, uint64_t* except_set,
               const GuestTimeval* timeout) {
    constexpr int kWords = kDescriptorCount / 64;
    // A negative count is refused too: with no timeout it would otherwise wait for ever.
    if (count > kDescriptorCount || count < 0) return -EINVAL;
    int64_t wait_us = -1;  // for ever
    if (timeout != nullptr) {
        if (timeout->sec < 0 || timeout->usec > 999999) return -EINVAL;
        wait_us = timeout->sec > 9223372036854 ? INT64_MAX : timeout->sec * 1000000 + timeout->usec;
    }
    uint64_t readable[kWords] = {}, writable[kWords] = {};
    int64_t ready = 0;
    {
        std::lock_guard<std::mutex> held(lock);
        for (int fd = 0; fd < count; ++fd) {
            const int word = fd / 64;
            const uint64_t bit = uint64_t{1} << (fd % 64);
            const bool in_read = read_set && (read_set[word] & bit);
            const bool in_write = write_set && (write_set[word] & bit);
            const bool in_except = except_set && (except_set[word] & bit);
            if (!in_read && !in_write && !in_except) continue;
            if (fd >= kFirstEntry && !files[fd].used) return -EBADF;
            if (in_read && fd != 0) {
                readable[word] |= bit;
                ++ready;
            }
            if (in_write) {
                writable[word] |= bit;
                ++ready;
            }
        }
    }
    if (ready == 0 && wait_us != 0) {
        if (wait_us > 0) {
            hostfs::sleep_us(static_cast<uint64_t>(wait_us));
        } else {
            for (;;) hostfs::sleep_us(1000000);
        }
    }
    if (read_set) std::memcpy(read_set, readable, sizeof(readable));
    if (write_set) std::memcpy(write_set, writable, sizeof(writable));
    if (except_set) std::memset(except_set, 0, sizeof(readable));
    return ready;
}

Counters counters() {
    return {opens.load(), reads.load(), bytes_read.load(), writes.load(), missing.load()};
}

void reset_descriptors_for_tests() {
    for (int fd = kFirstEntry; fd < kDescriptorCount; ++fd)
        if (files[fd].used) close(fd);
    opens = reads = bytes_read = writes = missing = 0;
}

}  // namespace file

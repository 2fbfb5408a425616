// The guest descriptor table and the file operations on it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/printable.h"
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
    int folder = -1;            // a directory's own host handle
    Listing* dir = nullptr;
    uint64_t position = 0;      // next listing entry (directories)
    char path[kPathField] = {};
    bool read_only = false;     // opened inside the host folder of a read-only mount
    bool players_files = false; // the game's file in a save or in "/data"
    std::string host_path;      // for its lines
};

File files[kDescriptorCount];

std::atomic<uint64_t> opens{0}, reads{0}, bytes_read{0}, writes{0}, missing{0};

[[noreturn]] void out_of_memory() {
    compat_stop(1, "Out of memory listing directory\n");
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

// What a listing's entry is: 4 a directory, 8 a regular file, 0 anything else. A symbolic link
// counts as what it leads to, only while that stays inside the mount.
uint8_t entry_type(const UserFiles::Folder& root, const std::string& rel, const UserFiles::Entry& entry) {
    UserFiles::Type type = entry.type;
    if (type == UserFiles::Type::Link) {
        std::string target;
        UserFiles::Info info;
        const std::string inner = rel == "." ? entry.name : rel + "/" + entry.name;
        if (UserFiles::LeadsTo(root, inner, &target) || root.Lstat(target, &info)) return 0;
        type = info.type;
    }
    return type == UserFiles::Type::Folder ? 4 : type == UserFiles::Type::Regular ? 8 : 0;
}

// "." and "..", then the names in byte order: the host's enumeration order is arbitrary.
Listing* list_directory(const UserFiles::Folder& root, const std::string& rel, const UserFiles::Folder& folder) {
    std::vector<UserFiles::Entry> entries;
    if (folder.List(".", &entries)) return nullptr;
    auto* listing = new Listing;
    add_name(listing, ".");
    add_name(listing, "..");
    for (const UserFiles::Entry& entry : entries) add_name(listing, entry.name.c_str());
    listing->types[0] = listing->types[1] = 4;
    for (size_t i = 0; i < entries.size(); ++i) listing->types[i + 2] = entry_type(root, rel, entries[i]);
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

// A write of the game's file in a save or in "/data" that the host refused: the player learns
// which file and why, once a run for each file, since the game may try again and again.
std::mutex said_lock;
std::set<std::string> said;  // guarded by `said_lock`

void write_failed(const std::string& host, const char* guest, int error) {
    {
        std::lock_guard<std::mutex> held(said_lock);
        if (!said.insert(host).second) return;
    }
    std::printf("Runtime: the game's file %s (%s) cannot be written (%s)\n", printable(host).c_str(),
                printable(guest).c_str(), std::strerror(error));
}

// The same for a write through a descriptor: a failed host call on one of those files is named.
void write_failed(int32_t fd, int64_t result) {
    if (result >= 0 || fd < kFirstEntry || fd >= kDescriptorCount) return;
    std::string host, guest;
    {
        std::lock_guard<std::mutex> held(lock);
        const File& f = files[fd];
        if (!f.used || !f.players_files) return;
        host = f.host_path;
        guest = f.path;
    }
    write_failed(host, guest.c_str(), static_cast<int>(-result));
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

hostfs::Stat stat_of(const UserFiles::Info& info) {
    const auto seconds = [](int64_t nanoseconds) {
        return nanoseconds / 1000000000 - (nanoseconds % 1000000000 < 0 ? 1 : 0);
    };
    hostfs::Stat s;
    s.dev = info.device;
    s.ino = info.inode;
    s.nlink = info.links;
    s.size = info.size;
    s.atime = seconds(info.accessed);
    s.mtime = seconds(info.modified);
    s.ctime = seconds(info.changed);
    s.directory = info.type == UserFiles::Type::Folder;
    s.regular = info.type == UserFiles::Type::Regular;
    s.owner_write = (info.permissions & 0200) != 0;
    return s;
}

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

// Reaches a guest path for a call that changes the file system: refused inside the read-only
// game tree, by guest path or by host folder, and in a mount whose folder is missing.
int reach_for_write(const char* path, Place* place, Last last) {
    if (game_path(path)) return EROFS;
    if (int e = reach(path, place, last, true)) return e;
    if (place->read_only) return EROFS;
    return place->root ? 0 : ENOENT;
}

// Reaches a guest path for a call that only looks.
int reach_existing(const char* path, Place* place) {
    if (int e = reach(path, place)) return e;
    return place->root ? 0 : ENOENT;
}

// The host error of a call on a reached path: a link found on the way now, put there since the
// path was resolved, is refused as one found before.
int host_error(std::error_code error) { return error.value() == ELOOP ? EACCES : error.value(); }

// Opens the file at a reached path with the guest's flags: a regular file only, never a wait.
// 0 or a host error number: EISDIR for a folder, ENODEV for a named pipe, socket or device.
int open_regular(const Place& place, int32_t flags, int* descriptor, int64_t* size) {
    const int access = flags & 3;
    UserFiles::Mode mode;
    mode.read = access != 1;
    mode.write = access != 0;
    mode.append = (flags & guest_open::kAppend) != 0;
    mode.create = (flags & guest_open::kCreate) != 0;
    mode.exclusive = (flags & guest_open::kExclusive) != 0;
    mode.truncate = (flags & guest_open::kTruncate) != 0;
    UserFiles::File file;
    // A named pipe or socket without a reader answers a write-only open that does not wait
    // with ENXIO.
    if (const std::error_code e = place.root->OpenFile(place.rel, mode, &file, 0600))
        return e.value() == ENXIO ? ENODEV : host_error(e);
    UserFiles::Info info;
    if (const std::error_code e = file.Stat(&info)) return e.value();
    if (info.type != UserFiles::Type::Regular) return info.type == UserFiles::Type::Folder ? EISDIR : ENODEV;
    *size = info.size;
    *descriptor = static_cast<int>(file.Release());
    return 0;
}

}  // namespace

int64_t open(const char* path, int32_t flags) {
    const bool writes = (flags & guest_open::kWriteType) != 0;
    if (writes && game_path(path)) return -EROFS;
    Place place;
    if (int e = reach(path, &place, Last::Follow, true)) {
        // A link on the way that leads out of the mount, round in a loop or nowhere.
        if (e == EACCES && !place.host.empty())
            refused(path, place.host.c_str(), "leads out of its mount, round in a loop or nowhere");
        return -e;
    }
    if (writes && place.read_only) return -EROFS;
    if (!place.root) {
        not_found(path);
        return -ENOENT;
    }

    int descriptor = -1;
    int folder = -1;
    Listing* listing = nullptr;
    int64_t host_size = 0;
    UserFiles::Info info;
    const std::error_code looked = place.root->Lstat(place.rel, &info);
    if (!looked && info.type == UserFiles::Type::Folder) {
        if ((flags & 3) != 0) {
            refused(path, place.host.c_str(), "is a folder");
            return -EISDIR;
        }
        UserFiles::Folder opened;
        if (place.root->OpenFolder(place.rel, &opened)) return -EACCES;
        listing = list_directory(*place.root, place.rel, opened);
        if (listing == nullptr) return -EACCES;
        folder = static_cast<int>(opened.Release());
    } else if (flags & guest_open::kDirectory) {
        if (looked.value() == ENOENT) {
            not_found(path);
            return -ENOENT;
        }
        return -ENOTDIR;
    } else {
        const int e = open_regular(place, flags, &descriptor, &host_size);
        if (e == ENODEV || e == EACCES) {
            refused(path, place.host.c_str(),
                    e == ENODEV ? "is a named pipe, socket or device" : "may not be opened (permission denied)");
            return -EACCES;
        }
        if (e != 0) {
            if (e == ENOENT) not_found(path);
            // A file that is there, or no folder to make it in, is the game's to handle; any other
            // failure to open its file for writing is the disk's.
            if (writes && place.players_files && e != ENOENT && e != EEXIST) write_failed(place.host, path, e);
            return -e;
        }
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
            f.folder = folder;
            f.dir = listing;
            f.position = 0;
            std::snprintf(f.path, sizeof(f.path), "%s", path);
            f.read_only = place.read_only;
            f.players_files = place.players_files;
            f.host_path = place.host;
            opens.fetch_add(1);
        }
    }
    if (fd < 0) {
        if (listing) {
            free_listing(listing);
            hostfs::close_fd(folder);
        } else {
            hostfs::close_fd(descriptor);
        }
        return -EMFILE;
    }
    if (audio_trace() && std::strstr(path, "sound/") != nullptr)
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, fd, static_cast<long long>(host_size));
    mods_trace(path, place.host.c_str());
    return fd;
}

int64_t close(int32_t fd) {
    if (fd >= 0 && fd < kFirstEntry) return 0;
    std::lock_guard<std::mutex> held(lock);
    if (!open_entry(fd)) return -EBADF;
    File& f = files[fd];
    const int h = f.host.exchange(-1);
    if (h >= 0) hostfs::close_fd(h);
    if (f.folder >= 0) hostfs::close_fd(f.folder);
    f.folder = -1;
    free_listing(f.dir);
    f.dir = nullptr;
    f.position = 0;
    f.path[0] = '\0';
    f.read_only = false;
    f.players_files = false;
    f.host_path.clear();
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
    write_failed(fd, n);
    return n;
}

int64_t pwrite(int32_t fd, const void* buffer, uint64_t size, int64_t offset) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    const int64_t n = hostfs::pwrite_fd(host, buffer, size, offset);
    write_failed(fd, n);
    return n;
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
    Place place;
    if (int e = reach(path, &place)) return -e;
    if (record == nullptr) return -EFAULT;
    if (!place.root) return -ENOENT;
    UserFiles::Info info;
    if (const std::error_code e = place.root->Lstat(place.rel, &info)) return -host_error(e);
    if (info.type == UserFiles::Type::Link) return -EACCES;
    fill_stat(record, stat_of(info));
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
    if (int e = hostfs::stat_fd(host >= 0 ? host : f.folder, &s)) return -e;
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
    Place source, target;
    if (int e = reach_for_write(from, &source, Last::Keep)) return -e;
    if (int e = reach_for_write(to, &target, Last::Keep)) return -e;
    return -host_error(source.root->Rename(source.rel, *target.root, target.rel));
}

int64_t truncate(const char* path, int64_t length) {
    Place place;
    if (int e = reach_for_write(path, &place, Last::Follow)) return -e;
    int descriptor = -1;
    int64_t size = 0;
    if (int e = open_regular(place, guest_open::kReadWrite, &descriptor, &size)) return -e;
    const int e = hostfs::truncate_fd(descriptor, length);
    hostfs::close_fd(descriptor);
    return -e;
}

int64_t ftruncate(int32_t fd, int64_t length) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    const int64_t result = -hostfs::truncate_fd(host, length);
    if (result != -EINVAL) write_failed(fd, result);  // a negative length is the game's own
    return result;
}

int64_t fsync(int32_t fd) {
    int host = -1;
    if (int e = host_descriptor(fd, &host)) return -e;
    const int64_t result = -hostfs::sync_fd(host);
    write_failed(fd, result);
    return result;
}

int64_t utimes(const char* path, const GuestTimeval* times) {
    if (!microseconds_valid(times)) return -EINVAL;
    if (path == nullptr) return -EFAULT;
    Place place;
    if (int e = reach_for_write(path, &place, Last::Follow)) return -e;
    hostfs::Time converted[2];
    if (times != nullptr && !convert_times(times, converted)) return -EINVAL;
    return -host_error(place.root->SetTimes(place.rel, times ? converted : nullptr));
}

int64_t futimes(int32_t fd, const GuestTimeval* times) {
    hostfs::Time converted[2];
    if (!microseconds_valid(times) || (times != nullptr && !convert_times(times, converted))) return -EINVAL;
    const hostfs::Time* host_times = times ? converted : nullptr;
    int host = fd;
    {
        // The entry is inspected under the lock; the host work happens after it.
        std::lock_guard<std::mutex> held(lock);
        if (fd < 0 || fd >= kDescriptorCount || (fd >= kFirstEntry && !files[fd].used)) return -EBADF;
        if (fd >= kFirstEntry) {
            const File& f = files[fd];
            if (game_path(f.path) || f.read_only) return -EROFS;
            host = f.host.load(std::memory_order_relaxed);
            if (host < 0) host = f.folder;
        }
    }
    hostfs::Stat s;
    if (int e = hostfs::stat_fd(host, &s)) return -e;
    if (!s.directory && !s.regular) return -EINVAL;
    return -hostfs::set_times_fd(host, host_times);
}

int64_t chmod(const char* path, uint32_t mode) {
    if (path == nullptr) return -EFAULT;
    Place place;
    if (int e = reach_for_write(path, &place, Last::Follow)) return -e;
    UserFiles::Info info;
    if (const std::error_code e = place.root->Lstat(place.rel, &info)) return -host_error(e);
    // Sets the owner-write permission, or removes every write permission.
    const uint32_t permissions = (mode & 0x80) != 0 ? info.permissions | 0200 : info.permissions & ~0222u;
    return -host_error(place.root->SetPermissions(place.rel, permissions));
}

int64_t access(const char* path, int32_t mode) {
    Place place;
    if (int e = reach_existing(path, &place)) return -e;
    return -host_error(place.root->CheckAccess(place.rel, (mode & 4) != 0, (mode & 2) != 0));
}

int64_t check_reachability(const char* path) {
    Place place;
    if (int e = reach_existing(path, &place)) return -e;
    UserFiles::Info info;
    return -host_error(place.root->Lstat(place.rel, &info));
}

int64_t mkdir(const char* path) {
    Place place;
    if (int e = reach_for_write(path, &place, Last::Keep)) return -e;
    return -host_error(place.root->MakeFolder(place.rel, 0777));
}

int64_t rmdir(const char* path) {
    Place place;
    if (int e = reach_for_write(path, &place, Last::Keep)) return -e;
    return -host_error(place.root->Remove(place.rel, UserFiles::Type::Folder));
}

int64_t unlink(const char* path) {
    Place place;
    if (int e = reach_for_write(path, &place, Last::Keep)) return -e;
    return -host_error(place.root->Remove(place.rel, UserFiles::Type::Regular));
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
    std::lock_guard<std::mutex> held(said_lock);
    said.clear();
}

}  // namespace file

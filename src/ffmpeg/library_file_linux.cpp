// Library files checked before the dynamic loader maps them (x86-64 Linux, glibc's loader).
//
// The search follows the loader's order for a library the program opens: the program's own
// search path and LD_LIBRARY_PATH (as the loader lists them for the program), then the loader's
// cache (/etc/ld.so.cache), then the loader's default folders. A library that a checked library
// needs is looked for first in that library's own run path ($ORIGIN standing for its folder).
#include "ffmpeg/library_file.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compat/compat.h"

namespace ffmpeg_load::detail {
namespace {

// Bounds on what is read of a file's dynamic section and string table: far above any real library.
constexpr std::uint64_t MaxDynamicBytes = 64 * 1024;
constexpr std::uint64_t MaxStringBytes = 4 * 1024 * 1024;
constexpr std::uint16_t MaxProgramHeaders = 512;

class Descriptor {
public:
    explicit Descriptor(const std::string& path) : fd_{open(path.c_str(), O_RDONLY | O_CLOEXEC)} {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool ReadAt(int fd, void* buffer, std::uint64_t size, std::uint64_t offset) {
    return compat_pread(fd, buffer, size, static_cast<std::int64_t>(offset)) == static_cast<ssize_t>(size);
}

std::vector<std::string> SplitPath(const std::string& list, const std::string& origin) {
    std::vector<std::string> folders;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of(":;", start);
        if (end == std::string::npos) end = list.size();
        std::string folder = list.substr(start, end - start);
        for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
            for (std::size_t at = folder.find(token); at != std::string::npos; at = folder.find(token, at)) {
                folder.replace(at, std::strlen(token), origin);
                at += origin.size();
            }
        }
        // A folder with another substitution ($LIB, $PLATFORM) is left to the loader.
        if (!folder.empty() && folder.find('$') == std::string::npos) folders.push_back(std::move(folder));
        start = end + 1;
    }
    return folders;
}

// A library's own search paths.
struct RunPaths {
    std::string run_path;
    std::string old_run_path;  // DT_RPATH: searched only when there is no DT_RUNPATH
};

// What the check reads of a library: the libraries it needs and its own search paths.
struct Dynamic {
    std::vector<std::string> needed;
    RunPaths paths;
};

// Empty when the file holds every segment its program headers describe (or is not an x86-64 ELF
// object at all, which the loader refuses in its own words); otherwise how it falls short.
std::string CheckFile(const std::string& path, Dynamic& dynamic) {
    const Descriptor file{path};
    struct stat status {};
    if (file.get() < 0 || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(status.st_size);
    Elf64_Ehdr header{};
    if (size < sizeof(header) || !ReadAt(file.get(), &header, sizeof(header), 0)) return {};
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_machine != EM_X86_64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return {};
    }
    const auto cut = [&](std::uint64_t needs) {
        return "the file has " + std::to_string(size) + " bytes where its program headers describe " +
               std::to_string(needs);
    };
    if (header.e_phnum == 0 || header.e_phnum > MaxProgramHeaders) return "its program headers are not readable";
    const std::uint64_t headers_end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (header.e_phoff > size || headers_end > size) return cut(headers_end);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!ReadAt(file.get(), segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff)) {
        return "its program headers are not readable";
    }
    std::uint64_t needs = 0;
    const Elf64_Phdr* dynamic_segment = nullptr;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_offset > UINT64_MAX - segment.p_filesz) return cut(UINT64_MAX);
        if (segment.p_filesz != 0 && segment.p_offset + segment.p_filesz > needs) {
            needs = segment.p_offset + segment.p_filesz;
        }
        if (segment.p_type == PT_DYNAMIC) dynamic_segment = &segment;
    }
    if (needs > size) return cut(needs);
    if (dynamic_segment == nullptr) return {};

    // The dynamic section names the libraries this one needs, by offsets into its string table.
    std::vector<Elf64_Dyn> entries(std::min(dynamic_segment->p_filesz, MaxDynamicBytes) / sizeof(Elf64_Dyn));
    if (!ReadAt(file.get(), entries.data(), entries.size() * sizeof(Elf64_Dyn), dynamic_segment->p_offset)) return {};
    std::uint64_t strings_address = 0, strings_size = 0;
    std::vector<std::uint64_t> needed;
    std::uint64_t run_path = UINT64_MAX, old_run_path = UINT64_MAX;
    for (const Elf64_Dyn& entry : entries) {
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_STRTAB) strings_address = entry.d_un.d_ptr;
        if (entry.d_tag == DT_STRSZ) strings_size = entry.d_un.d_val;
        if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
        if (entry.d_tag == DT_RUNPATH) run_path = entry.d_un.d_val;
        if (entry.d_tag == DT_RPATH) old_run_path = entry.d_un.d_val;
    }
    std::uint64_t strings_offset = UINT64_MAX;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type == PT_LOAD && strings_address >= segment.p_vaddr &&
            strings_address - segment.p_vaddr < segment.p_filesz) {
            strings_offset = segment.p_offset + (strings_address - segment.p_vaddr);
            strings_size = std::min(strings_size, segment.p_filesz - (strings_address - segment.p_vaddr));
        }
    }
    if (strings_offset == UINT64_MAX || strings_size == 0) return {};
    std::string strings(std::min(strings_size, MaxStringBytes), '\0');
    if (!ReadAt(file.get(), strings.data(), strings.size(), strings_offset)) return {};
    const auto text = [&strings](std::uint64_t at) {
        return at < strings.size() ? std::string{strings.c_str() + at} : std::string{};
    };
    for (const std::uint64_t at : needed) {
        if (std::string name = text(at); !name.empty()) dynamic.needed.push_back(std::move(name));
    }
    if (run_path != UINT64_MAX) dynamic.paths.run_path = text(run_path);
    if (old_run_path != UINT64_MAX) dynamic.paths.old_run_path = text(old_run_path);
    return {};
}

// The loader's cache: library names and their files, for this machine's kind of library.
std::unordered_map<std::string, std::string> ReadCache() {
    std::unordered_map<std::string, std::string> files;
    const Descriptor file{"/etc/ld.so.cache"};
    struct stat status {};
    if (file.get() < 0 || fstat(file.get(), &status) != 0 || status.st_size > 64 * 1024 * 1024) return files;
    std::string cache(static_cast<std::size_t>(status.st_size), '\0');
    if (!ReadAt(file.get(), cache.data(), cache.size(), 0)) return files;
    // "glibc-ld.so.cache1.1": the header (48 bytes), then entries of 24 bytes (flags, name,
    // file, OS version, hardware capabilities), the strings' offsets counted from the header.
    constexpr std::size_t HeaderSize = 48, EntrySize = 24;
    if (cache.size() < HeaderSize || cache.compare(0, 20, "glibc-ld.so.cache1.1") != 0) return files;
    std::uint32_t count = 0;
    std::memcpy(&count, cache.data() + 20, sizeof(count));
    if (count > (cache.size() - HeaderSize) / EntrySize) return files;
    const auto text = [&cache](std::uint32_t at) {
        return at < cache.size() ? std::string{cache.c_str() + at} : std::string{};
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* entry = cache.data() + HeaderSize + std::size_t{i} * EntrySize;
        std::int32_t flags = 0;
        std::uint32_t key = 0, value = 0;
        std::uint64_t hardware = 0;
        std::memcpy(&flags, entry, 4);
        std::memcpy(&key, entry + 4, 4);
        std::memcpy(&value, entry + 8, 4);
        std::memcpy(&hardware, entry + 16, 8);
        // An ELF library of the C library's kind, for x86-64; an entry of a glibc-hwcaps
        // subfolder (bit 62) is left out, as is every later entry of a name already seen.
        constexpr std::int32_t X86_64Library = 0x0303;
        if (flags != X86_64Library || (hardware & (std::uint64_t{1} << 62)) != 0) continue;
        files.emplace(text(key), text(value));
    }
    return files;
}

// The program's search path as the loader lists it, split where the loader's cache comes in:
// the loader's default folders (under /lib and /usr/lib) come last.
struct Search {
    std::vector<std::string> before_cache;
    std::vector<std::string> defaults;
    std::unordered_map<std::string, std::string> cache;
};

Search ProgramSearch() {
    Search search;
    void* const program = dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size{};
    if (program != nullptr && dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(size)) {
        std::vector<std::uint64_t> storage((size.dls_size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        *info = size;
        if (dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
            std::vector<std::string> folders;
            for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
            std::size_t first_default = folders.size();
            while (first_default > 0 && (folders[first_default - 1].rfind("/lib", 0) == 0 ||
                                         folders[first_default - 1].rfind("/usr/lib", 0) == 0)) {
                --first_default;
            }
            search.before_cache.assign(folders.begin(), folders.begin() + static_cast<std::ptrdiff_t>(first_default));
            search.defaults.assign(folders.begin() + static_cast<std::ptrdiff_t>(first_default), folders.end());
        }
    }
    if (program != nullptr) dlclose(program);
    search.cache = ReadCache();
    return search;
}

bool IsFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string FindIn(const std::vector<std::string>& folders, const std::string& name) {
    for (const std::string& folder : folders) {
        std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        if (IsFile(path)) return path;
    }
    return {};
}

// The file the loader would open for `name`, needed by a library in `origin` with its own
// search paths (both empty for the program's own opening); empty when not found.
std::string Find(const Search& search, const std::string& name, const std::string& origin, const RunPaths& by) {
    if (name.find('/') != std::string::npos) return IsFile(name) ? name : std::string{};
    std::string path;
    if (by.run_path.empty() && !by.old_run_path.empty()) path = FindIn(SplitPath(by.old_run_path, origin), name);
    if (path.empty()) path = FindIn(search.before_cache, name);
    if (path.empty() && !by.run_path.empty()) path = FindIn(SplitPath(by.run_path, origin), name);
    if (path.empty()) {
        const auto cached = search.cache.find(name);
        if (cached != search.cache.end() && IsFile(cached->second)) path = cached->second;
    }
    if (path.empty()) path = FindIn(search.defaults, name);
    return path;
}

bool Loaded(const std::string& name) {
    void* const handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

std::string Folder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string{"."} : slash == 0 ? std::string{"/"} : path.substr(0, slash);
}

}  // namespace

std::string damage(const char* name) {
    static const Search search = ProgramSearch();
    struct Pending {
        std::string name;
        std::string origin;
        RunPaths by;
    };
    std::deque<Pending> pending{{name, {}, {}}};
    std::set<std::string> seen;
    while (!pending.empty()) {
        const Pending next = std::move(pending.front());
        pending.pop_front();
        if (!seen.insert(next.name).second || Loaded(next.name)) continue;
        const std::string path = Find(search, next.name, next.origin, next.by);
        if (path.empty()) continue;
        Dynamic dynamic;
        if (const std::string why = CheckFile(path, dynamic); !why.empty()) {
            const std::string what = path + ": " + why;
            return next.name == name ? std::string{name} + " is damaged: " + what
                                     : std::string{name} + " needs " + next.name + ", which is damaged: " + what;
        }
        const std::string origin = Folder(path);
        for (const std::string& needed : dynamic.needed) pending.push_back({needed, origin, dynamic.paths});
    }
    return {};
}

}  // namespace ffmpeg_load::detail

// Library files checked before the dynamic loader maps them (x86-64 Linux, glibc's loader).
//
// The check's child is this program's own file started again: "<program> <CheckArgument> <pid>
// <name>...", or "<loader> <program> ..." when the program was started through the loader, with
// this process's environment and LD_LIBRARY_PATH set to the library path this process's loader
// searches (LD_LIBRARY_PATH as it was at the start, or the loader's own --library-path when the
// program was started through it), so that it searches as this process does. Before main() it
// loads each name with dlopen and writes on descriptor 3, one line each, escaped (every byte below
// a blank, the blank, '\' and DEL as \xHH):
//   loading <i>                 before it loads the i-th name
//   file <i> <file>             each object that loading it brought in (from dl_iterate_phdr)
//   loaded <i>                  it is loaded
//   failed <i> <text>           dlopen refused it, in dlerror's words
//   unreadable <i> <name> <why> a file of the library that was not found, on the loader's path,
//                               that may not be read
//   fault <signal> <file>       it died on a fault in that file's mapping (from /proc/self/maps)
//
// The child gets no descriptor of this process but its standard ones (from /dev/null) and the
// report, is kept so that no end of this process leaves it running (compat_child_keep) and ends
// with the thread that started it (PR_SET_PDEATHSIG), and is always waited for.
#include "ffmpeg/library_file.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compat/compat.h"

extern char** environ;

namespace ffmpeg_load::detail {
namespace {

constexpr std::uint16_t MaxProgramHeaders = 512;
// The most of a dynamic section, or of its string table, that is read.
constexpr std::uint64_t MaxDynamicBytes = std::uint64_t{16} << 20;

// This program's file with its links resolved, as the loader resolves $ORIGIN: the loader gives
// it in AT_EXECFN, also to a program started through the loader. Taken at the start, before the
// program could change its working folder.
const std::string ProgramFile = [] {
    const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    char* real = name != nullptr ? realpath(name, nullptr) : nullptr;
    std::string file = real != nullptr ? real : "";
    std::free(real);
    return file;
}();

// The library path in the environment at the start: what this process's loader searched, unless
// the program was started through the loader with a path of its own.
const std::optional<std::string> StartLibraryPath = [] {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    return path != nullptr ? std::optional<std::string>{path} : std::nullopt;
}();

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_{fd} {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Opens a regular file to read; anything else (a named pipe, whose open would wait for a writer,
// a device, a folder) is never opened: -1 with errno ENODEV.
int OpenRegular(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return -1;
    if (!S_ISREG(status.st_mode)) {
        errno = ENODEV;
        return -1;
    }
    // Not waiting all the same, should the file have been replaced meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

bool ReadAt(int fd, void* buffer, std::uint64_t size, std::uint64_t offset) {
    return compat_pread(fd, buffer, size, static_cast<std::int64_t>(offset)) == static_cast<ssize_t>(size);
}

// What a library's file says of itself, read before the loader maps it.
struct FileFacts {
    // Empty when the file holds every segment its program headers describe (or is not an x86-64
    // ELF object at all, which the loader refuses in its own words); otherwise how it falls short.
    std::string damage;
    // The libraries it needs and the name it gives itself, from its dynamic section (none for a
    // damaged file).
    std::vector<std::string> needed;
    std::string own_name;
};

FileFacts Inspect(const std::string& path) {
    FileFacts facts;
    const Descriptor file{OpenRegular(path)};
    struct stat status {};
    if (file.get() < 0 || fstat(file.get(), &status) != 0) return facts;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    Elf64_Ehdr header{};
    if (size < sizeof(header) || !ReadAt(file.get(), &header, sizeof(header), 0)) return facts;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_machine != EM_X86_64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        return facts;
    }
    const auto cut = [&](std::uint64_t needs) {
        facts.damage = "the file has " + std::to_string(size) + " bytes where its program headers describe " +
                       std::to_string(needs);
        return facts;
    };
    if (header.e_phnum == 0 || header.e_phnum > MaxProgramHeaders) {
        facts.damage = "its program headers are not readable";
        return facts;
    }
    const std::uint64_t headers_end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (header.e_phoff > size || headers_end > size) return cut(headers_end);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!ReadAt(file.get(), segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff)) {
        facts.damage = "its program headers are not readable";
        return facts;
    }
    std::uint64_t needs = 0;
    const Elf64_Phdr* dynamic = nullptr;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_offset > UINT64_MAX - segment.p_filesz) return cut(UINT64_MAX);
        if (segment.p_filesz != 0) needs = std::max(needs, segment.p_offset + segment.p_filesz);
        if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
    }
    if (needs > size) return cut(needs);

    // The dynamic section: the string table by its address, the needed names and the own name as
    // places in that table.
    if (dynamic == nullptr || dynamic->p_filesz > MaxDynamicBytes) return facts;
    std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
    if (!ReadAt(file.get(), entries.data(), entries.size() * sizeof(Elf64_Dyn), dynamic->p_offset)) return facts;
    std::uint64_t strings_at = 0, strings_size = 0;
    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> own_name;
    for (const Elf64_Dyn& entry : entries) {
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_STRTAB) strings_at = entry.d_un.d_ptr;
        if (entry.d_tag == DT_STRSZ) strings_size = entry.d_un.d_val;
        if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
        if (entry.d_tag == DT_SONAME) own_name = entry.d_un.d_val;
    }
    std::optional<std::uint64_t> strings_offset;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type == PT_LOAD && strings_at >= segment.p_vaddr &&
            strings_at - segment.p_vaddr < segment.p_filesz &&
            strings_size <= segment.p_filesz - (strings_at - segment.p_vaddr)) {
            strings_offset = segment.p_offset + (strings_at - segment.p_vaddr);
        }
    }
    if (!strings_offset || strings_size == 0 || strings_size > MaxDynamicBytes) return facts;
    std::string strings(strings_size, '\0');
    if (!ReadAt(file.get(), strings.data(), strings_size, *strings_offset)) return facts;
    const auto text = [&strings](std::uint64_t at) {
        return at < strings.size() ? std::string{strings.c_str() + at} : std::string{};
    };
    for (const std::uint64_t at : needed) {
        if (std::string name = text(at); !name.empty()) facts.needed.push_back(std::move(name));
    }
    if (own_name) facts.own_name = text(*own_name);
    return facts;
}

// The name a loaded object gives itself (DT_SONAME), read from its dynamic section in memory.
std::string_view OwnName(const dl_phdr_info& object) {
    const ElfW(Phdr)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < object.dlpi_phnum; ++i) {
        if (object.dlpi_phdr[i].p_type == PT_DYNAMIC) dynamic = &object.dlpi_phdr[i];
    }
    if (dynamic == nullptr) return {};
    // Whether an address lies in one of the object's segments.
    const auto mapped = [&object](ElfW(Addr) address, ElfW(Addr) length) {
        for (ElfW(Half) i = 0; i < object.dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = object.dlpi_phdr[i];
            const ElfW(Addr) begin = object.dlpi_addr + segment.p_vaddr;
            if (segment.p_type == PT_LOAD && address >= begin && length <= segment.p_memsz &&
                address - begin <= segment.p_memsz - length) {
                return true;
            }
        }
        return false;
    };
    ElfW(Addr) strings = 0, strings_size = 0, name = 0;
    bool named = false;
    for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + dynamic->p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
        if (entry->d_tag == DT_STRSZ) strings_size = entry->d_un.d_val;
        if (entry->d_tag == DT_SONAME) {
            name = entry->d_un.d_val;
            named = true;
        }
    }
    if (!named || strings_size == 0 || name >= strings_size) return {};
    // The loader turns the table's address into a run-time one where the dynamic section may be
    // written; either way it lies in the object.
    for (const ElfW(Addr) table : {strings, object.dlpi_addr + strings}) {
        if (mapped(table, strings_size)) {
            const char* text = reinterpret_cast<const char*>(table + name);
            return {text, strnlen(text, strings_size - name)};
        }
    }
    return {};
}

// ---- the report's lines ----

bool Plain(unsigned char c) { return c > 0x20 && c != 0x7f && c != '\\'; }

// Writes `text` escaped into `out` (at least 4 times its size); the length. Safe in a signal handler.
std::size_t EscapeInto(const char* text, std::size_t size, char* out) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (Plain(c)) {
            out[at++] = static_cast<char>(c);
        } else {
            out[at++] = '\\';
            out[at++] = 'x';
            out[at++] = Digits[c >> 4];
            out[at++] = Digits[c & 15];
        }
    }
    return at;
}

std::string Escaped(std::string_view text) {
    std::string out(text.size() * 4, '\0');
    out.resize(EscapeInto(text.data(), text.size(), out.data()));
    return out;
}

std::string Unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() + 0 && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(std::string{text.substr(i + 2, 2)}, nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- the child: this program in its check mode ----

constexpr int ReportDescriptor = 3;

void WriteAll(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = write(ReportDescriptor, text, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        text += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

void Say(const std::string& line) { WriteAll((line + "\n").data(), line.size() + 1); }

std::uintptr_t HexDigit(char c) { return static_cast<std::uintptr_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

// The file whose mapping holds `address`, from /proc/self/maps (where the kernel writes a line
// break of a name as \012), escaped into `out`, or nothing. Safe in a signal handler.
std::size_t MappedFile(std::uintptr_t address, char* out, std::size_t room) {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return 0;
    static char line[8192];
    std::size_t used = 0, found = 0;
    bool done = false;
    for (;;) {
        const ssize_t got = read(maps, line + used, sizeof(line) - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (std::size_t end = 0; end < used && !done; ++end) {
            if (line[end] != '\n') continue;
            // "<from>-<to> <perms> <offset> <device> <inode>   <file>"
            std::uintptr_t from = 0, to = 0;
            std::size_t at = start;
            for (; at < end && line[at] != '-'; ++at) from = from * 16 + HexDigit(line[at]);
            for (++at; at < end && line[at] != ' '; ++at) to = to * 16 + HexDigit(line[at]);
            if (address >= from && address < to) {
                for (int field = 0; field < 4 && at < end; ++field) {
                    while (at < end && line[at] == ' ') ++at;
                    while (at < end && line[at] != ' ') ++at;
                }
                while (at < end && line[at] == ' ') ++at;
                char name[4096];
                std::size_t length = 0;
                for (; at < end && length < sizeof(name); ++at) {
                    if (end - at >= 4 && std::memcmp(line + at, "\\012", 4) == 0) {
                        name[length++] = '\n';
                        at += 3;
                    } else {
                        name[length++] = line[at];
                    }
                }
                if (length * 4 <= room) found = EscapeInto(name, length, out);
                done = true;
            }
            start = end + 1;
        }
        if (done) break;
        // The part of a line not read yet goes to the front.
        if (start == 0 && used == sizeof(line)) start = used;  // a line longer than the buffer is passed over
        std::memmove(line, line + start, used - start);
        used -= start;
    }
    close(maps);
    return found;
}

void OnFault(int signal, siginfo_t* info, void*) {
    static char line[32 + 4 * 4096];
    static constexpr char Start[] = "fault ";
    std::size_t at = 0;
    std::memcpy(line, Start, sizeof(Start) - 1);
    at += sizeof(Start) - 1;
    char digits[8];
    int count = 0;
    for (int value = signal; value > 0 && count < 8; value /= 10) digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0) line[at++] = digits[--count];
    line[at++] = ' ';
    at += MappedFile(reinterpret_cast<std::uintptr_t>(info->si_addr), line + at, sizeof(line) - at - 1);
    line[at++] = '\n';
    WriteAll(line, at);
    // SA_RESETHAND: the fault repeats and ends the child on its signal.
}

// The objects loaded in this process, by their file names.
std::vector<std::string> Objects() {
    std::vector<std::string> objects;
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
            if (object->dlpi_name != nullptr && object->dlpi_name[0] != '\0') {
                static_cast<std::vector<std::string>*>(data)->emplace_back(object->dlpi_name);
            }
            return 0;
        },
        &objects);
    return objects;
}

// The files the loader may take for a library name on this process's search path (the
// program's library path, its own paths and the default folders, with their glibc-hwcaps
// folders), in the order it tries them; the name itself when it is a path.
std::vector<std::string> OnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return {name};
    std::vector<std::string> candidates;
    void* const program = dlopen(nullptr, RTLD_LAZY);
    if (program == nullptr) return candidates;
    Dl_serinfo size{};
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        *info = size;
        if (dlinfo(program, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(program, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                const std::string folder = info->dls_serpath[i].dls_name;
                for (const char* level : {"x86-64-v4", "x86-64-v3", "x86-64-v2"}) {
                    candidates.push_back(folder + "/glibc-hwcaps/" + level + "/" + name);
                }
                candidates.push_back(folder + "/" + name);
            }
        }
    }
    return candidates;
}

// For a library the loader found no file for: a file of that name on the loader's path that is
// there but may not be read.
std::string UnreadableOnPath(const std::string& name) {
    for (const std::string& path : OnPath(name)) {
        errno = 0;
        const Descriptor file{OpenRegular(path)};
        if (file.get() < 0 && errno == EACCES) return path + " cannot be read: " + std::strerror(EACCES);
    }
    return {};
}

// The library named at the start of a loader's error about a file it could not find.
std::string NotFound(const std::string& error) {
    const std::size_t at = error.find(": cannot open shared object file");
    return at == std::string::npos ? std::string{} : error.substr(0, at);
}

// ---- the parent ----

// How a run of another program ended.
struct Answer {
    enum class End { ran, not_started, held } end = End::not_started;
    int status = 0;
    int error = 0;  // why it did not start
    std::string out;
};

// A process's state letter from /proc ('D': waiting in the kernel for a drive, 'S': waiting for
// anything else), or 0 when it cannot be read.
char ProcessState(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.get() < 0) return 0;
    char text[512];
    const ssize_t got = read(file.get(), text, sizeof(text) - 1);
    if (got <= 0) return 0;
    // "pid (name) state ...": the name may hold spaces and brackets.
    const std::string_view line{text, static_cast<std::size_t>(got)};
    const std::size_t after = line.rfind(") ");
    return after != std::string_view::npos && after + 2 < line.size() ? line[after + 2] : 0;
}

// Whether a child that took no step for a while may still take one: one running, or waiting for
// a drive. A child asleep is first woken by the signal its check mode ignores: a wait that can be
// left (a named pipe's open, a socket) is taken up again at once, while one inside a drive's file
// system is waited out in the kernel's uninterruptible state.
bool StillGoing(pid_t pid, int report) {
    const char state = ProcessState(pid);
    if (state == 'D' || state == 'R') return true;
    if (state != 'S') return false;
    kill(pid, SIGUSR2);
    for (int looked = 0; looked < 50; ++looked) {
        pollfd step{report, POLLIN, 0};
        if (poll(&step, 1, 20) > 0) return true;
        if (ProcessState(pid) == 'D') return true;
    }
    return false;
}

// Runs a program with its input and other outputs from and to /dev/null, and `descriptor` (1 or
// 3) a pipe read here, with no other descriptor of this process. Each output it gives is a step:
// once it takes none for LoaderStallSeconds and is not waiting for a drive it is held, and ended;
// it is waited for whatever happens, and kept meanwhile so that an end of this process ends it.
Answer Run(std::vector<std::string> arguments, std::vector<std::string> environment, int descriptor) {
    Answer answer;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        answer.error = errno;
        return answer;
    }
    const Descriptor report_read{report[0]};
    Descriptor report_write{report[1]};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return answer;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return answer;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (const int output : {1, 2, 3}) {
        if (output == descriptor) {
            posix_spawn_file_actions_adddup2(&actions, report[1], output);
        } else if (output < 3) {
            posix_spawn_file_actions_addopen(&actions, output, "/dev/null", O_WRONLY, 0);
        }
    }
    // Whatever else this process holds (locks, files, sockets) stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, descriptor + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int place = compat_child_place();
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    compat_child_keep(place, spawned == 0 ? pid : 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        answer.error = spawned;
        return answer;
    }
    // The child's end: the report closes when it ends.
    report_write.reset();

    using Clock = std::chrono::steady_clock;
    Clock::time_point last_step = Clock::now();
    const auto quiet_left = [&last_step] {
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                last_step + std::chrono::seconds(LoaderStallSeconds) - Clock::now())
                                .count();
        return static_cast<int>(std::clamp<decltype(millis)>(millis, 0, 1000));
    };
    // Whether the child is held: it took no step for a while, and is not waiting for a drive.
    const auto held = [&] {
        if (Clock::now() - last_step < std::chrono::seconds(LoaderStallSeconds)) return false;
        if (!StillGoing(pid, report_read.get())) return true;
        last_step = Clock::now();
        return false;
    };
    bool was_held = false;
    for (;;) {
        pollfd step{report_read.get(), POLLIN, 0};
        const int ready = poll(&step, 1, quiet_left());
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            if ((was_held = held())) break;
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(report_read.get(), buffer, sizeof(buffer));
        if (got > 0) {
            answer.out.append(buffer, static_cast<std::size_t>(got));
            last_step = Clock::now();
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    // Its report is closed: it ends, seen without reaping it while it is kept (an object it
    // loaded may have started a process of its own that holds the report still).
    while (!was_held) {
        siginfo_t ended{};
        const int seen = waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
        if ((seen == 0 && ended.si_pid == pid) || (seen < 0 && errno != EINTR)) break;
        was_held = held();
        if (!was_held) usleep(1000);
    }
    compat_child_take_back(place);
    if (was_held) kill(pid, SIGKILL);
    while (waitpid(pid, &answer.status, 0) < 0 && errno == EINTR) {
    }
    answer.end = was_held ? Answer::End::held : Answer::End::ran;
    return answer;
}

// This process's environment for a child: without the library path (which it is given apart)
// and the loader's debugging switches, with `extra` added.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        if (text.starts_with("LD_DEBUG") || text.starts_with("LD_LIBRARY_PATH=")) continue;
        environment.emplace_back(text);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// The library path this process's loader searches, as the loader tells it: the folders it lists
// for itself (dlinfo's search path of the loader's own object: that path, then the folders it
// searches last) less the folders its help names as its system search path; the path in the
// environment at the start when either cannot be had. Learnt once.
std::optional<std::string> LoaderLibraryPath(const std::string& loader) {
    static std::optional<std::optional<std::string>> known;
    if (known.has_value()) return *known;
    known = StartLibraryPath;
    // The loader's own object, by the name it is known by here: nothing is opened.
    void* const handle = dlopen(loader.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return *known;
    std::vector<std::string> folders;
    Dl_serinfo size{};
    if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        *info = size;
        if (dlinfo(handle, RTLD_DI_SERINFOSIZE, info) == 0 && dlinfo(handle, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
        }
    }
    dlclose(handle);
    const Answer help = Run({loader, "--help"}, ChildEnvironment({}), 1);
    if (help.end != Answer::End::ran || !WIFEXITED(help.status) || WEXITSTATUS(help.status) != 0) return *known;
    std::vector<std::string> system;
    constexpr std::string_view mark = " (system search path)";
    for (const std::string_view line : Lines(help.out)) {
        if (!line.ends_with(mark)) continue;
        const std::string_view folder = line.substr(0, line.size() - mark.size());
        system.emplace_back(folder.substr(std::min(folder.find_first_not_of(' '), folder.size())));
    }
    if (system.empty() || folders.size() < system.size() ||
        !std::equal(system.begin(), system.end(), folders.end() - static_cast<std::ptrdiff_t>(system.size()))) {
        return *known;
    }
    folders.resize(folders.size() - system.size());
    std::string path;
    for (const std::string& folder : folders) path += (path.empty() ? "" : ":") + folder;
    known = path.empty() ? std::nullopt : std::optional<std::string>{path};
    return *known;
}

// Whether this program was started through the loader ("ld.so <program>"): the kernel then ran
// the loader as the program, without an interpreter.
bool StartedThroughLoader() { return getauxval(AT_BASE) == 0; }

// Starts this program again in its check mode for `names`; says in `lookups` why, when it could not.
Answer AskChild(const std::vector<std::string>& names, Lookups& lookups) {
    if (ProgramFile.empty()) {
        lookups.unchecked = "this program's own file is not known";
        lookups.lasting = true;
        return {};
    }
    std::vector<std::string> arguments;
    std::optional<std::string> path = StartLibraryPath;
    if (StartedThroughLoader()) {
        const std::string loader = running_loader();
        if (loader.empty()) {
            lookups.unchecked = "the dynamic loader that runs this program is not known";
            lookups.lasting = true;
            return {};
        }
        arguments.push_back(loader);
        path = LoaderLibraryPath(loader);
    }
    arguments.push_back(ProgramFile);
    arguments.emplace_back(CheckArgument);
    arguments.push_back(std::to_string(getpid()));
    arguments.insert(arguments.end(), names.begin(), names.end());
    std::vector<std::string> extra;
    if (path) extra.push_back("LD_LIBRARY_PATH=" + *path);
    Answer answer = Run(std::move(arguments), ChildEnvironment(extra), ReportDescriptor);
    if (answer.end == Answer::End::not_started) {
        lookups.unchecked = "this program cannot be started again to load them first: " +
                            std::string{std::strerror(answer.error)};
    }
    return answer;
}

// What the child said, for the names it was given in order.
struct Report {
    struct Entry {
        bool answered = false;
        bool loaded = false;
        std::vector<std::string> files;
        std::string error;
        std::map<std::string, std::string> unreadable;
    };
    std::vector<Entry> entries;
    std::optional<std::size_t> loading;  // the last name it began to load
    std::string fault_file;              // the file of its fault, when it told one
};

Report Read(std::string_view text, std::size_t count) {
    Report report;
    report.entries.resize(count);
    // Only whole lines: a child ended while it wrote one leaves the rest out.
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        std::vector<std::string_view> words;
        for (std::string_view line = text.substr(0, end); !line.empty();) {
            const std::size_t blank = std::min(line.find(' '), line.size());
            words.push_back(line.substr(0, blank));
            line.remove_prefix(std::min(blank + 1, line.size()));
        }
        text.remove_prefix(end + 1);
        if (words.size() < 2) continue;
        if (words[0] == "fault") {
            if (words.size() > 2) report.fault_file = Unescaped(words[2]);
            continue;
        }
        std::size_t index = count;
        std::from_chars(words[1].data(), words[1].data() + words[1].size(), index);
        if (index >= count) continue;
        Report::Entry& entry = report.entries[index];
        if (words[0] == "loading") {
            report.loading = index;
        } else if (words[0] == "file" && words.size() > 2) {
            entry.files.push_back(Unescaped(words[2]));
        } else if (words[0] == "loaded") {
            entry.answered = entry.loaded = true;
        } else if (words[0] == "failed" && words.size() > 2) {
            entry.answered = true;
            entry.error = Unescaped(words[2]);
        } else if (words[0] == "unreadable" && words.size() > 3) {
            entry.unreadable[Unescaped(words[2])] = Unescaped(words[3]);
        }
    }
    return report;
}

std::string BaseName(const std::string& file) { return file.substr(file.rfind('/') + 1); }

// A library by its file: the name the file gives itself, or the file's own name.
std::string LibraryOf(const std::string& file, const FileFacts& facts) {
    return facts.own_name.empty() ? BaseName(file) : facts.own_name;
}

// The lookup of a name the child answered for.
Lookup Answered(const std::string& name, const Report::Entry& entry) {
    Lookup lookup;
    if (!entry.loaded) {
        lookup.failure = entry.error;
        lookup.libraries.push_back({name, {}});
        // A library it needs that the loader found no file for comes with it.
        if (const std::string missing = NotFound(entry.error); !missing.empty() && missing != name) {
            lookup.libraries.push_back({missing, {}});
        }
        lookup.unreadable = entry.unreadable;
        return lookup;
    }
    // The object it asked for comes before those it needs.
    std::vector<std::pair<std::string, std::string>> others;
    std::vector<std::string> needed;
    for (const std::string& file : entry.files) {
        const FileFacts facts = Inspect(file);
        const std::string library = LibraryOf(file, facts);
        const bool asked = lookup.libraries.empty() && (library == name || file == name || BaseName(file) == name);
        if (asked) {
            lookup.libraries.push_back({name, file});
            needed = facts.needed;
        } else {
            others.push_back({library, file});
        }
        if (!facts.damage.empty() && lookup.damage.empty()) {
            lookup.damage = asked ? name + " is damaged: " + file + ": " + facts.damage
                                  : name + " needs " + library + ", which is damaged: " + file + ": " + facts.damage;
        }
    }
    if (lookup.libraries.empty()) lookup.libraries.push_back({name, {}});
    lookup.libraries.insert(lookup.libraries.end(), others.begin(), others.end());
    // What it needs that the child had loaded already, for another name, is named too.
    for (const std::string& library : needed) {
        const bool named = std::any_of(lookup.libraries.begin(), lookup.libraries.end(),
                                       [&library](const auto& known) { return known.first == library; });
        if (!named) lookup.libraries.push_back({library, {}});
    }
    return lookup;
}

// The lookup of the name the child died loading. `died_on` keeps the first name that died on
// each file: a later name that dies on the same file needs that one.
Lookup Died(const std::string& name, const Report& report, int status, std::map<std::string, std::string>& died_on) {
    Lookup lookup;
    lookup.libraries.push_back({name, {}});
    std::string file = report.fault_file;
    if (file.empty() && WIFSIGNALED(status)) {
        // Without /proc: the first file on the loader's path for the name.
        for (const std::string& candidate : OnPath(name)) {
            const Descriptor opened{OpenRegular(candidate)};
            if (opened.get() >= 0) {
                file = candidate;
                break;
            }
        }
    }
    const FileFacts facts = file.empty() ? FileFacts{} : Inspect(file);
    std::string why = facts.damage;
    if (why.empty()) {
        why = WIFSIGNALED(status) ? "the check ended on signal " + std::to_string(WTERMSIG(status)) + " loading it"
                                  : "the check ended with exit code " + std::to_string(WEXITSTATUS(status)) +
                                        " loading it";
    }
    if (!file.empty()) why = file + ": " + why;
    if (const auto first = died_on.find(file); !file.empty() && first != died_on.end()) {
        lookup.libraries.push_back({first->second, {}});
        lookup.damage = name + " needs " + first->second + ", which is damaged: " + why;
        return lookup;
    }
    if (!file.empty()) died_on[file] = name;
    const std::string library = file.empty() ? name : LibraryOf(file, facts);
    if (library == name || BaseName(file) == name || file == name) {
        lookup.damage = name + " is damaged: " + why;
    } else {
        lookup.libraries.push_back({library, file});
        lookup.damage = name + " needs " + library + ", which is damaged: " + why;
    }
    return lookup;
}

// The check mode's hook, run before main() (glibc gives the program's arguments to the
// functions of .init_array), before the program's other constructors.
[[gnu::constructor(101)]] void CheckHook(int argc, char** argv, char**) {
    if (argc >= 3 && argv != nullptr && argv[1] != nullptr && std::strcmp(argv[1], CheckArgument) == 0) {
        check_main(argc, argv);
    }
}

}  // namespace

void check_main(int argc, char** argv) {
    // It ends with the thread that started it, and serves only that process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(getppid()) != argv[2]) _exit(0);
    // The signal that wakes it when it took no step for a while: a wait that can be left is
    // taken up again at once.
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    wake.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &wake, nullptr);
    struct sigaction fault {};
    fault.sa_sigaction = OnFault;
    fault.sa_flags = SA_SIGINFO | SA_RESETHAND;
    for (const int signal : {SIGSEGV, SIGBUS}) sigaction(signal, &fault, nullptr);
    std::vector<std::string> seen = Objects();
    for (int i = 3; i < argc; ++i) {
        const std::string index = std::to_string(i - 3);
        Say("loading " + index);
        // Its calls are bound as they are made, that is never: what this process's own load
        // binds at once is bound there, and a function that is missing is refused there in words.
        if (dlopen(argv[i], RTLD_LAZY | RTLD_LOCAL) != nullptr) {
            for (const std::string& object : Objects()) {
                if (std::find(seen.begin(), seen.end(), object) != seen.end()) continue;
                Say("file " + index + " " + Escaped(object));
                seen.push_back(object);
            }
            Say("loaded " + index);
            continue;
        }
        const char* const error = dlerror();
        const std::string text = error != nullptr ? error : "no reason given";
        Say("failed " + index + " " + Escaped(text));
        if (const std::string missing = NotFound(text); !missing.empty()) {
            if (const std::string why = UnreadableOnPath(missing); !why.empty()) {
                Say("unreadable " + index + " " + Escaped(missing) + " " + Escaped(why));
            }
        }
    }
    _exit(0);
}

std::string running_loader() {
    // A function only the loader defines.
    void* const own = dlvsym(RTLD_DEFAULT, "_dl_mcount", "GLIBC_2.2.5");
    Dl_info info{};
    if (own != nullptr && dladdr(own, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        return info.dli_fname;
    }
    // The program's interpreter.
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* found) {
            for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
                if (object->dlpi_phdr[i].p_type == PT_INTERP) {
                    *static_cast<std::string*>(found) =
                        reinterpret_cast<const char*>(object->dlpi_addr + object->dlpi_phdr[i].p_vaddr);
                }
            }
            return 1;  // the program comes first
        },
        &path);
    return path;
}

std::optional<std::string> loaded_file(const char* name) {
    struct Search {
        std::string_view name;
        std::optional<std::string> file;
    } search{name, std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
            auto& search = *static_cast<Search*>(data);
            if (object->dlpi_name == nullptr || object->dlpi_name[0] == '\0') return 0;
            if (search.name == object->dlpi_name || search.name == OwnName(*object)) {
                search.file = object->dlpi_name;
                return 1;
            }
            return 0;
        },
        &search);
    return search.file;
}

Lookups look_up(const std::vector<std::string>& names) {
    Lookups lookups;
    std::vector<std::string> pending;
    for (const std::string& name : names) {
        if (!loaded_file(name.c_str()) && std::find(pending.begin(), pending.end(), name) == pending.end()) {
            pending.push_back(name);
        }
    }
    std::map<std::string, std::string> died_on;
    while (!pending.empty()) {
        const Answer child = AskChild(pending, lookups);
        if (!lookups.unchecked.empty()) break;
        const Report report = Read(child.out, pending.size());
        if (child.end == Answer::End::held) {
            const std::string& at = pending[report.loading.value_or(0)];
            lookups.unchecked = at + " cannot be checked before it is loaded: loading it first took no step for " +
                                std::to_string(LoaderStallSeconds) +
                                " s, waiting on something that is no drive (a named pipe?)";
            lookups.held_at = at;
            break;
        }
        if (!report.loading) {
            lookups.unchecked = "the check that loads them first ended before it loaded any (" +
                                (WIFSIGNALED(child.status) ? "signal " + std::to_string(WTERMSIG(child.status))
                                                           : "exit code " + std::to_string(WEXITSTATUS(child.status))) +
                                ")";
            break;
        }
        // The names it answered for, from the first; the next one, if any, is the one it died loading.
        std::size_t done = 0;
        while (done < pending.size() && report.entries[done].answered) {
            lookups.found[pending[done]] = Answered(pending[done], report.entries[done]);
            ++done;
        }
        if (done < pending.size()) {
            lookups.found[pending[done]] = Died(pending[done], report, child.status, died_on);
            ++done;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    }
    if (!lookups.unchecked.empty()) lookups.found.clear();
    return lookups;
}

}  // namespace ffmpeg_load::detail

// Library files checked before the dynamic loader maps them (x86-64 Linux, glibc's loader).
//
// The loader that runs this program lists what it would load: "<loader> [--library-path <path>]
// --list --preload "<name> <name>..." <program>" in a child process, with this process's
// environment and the loader's search trace (LD_DEBUG=libs,files) on its error output. <program>
// is this program's own file, so that its paths (and the folder that $ORIGIN names in them) are
// searched as they are here, and <path> is the library path this process's loader searches:
// LD_LIBRARY_PATH as it was at the start, or the loader's own --library-path when the program was
// started through it. The list names each library and the file it takes, and each file names the
// libraries it needs, so that one run answers for all the names; the trace names the files it
// tried, which object needed each library, and the last file it mapped when it dies mapping one
// that is cut short. A library that it cannot load ends the listing with the loader's error, which
// names it: the name asked for that led there is set apart, and the others are asked about again.
//
// The child gets no descriptor of this process but its three standard ones (its input from
// /dev/null), is kept so that no end of this process leaves it running (compat_child_keep), is
// ended when it takes no step for a while, and is always waited for.
#include "ffmpeg/library_file.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// How a run of another program ended.
struct Answer {
    enum class End { ran, not_started, held } end = End::not_started;
    int status = 0;
    int error = 0;  // why it did not start
    pid_t pid = -1;
    std::string out;
    std::string err;
    double last_step_seconds = 0;  // from its start to the last output it gave
};

// Runs a program with its input from /dev/null and its output and error read here, and no other
// descriptor of this process. Each output it gives is a step: once it takes none for
// LoaderStallSeconds it is held, and ended; it is waited for whatever happens, and kept meanwhile
// so that an end of this process ends it first.
Answer RunBounded(std::vector<std::string> arguments, std::vector<std::string> environment) {
    Answer answer;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        answer.error = errno;
        return answer;
    }
    const Descriptor out_read{out[0]};
    Descriptor out_write{out[1]};
    if (pipe2(err, O_CLOEXEC) != 0) {
        answer.error = errno;
        return answer;
    }
    const Descriptor err_read{err[0]};
    Descriptor err_write{err[1]};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return answer;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return answer;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Whatever else this process holds (locks, files, sockets) stays here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int place = compat_child_place();
    const int spawned = posix_spawn(&answer.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    compat_child_keep(place, spawned == 0 ? answer.pid : 0);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        answer.error = spawned;
        return answer;
    }
    // The child's ends: the outputs close when it ends.
    out_write.reset();
    err_write.reset();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    Clock::time_point last_step = started;
    const auto held = [&last_step] { return Clock::now() - last_step >= std::chrono::seconds(LoaderStallSeconds); };
    const auto quiet_left = [&last_step] {
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                last_step + std::chrono::seconds(LoaderStallSeconds) - Clock::now())
                                .count();
        return static_cast<int>(std::clamp<decltype(millis)>(millis, 0, 1000));
    };
    bool was_held = false;
    // Both outputs at once: the trace alone may fill a pipe while the list waits in the other.
    pollfd reads[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* const texts[2] = {&answer.out, &answer.err};
    for (int open_count = 2; open_count > 0 && !was_held;) {
        const int ready = poll(reads, 2, quiet_left());
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            was_held = held();
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (reads[i].fd < 0 || reads[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(reads[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
                last_step = Clock::now();
            } else if (got == 0 || errno != EINTR) {
                reads[i].fd = -1;
                --open_count;
            }
        }
    }
    // Its outputs are closed: it ends, seen without reaping it while it is kept.
    while (!was_held) {
        siginfo_t ended{};
        const int seen = waitid(P_PID, static_cast<id_t>(answer.pid), &ended, WEXITED | WNOHANG | WNOWAIT);
        if ((seen == 0 && ended.si_pid == answer.pid) || (seen < 0 && errno != EINTR)) break;
        was_held = held();
        if (!was_held) usleep(1000);
    }
    answer.last_step_seconds = std::chrono::duration<double>(last_step - started).count();
    compat_child_take_back(place);
    if (was_held) kill(answer.pid, SIGKILL);
    while (waitpid(answer.pid, &answer.status, 0) < 0 && errno == EINTR) {
    }
    answer.end = was_held ? Answer::End::held : Answer::End::ran;
    return answer;
}

// This process's environment for the loader's child: without the library path (which it is
// given as an argument) and the loader's debugging switches, with `extra` added.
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
    const Answer help = RunBounded({loader, "--help"}, ChildEnvironment({}));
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

// Runs the loader's listing of what it loads for `names`, with the search trace; says in
// `lookups` why, when it could not be started.
Answer AskLoader(const std::vector<std::string>& names, Lookups& lookups) {
    const std::string loader = running_loader();
    if (loader.empty()) {
        lookups.unchecked = "the dynamic loader that runs this program is not known";
        lookups.lasting = true;
        return {};
    }
    if (ProgramFile.empty()) {
        lookups.unchecked = "this program's own file is not known";
        lookups.lasting = true;
        return {};
    }
    std::vector<std::string> arguments;
    arguments.push_back(loader);
    if (const std::optional<std::string> path = LoaderLibraryPath(loader)) {
        arguments.emplace_back("--library-path");
        arguments.push_back(*path);
    }
    std::string preload;
    for (const std::string& name : names) preload += (preload.empty() ? "" : " ") + name;
    for (const std::string& argument : {std::string{"--list"}, std::string{"--preload"}, preload, ProgramFile}) {
        arguments.push_back(argument);
    }
    Answer answer = RunBounded(std::move(arguments), ChildEnvironment({"LD_DEBUG=libs,files"}));
    if (answer.end == Answer::End::not_started) {
        lookups.unchecked = "the dynamic loader " + loader + " cannot be run: " + std::strerror(answer.error);
    }
    return answer;
}

// The trace's messages: each begins with the child's number and a tab, and runs to the next one
// (a file name may hold a line break).
std::vector<std::string_view> TraceMessages(std::string_view trace, pid_t pid) {
    const std::string mark = std::to_string(pid) + ":\t";
    // The start of a message at `at` (a line's start): its text after the mark, or npos.
    const auto text_at = [&](std::size_t at) {
        const std::size_t digits = trace.find_first_not_of(' ', at);
        return digits != std::string_view::npos && trace.compare(digits, mark.size(), mark) == 0 ? digits + mark.size()
                                                                                                : std::string_view::npos;
    };
    std::vector<std::string_view> messages;
    std::size_t begin = text_at(0);
    for (std::size_t at = 0; begin != std::string_view::npos;) {
        std::size_t next = std::string_view::npos;
        for (at = trace.find('\n', std::max(at, begin)); at != std::string_view::npos; at = trace.find('\n', at + 1)) {
            next = text_at(at + 1);
            if (next != std::string_view::npos) break;
        }
        messages.push_back(trace.substr(begin, (at == std::string_view::npos ? trace.size() : at) - begin));
        begin = next;
    }
    return messages;
}

// The text after `key` up to `stop` (or the end) when `line` holds `key`.
std::optional<std::string> After(std::string_view line, std::string_view key, std::string_view stop = {}) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    if (!stop.empty()) rest = rest.substr(0, rest.find(stop));
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    return std::string{rest};
}

// The file a library the loader could not find was not read from: one it tried that is there
// but may not be read here.
std::string UnreadableTried(const std::vector<std::string>& tried) {
    for (const std::string& path : tried) {
        errno = 0;
        const Descriptor file{OpenRegular(path)};
        if (file.get() < 0 && errno == EACCES) return path + " cannot be read: " + std::strerror(EACCES);
    }
    return {};
}

// What the loader's trace tells, as far as it goes.
struct Trace {
    // Each library looked for, in turn, with the files tried for it.
    std::vector<std::pair<std::string, std::vector<std::string>>> searches;
    // The library each file was last tried for.
    std::map<std::string, std::string> tried_for;
    // The object (by its file, as the loader names it) that last asked for each library.
    std::map<std::string, std::string> needed_by;
    // The library it mapped last, and the file.
    std::pair<std::string, std::string> mapping;
    std::size_t files_tried = 0;
    std::string last_step;

    std::vector<std::string> tried(const std::string& library) const {
        for (auto search = searches.rbegin(); search != searches.rend(); ++search) {
            if (search->first == library) return search->second;
        }
        return {};
    }
    // A library by the file the loader names it by, when it was tried for one.
    std::string library_of(const std::string& object) const {
        const auto found = tried_for.find(object);
        return found != tried_for.end() ? found->second : object;
    }
};

Trace ReadTrace(const Answer& child) {
    Trace trace;
    std::string last_tried;
    for (const std::string_view message : TraceMessages(child.err, child.pid)) {
        if (auto library = After(message, "find library=", " [")) {
            trace.searches.push_back({std::move(*library), {}});
        } else if (auto file = After(message, "trying file=")) {
            if (!trace.searches.empty()) {
                trace.searches.back().second.push_back(*file);
                trace.tried_for[*file] = trace.searches.back().first;
            }
            ++trace.files_tried;
            last_tried = std::move(*file);
        } else if (auto object = After(message, "file=", " [")) {
            if (auto by = After(message, "needed by ", " [")) {
                trace.needed_by[*object] = std::move(*by);
            } else if (message.find("generating link map") != std::string_view::npos) {
                const bool path = object->find('/') != std::string::npos;
                trace.mapping = {*object, path ? *object : last_tried};
            }
        }
        const std::size_t text = message.find_first_not_of(" \t\n");
        if (text != std::string_view::npos) {
            std::string_view step = message.substr(text);
            while (step.ends_with('\n')) step.remove_suffix(1);
            trace.last_step = step;
        }
    }
    if (trace.mapping.first.empty() && !trace.searches.empty()) trace.mapping = {trace.searches.back().first, last_tried};
    return trace;
}

// What the loader says it did, when it took no step for a while.
std::string HeldText(const Answer& child, const Trace& trace) {
    std::string text = "the dynamic loader took no step for " + std::to_string(LoaderStallSeconds) + " s";
    if (trace.last_step.empty()) return text + " from its start";
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", child.last_step_seconds);
    return text + " after " + seconds + " s in which it looked for " + std::to_string(trace.searches.size()) +
           " libraries and tried " + std::to_string(trace.files_tried) + " files; its last step: " + trace.last_step;
}

// Where the loader stopped before its list: the library it could not map or take, the file, and
// (for a file it died mapping) why.
struct Stop {
    std::string library;
    std::string file;
    std::optional<std::string> damage;
};

std::optional<Stop> Stopped(const Answer& child, const Trace& trace, const std::string& first) {
    if (WIFSIGNALED(child.status)) {
        // It died mapping the last file it mapped (or the one named by its path).
        Stop stop{trace.mapping.first.empty() ? first : trace.mapping.first, trace.mapping.second, {}};
        if (stop.file.empty() && stop.library.find('/') != std::string::npos) stop.file = stop.library;
        std::string why = Inspect(stop.file).damage;
        if (why.empty()) why = "the loader ended on signal " + std::to_string(WTERMSIG(child.status)) + " loading it";
        stop.damage = stop.file.empty() ? why : stop.file + ": " + why;
        return stop;
    }
    if (auto refused = After(child.err, "error while loading shared libraries: ", ": ")) {
        // A library it cannot take (refused in its own words, which loading it again repeats).
        return Stop{trace.library_of(*refused), {}, {}};
    }
    return std::nullopt;
}

// The libraries from one of `asked` to `library`, each needed by the one before, as the trace
// shows the loader went; empty when it does not show.
std::vector<std::string> Chain(const Trace& trace, const std::string& library, const std::vector<std::string>& asked) {
    std::vector<std::string> chain{library};
    while (std::find(asked.begin(), asked.end(), chain.back()) == asked.end()) {
        const auto by = trace.needed_by.find(chain.back());
        if (by == trace.needed_by.end() || chain.size() > asked.size() + 64) return {};
        chain.push_back(trace.library_of(by->second));
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// The lookup of the first library of a chain that led the loader to where it stopped.
Lookup SetApart(const Trace& trace, const std::vector<std::string>& chain, const Stop& stop) {
    Lookup lookup;
    const std::string& asked = chain.front();
    for (const std::string& library : chain) {
        lookup.libraries.push_back({library, library == stop.library ? stop.file : std::string{}});
    }
    if (stop.damage) {
        lookup.damage = stop.library == asked ? asked + " is damaged: " + *stop.damage
                                              : asked + " needs " + stop.library + ", which is damaged: " + *stop.damage;
    } else if (std::string why = UnreadableTried(trace.tried(stop.library)); !why.empty()) {
        lookup.unreadable[stop.library] = why;
    }
    return lookup;
}

// The lookups of `asked` from the loader's list: "\t<name> => <file> (0x...)",
// "\t<name> => not found", or "\t<file> (0x...)" for the program, the loader and a library named
// by its path; a file name may hold a line break, never one and a tab. Each library asked for takes
// what its file needs, and what those need in turn, as the loader took them.
void ReadList(const Answer& child, const Trace& trace, const std::vector<std::string>& asked,
              std::map<std::string, Lookup>& found) {
    std::map<std::string, std::string> listed;
    std::string_view list = child.out;
    if (list.ends_with('\n')) list.remove_suffix(1);
    while (!list.empty()) {
        const std::size_t end = std::min(list.find("\n\t"), list.size());
        std::string_view text = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        text = text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
        const std::size_t arrow = text.find(" => ");
        if (arrow != std::string_view::npos) {
            const std::string_view target = text.substr(arrow + 4);
            listed[std::string{text.substr(0, arrow)}] =
                target.starts_with("not found") ? std::string{} : std::string{target.substr(0, target.rfind(" (0x"))};
        } else {
            const std::string file{text.substr(0, text.rfind(" (0x"))};
            if (std::find(asked.begin(), asked.end(), file) != asked.end()) listed[file] = file;
        }
    }
    // What each file says of itself, read once; a library needed by the name another one gives
    // itself is found by that name.
    std::map<std::string, FileFacts> facts;
    const auto facts_of = [&facts](const std::string& file) -> const FileFacts& {
        auto known = facts.find(file);
        if (known == facts.end()) known = facts.emplace(file, Inspect(file)).first;
        return known->second;
    };
    std::map<std::string, std::string> by_own_name;
    for (const auto& [library, file] : listed) {
        if (file.empty() || loaded_file(library.c_str())) continue;
        const FileFacts& fact = facts_of(file);
        if (!fact.own_name.empty()) by_own_name.emplace(fact.own_name, file);
    }
    const auto file_of = [&](const std::string& library) {
        if (const auto entry = listed.find(library); entry != listed.end()) return entry->second;
        const auto named = by_own_name.find(library);
        return named != by_own_name.end() ? named->second : std::string{};
    };
    for (const std::string& name : asked) {
        Lookup& lookup = found[name];
        std::vector<std::string> next{name};
        std::vector<std::string> seen{name};
        for (std::size_t i = 0; i < next.size(); ++i) {
            const std::string library = next[i];
            if (library != name && loaded_file(library.c_str())) continue;
            const std::string file = file_of(library);
            lookup.libraries.push_back({library, file});
            if (file.empty()) {
                if (std::string why = UnreadableTried(trace.tried(library)); !why.empty()) lookup.unreadable[library] = why;
                continue;
            }
            const FileFacts& fact = facts_of(file);
            if (!fact.damage.empty() && lookup.damage.empty()) {
                lookup.damage = library == name ? name + " is damaged: " + file + ": " + fact.damage
                                                : name + " needs " + library + ", which is damaged: " + file + ": " +
                                                      fact.damage;
            }
            for (const std::string& needed : fact.needed) {
                if (std::find(seen.begin(), seen.end(), needed) != seen.end()) continue;
                seen.push_back(needed);
                next.push_back(needed);
            }
        }
    }
}

}  // namespace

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
    // All at once; one at a time from where the trace cannot tell which name led the loader to
    // where it stopped.
    bool together = true;
    while (!pending.empty()) {
        const std::vector<std::string> asked = together ? pending : std::vector<std::string>{pending.front()};
        const Answer child = AskLoader(asked, lookups);
        if (!lookups.unchecked.empty()) break;
        const Trace trace = ReadTrace(child);
        if (child.end == Answer::End::held) {
            lookups.unchecked = HeldText(child, trace);
            lookups.held_at = trace.last_step.empty() ? std::string{"its start"} : trace.last_step;
            break;
        }
        if (const std::optional<Stop> stop = Stopped(child, trace, asked.front())) {
            std::vector<std::string> chain = Chain(trace, stop->library, asked);
            if (chain.empty() && asked.size() > 1) {
                together = false;
                continue;
            }
            if (chain.empty()) {
                chain = {asked.front()};
                if (stop->library != asked.front()) chain.push_back(stop->library);
            }
            lookups.found[chain.front()] = SetApart(trace, chain, *stop);
            pending.erase(std::find(pending.begin(), pending.end(), chain.front()));
            continue;
        }
        ReadList(child, trace, asked, lookups.found);
        for (const std::string& name : asked) pending.erase(std::find(pending.begin(), pending.end(), name));
    }
    if (!lookups.unchecked.empty()) lookups.found.clear();
    return lookups;
}

}  // namespace ffmpeg_load::detail

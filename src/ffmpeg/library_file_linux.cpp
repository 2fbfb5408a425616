// Library files checked before the dynamic loader maps them (x86-64 Linux, glibc's loader).
//
// The loader that runs this program lists what it would load: "<loader> [--library-path <path>]
// --list --preload <name> <program>" in a child process, with this process's environment and the
// loader's search trace (LD_DEBUG=libs) on its error output. <program> is this program's own
// file, so that its paths (and the folder that $ORIGIN names in them) are searched as they are
// here, and <path> is the library path this process's loader searches: LD_LIBRARY_PATH as it was
// at the start, or the loader's own --library-path when the program was started through it. The
// list names each library and the file it takes; the trace names the files it tried, and the last
// one it tried when it dies mapping a file that is cut short. A library that the one asked for
// needs and that it cannot find or load ends the listing with the loader's error, which names it.
//
// The child gets no descriptor of this process but its three standard ones (its input from
// /dev/null), a time limit, and is always waited for.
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
#include <cstdlib>
#include <cstring>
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

// Empty when the file holds every segment its program headers describe (or is not an x86-64 ELF
// object at all, which the loader refuses in its own words); otherwise how it falls short.
std::string CheckFile(const std::string& path) {
    const Descriptor file{OpenRegular(path)};
    struct stat status {};
    if (file.get() < 0 || fstat(file.get(), &status) != 0) return {};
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
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_offset > UINT64_MAX - segment.p_filesz) return cut(UINT64_MAX);
        if (segment.p_filesz != 0) needs = std::max(needs, segment.p_offset + segment.p_filesz);
    }
    return needs > size ? cut(needs) : std::string{};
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
    enum class End { ran, not_started, too_slow } end = End::not_started;
    int status = 0;
    int error = 0;  // why it did not start
    pid_t pid = -1;
    std::string out;
    std::string err;
};

// Runs a program with its input from /dev/null and its output and error read here, and no other
// descriptor of this process, for at most LoaderLimitSeconds; it is ended when it takes longer,
// and waited for whatever happens.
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
    const int spawned = posix_spawn(&answer.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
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
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(LoaderLimitSeconds);
    const auto left = [deadline] {
        const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<decltype(millis)>(millis, 0, 1000));
    };
    bool in_time = true;
    // Both outputs at once: the trace alone may fill a pipe while the list waits in the other.
    pollfd reads[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* const texts[2] = {&answer.out, &answer.err};
    for (int open_count = 2; open_count > 0 && in_time;) {
        const int ready = poll(reads, 2, left());
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            in_time = Clock::now() < deadline;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (reads[i].fd < 0 || reads[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(reads[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                reads[i].fd = -1;
                --open_count;
            }
        }
    }
    // Its outputs are closed: it ends, within what is left of its time.
    while (in_time) {
        const pid_t ended = waitpid(answer.pid, &answer.status, WNOHANG);
        if (ended == answer.pid || (ended < 0 && errno != EINTR)) break;
        if (Clock::now() >= deadline) {
            in_time = false;
            break;
        }
        usleep(1000);
    }
    if (!in_time) {
        kill(answer.pid, SIGKILL);
        while (waitpid(answer.pid, &answer.status, 0) < 0 && errno == EINTR) {
        }
        answer.end = Answer::End::too_slow;
        return answer;
    }
    answer.end = Answer::End::ran;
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

// Runs the loader's listing of what it loads for `name`, with the search trace; `unchecked` says
// why, when it could not be had.
Answer AskLoader(const char* name, std::string& unchecked) {
    const std::string loader = running_loader();
    if (loader.empty()) {
        unchecked = "the dynamic loader that runs this program is not known";
        return {};
    }
    if (ProgramFile.empty()) {
        unchecked = "this program's own file is not known";
        return {};
    }
    std::vector<std::string> arguments;
    arguments.push_back(loader);
    if (const std::optional<std::string> path = LoaderLibraryPath(loader)) {
        arguments.emplace_back("--library-path");
        arguments.push_back(*path);
    }
    for (const char* argument : {"--list", "--preload", name, ProgramFile.c_str()}) arguments.emplace_back(argument);
    Answer answer = RunBounded(std::move(arguments), ChildEnvironment({"LD_DEBUG=libs"}));
    if (answer.end == Answer::End::not_started) {
        unchecked = "the dynamic loader " + loader + " cannot be run: " + std::strerror(answer.error);
    } else if (answer.end == Answer::End::too_slow) {
        unchecked = "the dynamic loader did not say within " + std::to_string(LoaderLimitSeconds) +
                    " s which files it takes: a named pipe, or a drive that does not answer, on its search path "
                    "holds it";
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

Lookup look_up(const char* name) {
    Lookup lookup;
    if (loaded_file(name)) return lookup;
    const Answer child = AskLoader(name, lookup.unchecked);
    if (!lookup.unchecked.empty()) {
        lookup.unchecked = std::string{name} + " cannot be checked before it is loaded: " + lookup.unchecked;
        return lookup;
    }

    // The trace: each library looked for, and the files tried for it, in turn.
    std::vector<std::pair<std::string, std::vector<std::string>>> searches;
    std::string last_tried;
    for (const std::string_view message : TraceMessages(child.err, child.pid)) {
        if (auto library = After(message, "find library=", " [")) {
            searches.push_back({std::move(*library), {}});
        } else if (auto file = After(message, "trying file=")) {
            if (!searches.empty()) searches.back().second.push_back(*file);
            last_tried = std::move(*file);
        }
    }
    const auto tried = [&searches](const std::string& library) {
        for (const auto& [looked_for, files] : searches) {
            if (looked_for == library) return files;
        }
        return std::vector<std::string>{};
    };
    const std::string asked{name};
    const bool path_given = asked.find('/') != std::string::npos;

    if (WIFSIGNALED(child.status)) {
        // It died mapping the last file it tried (or the one named by its path).
        const std::string file = path_given && searches.empty() ? asked : last_tried;
        std::string library = searches.empty() ? asked : searches.back().first;
        std::string why = CheckFile(file);
        if (why.empty()) why = "the loader ended on signal " + std::to_string(WTERMSIG(child.status)) + " loading it";
        lookup.libraries.push_back({asked, library == asked ? file : std::string{}});
        if (library != asked) lookup.libraries.push_back({library, file});
        const std::string where = file.empty() ? why : file + ": " + why;
        lookup.damage = library == asked ? asked + " is damaged: " + where
                                         : asked + " needs " + library + ", which is damaged: " + where;
        return lookup;
    }

    if (auto missing = After(child.err, "error while loading shared libraries: ", ": ")) {
        // A library the one asked for needs is not found (or refused): the loader lists nothing.
        lookup.libraries.push_back({asked, {}});
        if (*missing != asked) lookup.libraries.push_back({*missing, {}});
        if (std::string why = UnreadableTried(tried(*missing)); !why.empty()) lookup.unreadable[*missing] = why;
        return lookup;
    }

    // The list, an entry a line (a file name may hold a line break, never one and a tab):
    // "\t<name> => <file> (0x...)", "\t<name> => not found", or "\t<file> (0x...)" for the
    // program, the loader and a library named by its path.
    std::string_view list = child.out;
    if (list.ends_with('\n')) list.remove_suffix(1);
    while (!list.empty()) {
        const std::size_t end = std::min(list.find("\n\t"), list.size());
        std::string_view text = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        text = text.substr(std::min(text.find_first_not_of(" \t"), text.size()));
        const std::size_t arrow = text.find(" => ");
        std::string library, file;
        if (arrow != std::string_view::npos) {
            library = text.substr(0, arrow);
            const std::string_view target = text.substr(arrow + 4);
            if (!target.starts_with("not found")) file = target.substr(0, target.rfind(" (0x"));
        } else if (path_given && text.substr(0, text.rfind(" (0x")) == asked) {
            library = file = asked;
        } else {
            continue;
        }
        if (library != asked && loaded_file(library.c_str())) continue;
        lookup.libraries.push_back({std::move(library), std::move(file)});
    }
    const auto first = std::find_if(lookup.libraries.begin(), lookup.libraries.end(),
                                     [&asked](const auto& library) { return library.first == asked; });
    if (first == lookup.libraries.end()) {
        // Not found, or refused in the loader's own words (which loading it again repeats).
        lookup.libraries.insert(lookup.libraries.begin(), {asked, {}});
    } else {
        std::rotate(lookup.libraries.begin(), first, first + 1);
    }
    for (const auto& [library, file] : lookup.libraries) {
        if (file.empty()) {
            if (std::string why = UnreadableTried(tried(library)); !why.empty()) lookup.unreadable[library] = why;
            continue;
        }
        const std::string why = CheckFile(file);
        if (why.empty() || !lookup.damage.empty()) continue;
        lookup.damage = library == asked ? asked + " is damaged: " + file + ": " + why
                                         : asked + " needs " + library + ", which is damaged: " + file + ": " + why;
    }
    return lookup;
}

}  // namespace ffmpeg_load::detail

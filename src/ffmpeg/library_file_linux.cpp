// Library files checked before the dynamic loader maps them (x86-64 Linux, glibc's loader).
//
// The loader that started this program lists what it would load: "<loader> --list --preload
// <name> /proc/<this process>/exe" in a child process, with this process's environment (the
// library path as it was at the start, which is what this process's loader searches) and the
// loader's search trace (LD_DEBUG=libs) on its error output. Its list names each library and the
// file it takes; the trace names the files it tried, and the last one it tried when it dies
// mapping a file that is cut short. A library that the one asked for needs and that it cannot
// find or load ends the listing with the loader's error, which names it.
#include "ffmpeg/library_file.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The library path this process's loader searches: the one it was started with.
const std::optional<std::string> StartLibraryPath = [] {
    const char* path = std::getenv("LD_LIBRARY_PATH");
    return path != nullptr ? std::optional<std::string>{path} : std::nullopt;
}();

class Descriptor {
public:
    explicit Descriptor(const std::string& path) : fd_{open(path.c_str(), O_RDONLY | O_CLOEXEC)} {}
    explicit Descriptor(int fd) : fd_{fd} {}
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

// Empty when the file holds every segment its program headers describe (or is not an x86-64 ELF
// object at all, which the loader refuses in its own words); otherwise how it falls short.
std::string CheckFile(const std::string& path) {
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
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_offset > UINT64_MAX - segment.p_filesz) return cut(UINT64_MAX);
        if (segment.p_filesz != 0) needs = std::max(needs, segment.p_offset + segment.p_filesz);
    }
    return needs > size ? cut(needs) : std::string{};
}

bool Loaded(const std::string& name) {
    void* const handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

// The program interpreter that started this program (the loader), from its PT_INTERP header.
std::string Interpreter() {
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type == PT_INTERP) {
                    *static_cast<std::string*>(found) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
                }
            }
            return 1;  // the program comes first
        },
        &path);
    return path;
}

struct Child {
    bool ran = false;
    int status = 0;
    std::string out;
    std::string err;
};

// Runs the loader's listing of what it loads for `name`, with the search trace.
Child AskLoader(const char* name) {
    Child child;
    const std::string loader = Interpreter();
    if (loader.empty()) return child;
    const std::string program = "/proc/" + std::to_string(getpid()) + "/exe";
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        if (text.starts_with("LD_DEBUG") || text.starts_with("LD_LIBRARY_PATH=")) continue;
        environment.emplace_back(text);
    }
    environment.emplace_back("LD_DEBUG=libs");
    if (StartLibraryPath.has_value()) environment.push_back("LD_LIBRARY_PATH=" + *StartLibraryPath);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string arguments[] = {loader, "--list", "--preload", name, program};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return child;
    const Descriptor out_read{out[0]}, out_write{out[1]};
    if (pipe2(err, O_CLOEXEC) != 0) return child;
    const Descriptor err_read{err[0]}, err_write{err[1]};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return child;
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, loader.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return child;
    close(out[1]);
    close(err[1]);
    // Both outputs at once: the trace alone may fill a pipe while the list waits in the other.
    pollfd reads[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* const texts[2] = {&child.out, &child.err};
    for (int open_count = 2; open_count > 0;) {
        if (poll(reads, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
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
    while (waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
    }
    child.ran = true;
    return child;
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

// The text after `key` up to `stop` (or the end) when `line` holds `key`.
std::optional<std::string> After(std::string_view line, std::string_view key, std::string_view stop = {}) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    if (!stop.empty()) rest = rest.substr(0, rest.find(stop));
    return std::string{rest};
}

// The file a library the loader could not find was not read from: one it tried that is there
// but may not be read here.
std::string UnreadableTried(const std::vector<std::string>& tried) {
    for (const std::string& path : tried) {
        errno = 0;
        const Descriptor file{path};
        if (file.get() < 0 && errno == EACCES) return path + " cannot be read: " + std::strerror(EACCES);
    }
    return {};
}

}  // namespace

Lookup look_up(const char* name) {
    Lookup lookup;
    if (Loaded(name)) return lookup;
    const Child child = AskLoader(name);
    if (!child.ran) return lookup;

    // The trace: each library looked for, and the files tried for it, in turn.
    std::vector<std::pair<std::string, std::vector<std::string>>> searches;
    std::string last_tried;
    for (const std::string_view line : Lines(child.err)) {
        if (auto library = After(line, "find library=", " [")) {
            searches.push_back({std::move(*library), {}});
        } else if (auto file = After(line, "trying file=")) {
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

    // The list: "\t<name> => <file> (0x...)", "\t<name> => not found", or "\t<file> (0x...)" for
    // the program, the loader and a library named by its path.
    for (const std::string_view line : Lines(child.out)) {
        std::string_view text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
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
        if (library != asked && Loaded(library)) continue;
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

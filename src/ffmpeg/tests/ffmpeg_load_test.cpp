// FFmpeg loaded on its first call: a call loads its own library and no other, reaches the
// function with every argument as the caller passed it (in registers and on the stack), and
// later calls go straight to it; every function of the table binds to itself in the library it
// is listed with; a library that is damaged, is no library or lacks a function is refused in one
// line that names it, without a fault, and the libraries that are whole go on serving.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include "common/tests/scratch_folder.h"
#include "ffmpeg/ffmpeg_load.h"
#include "ffmpeg/library_file.h"

namespace ffmpeg_load_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

std::size_t LibraryIndex(const char* prefix) {
    for (std::size_t i = 0; i < ffmpeg_load::LibraryCount; ++i) {
        if (std::strncmp(ffmpeg_load::library_name(i), prefix, std::strlen(prefix)) == 0) return i;
    }
    return ffmpeg_load::LibraryCount;
}

std::size_t FunctionIndex(const char* name) {
    for (std::size_t i = 0; i < ffmpeg_load::function_count(); ++i) {
        if (std::strcmp(ffmpeg_load::function_name(i), name) == 0) return i;
    }
    return ffmpeg_load::function_count();
}

// The file a code address lies in, and the symbol it is.
std::string WhereIs(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "nowhere";
    std::string where = info.dli_fname;
    where = where.substr(where.rfind('/') + 1);
    return where + ":" + (info.dli_sname != nullptr ? info.dli_sname : "?");
}

// In a process of its own, which has loaded nothing of FFmpeg yet: what is wrong, one line each.
std::string FirstCalls() {
    std::string wrong;
    const auto check = [&wrong](bool ok, const std::string& what) {
        if (!ok) wrong += what + "\n";
    };
    for (std::size_t i = 0; i < ffmpeg_load::LibraryCount; ++i) {
        check(!ffmpeg_load::library_loaded(i), std::string{"loaded before any call: "} + ffmpeg_load::library_name(i));
    }
    // Arguments in structures passed in registers, through the loader.
    check(av_rescale_q(3, AVRational{1, 2}, AVRational{1, 4}) == 6, "av_rescale_q(3, 1/2, 1/4) != 6");
    check(ffmpeg_load::library_loaded(LibraryIndex("libavutil.")), "libavutil not loaded by its first call");
    for (const char* other : {"libavcodec.", "libavformat.", "libswresample.", "libswscale."}) {
        check(!ffmpeg_load::library_loaded(LibraryIndex(other)), std::string{"loaded by a call to libavutil: "} + other);
    }
    const std::size_t rescale = FunctionIndex("av_rescale_q");
    check(WhereIs(ffmpeg_load::function_target(rescale)).find(":av_rescale_q") != std::string::npos,
          "av_rescale_q's slot leads to " + WhereIs(ffmpeg_load::function_target(rescale)));
    // A function not called yet still leads to the loader.
    const std::size_t scale = FunctionIndex("sws_scale");
    check(WhereIs(ffmpeg_load::function_target(scale)).find("libswscale") == std::string::npos,
          "sws_scale bound before its call");
    // Ten arguments, four of them on the stack, through the loader; then the context works.
    SwsContext* context =
        sws_getContext(64, 32, AV_PIX_FMT_RGBA, 32, 16, AV_PIX_FMT_GRAY8, SWS_POINT, nullptr, nullptr, nullptr);
    check(context != nullptr, "sws_getContext failed");
    if (context != nullptr) {
        uint8_t source[64 * 32 * 4];
        for (std::size_t i = 0; i < sizeof(source); ++i) source[i] = 200;
        uint8_t target[32 * 16] = {};
        const uint8_t* const source_planes[4] = {source, nullptr, nullptr, nullptr};
        const int source_strides[4] = {64 * 4, 0, 0, 0};
        uint8_t* const target_planes[4] = {target, nullptr, nullptr, nullptr};
        const int target_strides[4] = {32, 0, 0, 0};
        check(sws_scale(context, source_planes, source_strides, 0, 32, target_planes, target_strides) == 16,
              "sws_scale did not write 16 rows");
        check(target[0] > 150 && target[32 * 16 - 1] > 150, "sws_scale wrote no picture");
        sws_freeContext(context);
    }
    check(!ffmpeg_load::library_loaded(LibraryIndex("libavformat.")), "libavformat loaded by libswscale's calls");
    return wrong;
}

TEST(FfmpegLoad, AFirstCallLoadsItsLibraryAloneAndReachesTheFunctionWithItsArguments) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string wrong = FirstCalls();
            std::fputs(wrong.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(wrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), testing::Eq(std::string{}));
}

TEST(FfmpegLoad, EveryFunctionBindsToItselfInItsLibraryOnce) {
    ASSERT_GT(ffmpeg_load::function_count(), 0u);
    for (std::size_t i = 0; i < ffmpeg_load::function_count(); ++i) {
        const char* name = ffmpeg_load::function_name(i);
        SCOPED_TRACE(name);
        const void* target = ffmpeg_load::bind_function(i);
        EXPECT_EQ(WhereIs(target), std::string{ffmpeg_load::library_name(ffmpeg_load::function_library(i))} + ":" + name);
        EXPECT_EQ(ffmpeg_load::function_target(i), target);
        EXPECT_EQ(ffmpeg_load::bind_function(i), target);
    }
}

// A death test's folder: made once, by the test, in its scratch folder, and found again through
// `variable` by the process that runs the test's statement, which makes none of its own.
std::filesystem::path TestFolder(const char* variable, const char* prefix) {
    if (const char* const given = std::getenv(variable)) return given;
    static std::vector<std::unique_ptr<common::test::ScratchFolder>> folders;
    folders.push_back(std::make_unique<common::test::ScratchFolder>(prefix));
    setenv(variable, folders.back()->path().c_str(), 1);
    return folders.back()->path();
}

// The file the dynamic loader finds for a library name.
std::string RealFile(const char* name) {
    void* const handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    link_map* map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
    return map->l_name;
}

std::string Name(ffmpeg_load::Library library) {
    return ffmpeg_load::library_name(static_cast<std::size_t>(__builtin_ctz(library)));
}

// A file put in a folder in front of the loader's own: a whole or cut copy of a library, or text.
struct Placed {
    std::string name;
    std::string copy_of;  // a library's name, or empty for `text`
    double part;          // of the copy, 1 for whole
    std::string text;
};

void Place(const std::filesystem::path& folder, const Placed& file) {
    std::string bytes = file.text;
    if (!file.copy_of.empty()) {
        std::ifstream in{RealFile(file.copy_of.c_str()), std::ios::binary};
        bytes.assign(std::istreambuf_iterator<char>{in}, {});
        ASSERT_GT(bytes.size(), 4096u) << file.copy_of;
        bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * file.part));
    }
    std::filesystem::create_directories((folder / file.name).parent_path());
    std::ofstream{folder / file.name, std::ios::binary} << bytes;
}

TEST(FfmpegLoad, ALibraryThatIsDamagedNotALibraryOrWithoutAFunctionIsRefusedInOneLineAndTheRestServes) {
    using ffmpeg_load::avcodec, ffmpeg_load::avformat, ffmpeg_load::avutil, ffmpeg_load::swresample,
        ffmpeg_load::swscale;
    const std::string codec = Name(avcodec);
    struct Row {
        const char* what;
        std::vector<Placed> files;
        unsigned asked;
        unsigned still_served;  // by the same process, after the refusal
        std::string line;       // the start of the one line
        std::string reason;     // in that line
    };
    const unsigned movies = avutil | swresample | swscale | avcodec | avformat;
    const std::vector<Row> rows = {
        {"cut short", {{codec, codec, 0.5, {}}}, avutil | avcodec, avutil | swscale,
         "Runtime: " + codec + " is damaged: ", "/" + codec + ": the file has "},
        {"a library it needs cut short", {{"libvpx.so.7", "libvpx.so.7", 0.4, {}}}, movies, avutil | swresample,
         "Runtime: " + codec + " needs libvpx.so.7, which is damaged: ", "/libvpx.so.7: the file has "},
        // The loader takes a copy in a glibc-hwcaps folder of the path before the one beside it.
        {"cut short in a glibc-hwcaps folder", {{"glibc-hwcaps/x86-64-v2/" + codec, codec, 0.5, {}}},
         avutil | avcodec, avutil | swscale, "Runtime: " + codec + " is damaged: ",
         "/glibc-hwcaps/x86-64-v2/" + codec + ": the file has "},
        // A library of the table that another one needs is the one named, not the one that needs it.
        {"a library of the table it needs cut short", {{Name(swresample), Name(swresample), 0.5, {}}},
         avutil | avcodec, avutil | swscale, "Runtime: " + Name(swresample) + " is damaged: ",
         "/" + Name(swresample) + ": the file has "},
        {"without its functions", {{Name(avformat), Name(swscale), 1, {}}}, movies, avutil | avcodec,
         "Runtime: " + Name(avformat) + " has no function ", "not the one this program was built for"},
        {"not a library", {{codec, {}, 1, std::string(4096, '#')}}, avutil | avcodec, avutil | swscale,
         "Runtime: cannot load " + codec + ": ", "invalid ELF header"},
        {"empty", {{codec, {}, 1, {}}}, avutil | avcodec, avutil, "Runtime: cannot load " + codec + ": ",
         "file too short"},
    };
    // Each row's process starts with its folder in front of the loader's own; the folder is made
    // once, by the test, and found again by the process that runs the row.
    const std::filesystem::path base = TestFolder("VARDENNE_FFMPEG_LOAD_TEST_DIR", "vardenne-ffmpeg-load-test-");
    const std::string library_path = std::getenv("LD_LIBRARY_PATH") != nullptr ? std::getenv("LD_LIBRARY_PATH") : "";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const std::filesystem::path folder = base / std::to_string(i);
        if (std::filesystem::create_directories(folder)) {
            for (const Placed& file : row.files) Place(folder, file);
        }
        setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
        EXPECT_EXIT(
            {
                const bool first = ffmpeg_load::ready(row.asked);
                const bool again = ffmpeg_load::ready(row.asked);
                const bool others = ffmpeg_load::ready(row.still_served) &&
                                    av_rescale_q(3, AVRational{1, 2}, AVRational{1, 4}) == 6;
                std::_Exit((first ? 1 : 0) | (again ? 2 : 0) | (others ? 0 : 4));
            },
            testing::ExitedWithCode(0),
            testing::AllOf(testing::MatchesRegex("[^\n]*\n"), StartsWith(row.line), HasSubstr(row.reason),
                           testing::EndsWith("(FFmpeg, for movies, compressed audio and pictures); the game goes "
                                             "on without what needs it\n")));
    }
    setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
}

// Takes from this process the right to read files that their modes do not let it read (root's),
// and from the processes it starts.
void DropReadingEverything() {
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    for (__user_cap_data_struct& set : data) {
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            set.effective &= ~(1u << capability);
            set.permitted &= ~(1u << capability);
            set.inheritable &= ~(1u << capability);
        }
    }
    syscall(SYS_capset, &header, data);
}

// A library whose only file may not be read is said to be so, by its file, not to be missing.
TEST(FfmpegLoad, ALibraryThatMayNotBeReadIsNamedByItsFile) {
    const std::filesystem::path folder =
        TestFolder("VARDENNE_FFMPEG_UNREADABLE_TEST_DIR", "vardenne-ffmpeg-unreadable-test-");
    const std::string name = "libvardenne-unreadable.so.1";
    if (!std::filesystem::exists(folder / name)) {
        Place(folder, {name, Name(ffmpeg_load::avutil), 1, {}});
        std::filesystem::permissions(folder / name, std::filesystem::perms::none);
    }
    const std::string library_path = std::getenv("LD_LIBRARY_PATH") != nullptr ? std::getenv("LD_LIBRARY_PATH") : "";
    setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DropReadingEverything();
            std::string why;
            const ffmpeg_load::detail::Lookups lookups = ffmpeg_load::detail::look_up({name});
            const auto lookup = lookups.found.find(name);
            const bool loaded =
                lookup != lookups.found.end() &&
                ffmpeg_load::detail::load_library(name.c_str(), &lookup->second, why) != nullptr;
            std::fputs((why + "\n").c_str(), stderr);
            std::_Exit(loaded ? 1 : 0);
        },
        testing::ExitedWithCode(0),
        testing::Eq("cannot load " + name + ": " + name + ": " + (folder / name).string() +
                    " cannot be read: Permission denied\n"));
    setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
}

TEST(FfmpegLoad, ALibraryLoadedAlreadyIsTakenAsItIsWhateverLiesInFrontOfIt) {
    // A damaged copy in front of the loader's folders is never looked at: the library that the
    // process has loaded by its path serves.
    const std::string codec = Name(ffmpeg_load::avcodec);
    const std::filesystem::path folder = TestFolder("VARDENNE_FFMPEG_LOADED_TEST_DIR", "vardenne-ffmpeg-loaded-test-");
    // Found by the test, before the copy is in front of the loader's folders.
    const char* const found = std::getenv("VARDENNE_FFMPEG_LOADED_TEST_FILE");
    const std::string real = found != nullptr ? std::string{found} : RealFile(codec.c_str());
    ASSERT_FALSE(real.empty());
    setenv("VARDENNE_FFMPEG_LOADED_TEST_FILE", real.c_str(), 1);
    if (!std::filesystem::exists(folder / codec)) Place(folder, {codec, codec, 0.5, {}});
    const std::string library_path = std::getenv("LD_LIBRARY_PATH") != nullptr ? std::getenv("LD_LIBRARY_PATH") : "";
    setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool loaded = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
            const bool ready = ffmpeg_load::ready(ffmpeg_load::avutil | ffmpeg_load::avcodec);
            const AVCodec* mp3 = ready ? avcodec_find_decoder(AV_CODEC_ID_MP3) : nullptr;
            std::_Exit(loaded && mp3 != nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), testing::Eq(std::string{}));
    setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
}

// ---- the loader's child, however the program was started ----

// A copy of a program whose interpreter is a file that is not there.
void CopyWithoutInterpreter(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::ifstream in{from, std::ios::binary};
    std::string bytes{std::istreambuf_iterator<char>{in}, {}};
    Elf64_Ehdr header{};
    ASSERT_GE(bytes.size(), sizeof(header));
    std::memcpy(&header, bytes.data(), sizeof(header));
    bool changed = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof(segment), sizeof(segment));
        if (segment.p_type == PT_INTERP && segment.p_filesz >= 2) {
            bytes[segment.p_offset + segment.p_filesz - 2] = '!';  // before the terminating zero
            changed = true;
        }
    }
    ASSERT_TRUE(changed);
    std::ofstream{to, std::ios::binary} << bytes;
    std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

// The /proc folders of the child processes of `parent`.
std::vector<std::filesystem::path> Children(pid_t parent) {
    std::vector<std::filesystem::path> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat{entry.path() / "stat"};
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold spaces and brackets.
        const std::size_t after = line.rfind(") ");
        if (after == std::string::npos) continue;
        std::istringstream fields{line.substr(after + 2)};
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent) children.push_back(entry.path());
    }
    return children;
}

// The descriptors of the first child of `parent` that has one, by /proc: empty before it has.
std::set<int> ChildDescriptors(pid_t parent) {
    std::set<int> descriptors;
    for (const std::filesystem::path& child : Children(parent)) {
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator(child / "fd", error)) {
            descriptors.insert(std::stoi(fd.path().filename().string()));
        }
        if (!descriptors.empty()) break;
    }
    return descriptors;
}

// The check's child of `parent` (the program started again in its check mode), or -1.
pid_t CheckChild(pid_t parent) {
    const std::string mark = std::string{ffmpeg_load::detail::CheckArgument} + '\0';
    for (const std::filesystem::path& child : Children(parent)) {
        std::ifstream command{child / "cmdline"};
        const std::string arguments{std::istreambuf_iterator<char>{command}, {}};
        if (arguments.find(mark) != std::string::npos) return std::stoi(child.filename().string());
    }
    return -1;
}

struct ProbeRun {
    pid_t pid = -1;
    std::filesystem::path out_path, err_path;
    std::chrono::steady_clock::time_point started;
    bool ended = false;  // by itself, before the test's limit (the number is negated when it was killed)
    int status = 0;
    double seconds = 0;  // from its start to its end
    std::string out, err;
    std::set<int> child_descriptors;  // of its first child as last seen alive, when watched
    bool signal_sent = false;
};

// Starts `command` (the probe, perhaps through another program) with `env` over this environment,
// its output and error into files of `folder`.
ProbeRun StartProbe(const std::vector<std::string>& command, const std::vector<std::string>& env,
                    const std::filesystem::path& folder) {
    ProbeRun run;
    run.out_path = folder / "probe.out";
    run.err_path = folder / "probe.err";
    std::vector<std::string> arguments = command, environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string key = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : env) replaced |= given.compare(0, key.size(), key) == 0;
        if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    run.started = std::chrono::steady_clock::now();
    if (posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// Waits for the probes up to `limit`, watching the descriptors of the first child of those that
// ask for it to the end, and sending those that are to end while the check's child runs their
// signal once it does; a probe still running then is killed.
void FinishProbes(std::vector<ProbeRun>& runs, const std::vector<bool>& watch_child,
                  const std::vector<int>& signal_on_check, std::chrono::steady_clock::time_point limit) {
    for (bool running = true; running;) {
        running = false;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            ProbeRun& run = runs[i];
            if (run.pid < 0 || run.ended) continue;
            if (waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
                run.ended = true;
                run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count();
                continue;
            }
            if (std::chrono::steady_clock::now() > limit) {
                kill(run.pid, SIGKILL);
                waitpid(run.pid, &run.status, 0);
                run.pid = -run.pid;
                continue;
            }
            // The last view counts: a child seen as it starts still holds the descriptors of
            // its parent until it has let them go, or the loader a library it is reading.
            if (watch_child[i]) {
                std::set<int> seen = ChildDescriptors(run.pid);
                if (!seen.empty()) run.child_descriptors = std::move(seen);
            }
            if (signal_on_check[i] != 0 && !run.signal_sent && CheckChild(run.pid) > 0) {
                run.signal_sent = kill(run.pid, signal_on_check[i]) == 0;
            }
            running = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (ProbeRun& run : runs) {
        std::ifstream out{run.out_path}, err{run.err_path};
        run.out.assign(std::istreambuf_iterator<char>{out}, {});
        run.err.assign(std::istreambuf_iterator<char>{err}, {});
    }
}

// Whether a named pipe still has a reader (a child left behind, waiting in it); the reader that
// waits for a writer is let go.
bool PipeHasReader(const std::filesystem::path& pipe) {
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

bool MountNamespacesWork() {
    const std::string probe = std::string{"unshare "} + (geteuid() == 0 ? "-m" : "-rm") +
                              " sh -c 'mount -t tmpfs none /proc' >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

// A pipe where the loader looks for a library, or for one that a library needs, holds the check's
// child only until it has taken no step for a while and is seen waiting on what is no drive: one
// line names the library it was loading, the game goes on without FFmpeg, and no child is left
// (nor any descriptor of the program in it but its report); the next use asks again, which
// answers once the pipe is gone and is not repeated when the child is held at the same library
// again. A run that ends while the child is waited for (the game's exit, a quit request, an end
// that outlasts its limit) ends it first. A library cut short is named however the program was
// started: through the loader with a library path of its own, without /proc, through the loader
// while the program's interpreter is not there, from a folder whose name holds a line break.
TEST(FfmpegLoad, TheCheckIsHeldOnlyByWhatIsNoDriveHoweverTheProgramWasStartedAndEnded) {
    const std::string codec = Name(ffmpeg_load::avcodec), util = Name(ffmpeg_load::avutil);
    const std::string loader = ffmpeg_load::detail::running_loader();
    ASSERT_FALSE(loader.empty());
    static const common::test::ScratchFolder scratch{"vardenne-ffmpeg-child-test-"};
    const std::filesystem::path base = scratch.path();
    const std::string probe = VARDENNE_FFMPEG_READY_PROBE;
    const bool namespaces = MountNamespacesWork();
    enum class Start { plain, library_path, without_proc, without_interpreter };
    struct Row {
        const char* what;
        std::string pipe;                 // a named pipe of this name in the folder
        std::string cut;                  // a library cut short in the folder
        std::string folder;               // the folder's name
        Start start;
        std::vector<std::string> probe;   // the probe's arguments ("{pipe}" stands for the pipe's path)
        std::string out;                  // the start of what it prints
        // Each line of its error output: its start, and what it says further on.
        std::vector<std::pair<std::string, std::string>> lines;
        int signal = 0;                   // sent once the check's child runs
        bool watch_child = false;
    };
    // The line of a check held at a library.
    const auto held = [](const std::string& library) {
        return "Runtime: " + library + " cannot be checked before it is loaded: loading it first took no step for " +
               std::to_string(ffmpeg_load::detail::LoaderStallSeconds) +
               " s, waiting on something that is no drive (a named pipe?)";
    };
    const std::string again = "; it is asked again when one of them is next needed (FFmpeg";
    const std::string not_again = "; it was held there when last asked too, and is not asked again in this run (";
    const std::string quit_line = "Runtime: SIGTERM (a quit request): the run ends as for a closed window\n";
    const auto damaged = [&codec](const std::string& folder) {
        return std::pair{"Runtime: " + codec + " is damaged: ", "/" + folder + "/" + codec + ": the file has "};
    };
    const std::vector<Row> rows = {
        {"a pipe named as a library of the table", codec, {}, "pipe", Start::plain, {}, "refused\nchildren: none\n",
         {{held(codec), again}}},
        {"a pipe named as a library that one needs", "libva.so.2", {}, "needed", Start::plain, {},
         "refused\nchildren: none\n", {{held(util), again}}, 0, true},
        {"asked again, held at the same library", codec, {}, "again", Start::plain, {"again"},
         "refused\nrefused\nrefused\nchildren: none\n", {{held(codec), again}, {held(codec), not_again}}},
        {"asked again once the pipe has gone", codec, {}, "gone", Start::plain, {"again", "{pipe}"},
         "refused\nready\nchildren: none\n", {{held(codec), again}}},
        {"the game's exit while the loader is held", codec, {}, "exit", Start::plain, {"exit"}, {}, {}, SIGUSR1},
        {"a quit request while the loader is held", codec, {}, "quit", Start::plain, {"quit"}, quit_line, {},
         SIGTERM},
        {"a quit request whose end outlasts its limit", codec, {}, "stuck", Start::plain, {"quit-stuck"}, quit_line,
         {{"Runtime: the end of the run did not finish within 0.3 s; it ends now (exit code 0)", {}}}, SIGTERM},
        {"started through the loader with a library path", {}, codec, "path", Start::library_path, {}, "refused\n",
         {damaged("path")}},
        {"without /proc", {}, codec, "proc", Start::without_proc, {}, "refused\n", {damaged("proc")}},
        {"started through the loader, the program's interpreter not there", {}, codec, "interpreter",
         Start::without_interpreter, {}, "refused\n", {damaged("interpreter")}},
        {"from a folder whose name holds a line break", {}, codec, "line\nbreak", Start::plain, {}, "refused\n",
         {damaged("line\\nbreak")}},
    };
    // Every folder is made before any probe starts: a watched child lives only until the loader
    // has been held a while, which copying the libraries on a busy machine may outlast.
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> starts(rows.size());
    std::vector<std::string> skipped;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const std::filesystem::path folder = base / row.folder;
        std::filesystem::create_directories(folder);
        if (!row.pipe.empty()) {
            ASSERT_EQ(mkfifo((folder / row.pipe).c_str(), 0600), 0);
        }
        if (!row.cut.empty()) Place(folder, {row.cut, row.cut, 0.5, {}});
        std::vector<std::string> command = {probe};
        for (const std::string& argument : row.probe) {
            command.push_back(argument == "{pipe}" ? (folder / row.pipe).string() : argument);
        }
        std::vector<std::string> env = {"LD_LIBRARY_PATH=" + folder.string()};
        switch (row.start) {
        case Start::plain:
            break;
        case Start::library_path:
            command.insert(command.begin(), {loader, "--library-path", folder.string()});
            env = {"LD_LIBRARY_PATH=" + base.string()};
            break;
        case Start::without_proc:
            if (!namespaces) {
                skipped.emplace_back("the row without /proc needs a mount namespace (unshare)");
                continue;
            }
            command.insert(command.begin(), {"/usr/bin/unshare", geteuid() == 0 ? "-m" : "-rm", "sh", "-c",
                                             "mount -t tmpfs none /proc && exec \"$0\""});
            break;
        case Start::without_interpreter:
            CopyWithoutInterpreter(probe, folder / "probe");
            command = {loader, (folder / "probe").string()};
            break;
        }
        starts[i] = {command, env};
    }
    std::vector<ProbeRun> runs(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (starts[i].first.empty()) continue;
        runs[i] = StartProbe(starts[i].first, starts[i].second, base / rows[i].folder);
        ASSERT_GT(runs[i].pid, 0);
    }
    // Each in a few times the loader's time without a step, or it is taken to hang.
    const int limit_seconds = 12 * ffmpeg_load::detail::LoaderStallSeconds;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    std::vector<bool> watch;
    std::vector<int> signals;
    for (const Row& row : rows) {
        watch.push_back(row.watch_child);
        signals.push_back(row.signal);
    }
    FinishProbes(runs, watch, signals, limit);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const ProbeRun& run = runs[i];
        if (run.out_path.empty()) continue;
        SCOPED_TRACE(row.what);
        EXPECT_TRUE(run.ended) << "no answer in " << limit_seconds << " s";
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "ended on signal " << (WIFSIGNALED(run.status) ? WTERMSIG(run.status) : 0) << ": " << run.err;
        EXPECT_THAT(run.out, StartsWith(row.out));
        if (row.signal != 0) {
            EXPECT_TRUE(run.signal_sent) << "the check's child was not seen";
        }
        if (row.out.empty()) {
            EXPECT_EQ(run.out, "") << "it ended while the check was held";
        }
        if (row.start == Start::without_proc) {
            EXPECT_THAT(run.out, HasSubstr("proc: none"));
        }
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < run.err.size();) {
            const std::size_t end = run.err.find('\n', at);
            lines.push_back(run.err.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? run.err.size() : end + 1;
        }
        ASSERT_EQ(lines.size(), row.lines.size()) << run.err;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            EXPECT_THAT(lines[l], testing::AllOf(StartsWith(row.lines[l].first), HasSubstr(row.lines[l].second)));
        }
        if (!row.pipe.empty()) {
            EXPECT_FALSE(PipeHasReader(base / row.folder / row.pipe)) << "a child was left waiting";
        }
        if (row.watch_child) {
            EXPECT_EQ(run.child_descriptors, (std::set<int>{0, 1, 2, 3}));
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped.front();
}

// ---- what a test starts is ended ----

// Makes this process the one that orphans of its children come to, for as long as it lives, so
// that a test reaps the grandchildren it caused.
class Subreaper {
public:
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

// Whether a process of this one's (a child, or an orphan that came to it) ended before `limit`:
// reaped then.
bool ReapedBy(pid_t pid, std::chrono::steady_clock::time_point limit) {
    for (;;) {
        const pid_t ended = waitpid(pid, nullptr, WNOHANG);
        if (ended == pid || (ended < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A run that is killed (nothing of it runs at its end) ends its check's child with it, also while
// the child waits on a named pipe, where it would wait for ever.
TEST(FfmpegLoad, AProbeEndsWithARunThatIsKilled) {
    const Subreaper subreaper;
    static const common::test::ScratchFolder scratch{"vardenne-ffmpeg-killed-test-"};
    const std::filesystem::path pipe = scratch.path() / Name(ffmpeg_load::avcodec);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    ProbeRun run = StartProbe({VARDENNE_FFMPEG_READY_PROBE}, {"LD_LIBRARY_PATH=" + scratch.path().string()},
                              scratch.path());
    ASSERT_GT(run.pid, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t check = -1;
    while ((check = CheckChild(run.pid)) < 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(run.pid, SIGKILL);
    waitpid(run.pid, nullptr, 0);
    ASSERT_GT(check, 0) << "the check's child was not seen";
    if (check > 0 && !ReapedBy(check, limit)) {
        ADD_FAILURE() << "the check's child outlived the run";
        kill(check, SIGKILL);
        ReapedBy(check, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }
    EXPECT_FALSE(PipeHasReader(pipe)) << "a child was left waiting";
}

// The death tests' processes make no folders of their own: the temporary folder is left as it was.
TEST(FfmpegLoad, TheDeathTestsLeaveTheTemporaryFolderEmpty) {
    static const common::test::ScratchFolder scratch{"vardenne-ffmpeg-tmpdir-test-"};
    const std::filesystem::path temporary = scratch.path() / "tmp";
    std::filesystem::create_directories(temporary);
    const std::vector<std::string> arguments = {
        std::filesystem::read_symlink("/proc/self/exe").string(),
        "--gtest_filter=FfmpegLoad.ALibraryThatIsDamaged*:FfmpegLoad.ALibraryThatMayNotBeRead*:"
        "FfmpegLoad.ALibraryLoadedAlready*"};
    ProbeRun run = StartProbe(arguments, {"TMPDIR=" + temporary.string()}, scratch.path());
    ASSERT_GT(run.pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
    std::ifstream out{run.out_path}, err{run.err_path};
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << std::string{std::istreambuf_iterator<char>{out}, {}} << std::string{std::istreambuf_iterator<char>{err}, {}};
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(temporary)) left.push_back(entry.path().filename());
    EXPECT_THAT(left, testing::IsEmpty());
}

// ---- a drive that is slow to answer ----

// Why FUSE file systems cannot be mounted here, or nothing.
std::string FuseUnusable() {
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return std::string{"/dev/fuse cannot be opened: "} + std::strerror(errno);
    close(fuse);
    if (access("/usr/bin/fusermount3", X_OK) != 0) return "fusermount3 is not installed";
    return {};
}

// The test's slow drive (slow_drive.c) showing `folder` at `mount`: unmounted, and its process
// ended and reaped, whatever happens.
class SlowDrive {
public:
    SlowDrive(const std::filesystem::path& folder, const std::filesystem::path& mount, int seconds, const char* mode)
        : mount_{mount} {
        std::filesystem::create_directories(mount);
        const std::filesystem::path log = mount.string() + ".log";
        std::vector<std::string> arguments = {VARDENNE_SLOW_DRIVE, folder.string(), mount.string(),
                                              std::to_string(seconds), mode};
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Mounted once the mount point is another device than its folder.
        struct stat above {};
        stat(mount.parent_path().c_str(), &above);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && std::chrono::steady_clock::now() < limit) {
            struct stat status {};
            if (stat(mount.c_str(), &status) == 0 && status.st_dev != above.st_dev) {
                mounted_ = true;
                break;
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!mounted_) {
            std::ifstream text{log};
            why_ = "the slow drive could not be mounted: " + std::string{std::istreambuf_iterator<char>{text}, {}};
        }
    }
    ~SlowDrive() {
        // Ended at once: what waits in its open is let go with an error.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (umount2(mount_.c_str(), MNT_DETACH) != 0 && mounted_) {
            std::system(("/usr/bin/fusermount3 -uz '" + mount_.string() + "' >/dev/null 2>&1").c_str());
        }
    }
    SlowDrive(const SlowDrive&) = delete;
    SlowDrive& operator=(const SlowDrive&) = delete;

    // Empty when it is mounted.
    const std::string& why() const { return why_; }
    // The next open sleeps once more.
    void sleep_again() const { kill(pid_, SIGUSR1); }

private:
    std::filesystem::path mount_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    std::string why_;
};

// FFmpeg's libraries on a drive that sleeps inside its open, so that the opener waits in the
// kernel and cannot leave the open meanwhile: a drive that wakes from standby, once or again
// before the next use, is waited for and the libraries serve; one that takes longer than the
// use's wait for each open costs that use only (the call returns within its wait, and the
// libraries are not refused for the run); nothing is left behind once the drive is gone.
TEST(FfmpegLoad, ADriveThatIsSlowToAnswerIsWaitedForAndTheCallReturnsWithinItsWait) {
    if (const std::string why = FuseUnusable(); !why.empty()) GTEST_SKIP() << why;
    const Subreaper subreaper;
    static const common::test::ScratchFolder scratch{"vardenne-ffmpeg-drive-test-"};
    const std::filesystem::path libraries = scratch.path() / "libraries";
    for (std::size_t i = 0; i < ffmpeg_load::LibraryCount; ++i) {
        Place(libraries, {ffmpeg_load::library_name(i), ffmpeg_load::library_name(i), 1, {}});
    }
    struct Row {
        const char* what;
        int seconds;
        const char* mode;
        std::vector<std::string> probe;  // its arguments ("{go}" stands for the file that lets it go on)
        std::string out;                 // the start of what it prints
        std::string line;                // the start of its one line on standard error; empty for none
        int wait_ms;                     // the use's wait
    };
    const int wait = 10;  // the use's wait, as the runtime has it
    const std::vector<Row> rows = {
        {"a drive waking from standby", 6, "once", {}, "ready\nchildren: none\n", {}, 60000},
        {"a drive that sleeps again before the next use", 6, "once", {"two", "{go}"},
         "ready\nready\nchildren: none\n", {}, 60000},
        {"a drive that takes longer than the use's wait for every open", 2 * wait, "every", {"timed"}, "refused\ntook ",
         "Runtime: FFmpeg's libraries are still being loaded after " + std::to_string(wait) +
             " s (a slow drive?): this use goes without them", wait * 1000},
    };
    struct Running {
        std::unique_ptr<SlowDrive> drive;
        ProbeRun run;
        std::filesystem::path go;
        pid_t check = -1;
        bool let_go = false;
    };
    std::vector<Running> runs(rows.size());
    // Every drive is mounted before any probe starts.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::filesystem::path folder = scratch.path() / std::to_string(i);
        std::filesystem::create_directories(folder);
        runs[i].drive = std::make_unique<SlowDrive>(libraries, folder / "drive", rows[i].seconds, rows[i].mode);
        if (!runs[i].drive->why().empty()) GTEST_SKIP() << runs[i].drive->why();
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::filesystem::path folder = scratch.path() / std::to_string(i);
        runs[i].go = rows[i].probe.empty() || rows[i].probe.front() != "two" ? std::filesystem::path{} : folder / "go";
        std::vector<std::string> command = {VARDENNE_FFMPEG_READY_PROBE};
        for (const std::string& argument : rows[i].probe) {
            command.push_back(argument == "{go}" ? runs[i].go.string() : argument);
        }
        std::vector<std::string> env = {"LD_LIBRARY_PATH=" + (folder / "drive").string()};
        // A wait longer than the drive's sleep and the load after it however busy the machine is;
        // the use's own wait where the row is about it.
        env.push_back("VARDENNE_FFMPEG_PROBE_LOAD_WAIT_MS=" + std::to_string(rows[i].wait_ms));
        runs[i].run = StartProbe(command, env, folder);
        ASSERT_GT(runs[i].run.pid, 0);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    for (bool running = true; running;) {
        running = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Running& row = runs[i];
            if (row.run.ended || row.run.pid < 0) continue;
            if (row.check < 0) row.check = CheckChild(row.run.pid);
            if (waitpid(row.run.pid, &row.run.status, WNOHANG) == row.run.pid) {
                row.run.ended = true;
                continue;
            }
            if (std::chrono::steady_clock::now() > limit) {
                kill(row.run.pid, SIGKILL);
                waitpid(row.run.pid, &row.run.status, 0);
                row.run.pid = -row.run.pid;
                continue;
            }
            // The drive falls asleep again once the first use is answered.
            std::ifstream out{row.run.out_path};
            const std::string text{std::istreambuf_iterator<char>{out}, {}};
            if (!row.let_go && !row.go.empty() && text.find('\n') != std::string::npos) {
                row.drive->sleep_again();
                std::ofstream{row.go} << "go";
                row.let_go = true;
            }
            running = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        Running& row = runs[i];
        std::ifstream out{row.run.out_path}, err{row.run.err_path};
        const std::string text{std::istreambuf_iterator<char>{out}, {}};
        const std::string errors{std::istreambuf_iterator<char>{err}, {}};
        EXPECT_TRUE(row.run.ended) << "no answer in time";
        EXPECT_TRUE(WIFEXITED(row.run.status) && WEXITSTATUS(row.run.status) == 0) << errors;
        EXPECT_THAT(text, StartsWith(rows[i].out)) << errors;
        if (rows[i].line.empty()) {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_THAT(errors, testing::AllOf(StartsWith(rows[i].line), testing::MatchesRegex("[^\n]*\n")));
        }
        if (text.starts_with("refused\ntook ")) {
            // Within its wait: well before the drive answers the first open.
            EXPECT_LT(std::stod(text.substr(std::strlen("refused\ntook "))), rows[i].seconds) << text;
        }
        // Gone with its drive: nothing waits in it any more, and the check's child ends.
        row.drive.reset();
        if (row.check > 0 && !ReapedBy(row.check, std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
            ADD_FAILURE() << "the check's child outlived the drive";
            kill(row.check, SIGKILL);
            ReapedBy(row.check, std::chrono::steady_clock::now() + std::chrono::seconds(60));
        }
    }
}

}  // namespace
}  // namespace ffmpeg_load_test

// Test helpers: the kinds of entry that can stand where a file of the player belongs, made at a
// path, and a child process's loss of the superuser's way past permission bits.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace user_files_test {

// The rows of a table file: the words of each line that is neither empty nor a comment ("#").
inline std::vector<std::vector<std::string>> TableRows(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        rows.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    return rows;
}

// A file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

enum class StrayKind { Fifo, Socket, LinkOut, LinkLoop, DanglingLink, Folder, Unreadable };

// What a folder holds, links not followed: each entry's path, where a link leads and a regular
// file's bytes, one line each in order.
inline std::string Snapshot(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::string line = it->path().lexically_relative(folder).string();
        if (it->is_symlink(error)) {
            line += " -> " + fs::read_symlink(it->path(), error).string();
        } else if (it->is_regular_file(error)) {
            line += ": " + ReadAll(it->path());
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Makes an entry of the kind at `at` (its folder is made): a link out leads to `outside`, a
// folder holds "inside.txt" and an unreadable file is one with `text` and no permission at all.
// False when it cannot be made.
inline bool PlaceStray(StrayKind kind, const std::filesystem::path& at, const std::filesystem::path& outside,
                       const std::string& text) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(at.parent_path(), error);
    switch (kind) {
    case StrayKind::Fifo:
        return ::mkfifo(at.c_str(), 0644) == 0;
    case StrayKind::Socket: {
        // Bound from its folder: a socket's path is short.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, at.filename().c_str(), sizeof address.sun_path - 1);
        const int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool bound = ::chdir(at.parent_path().c_str()) == 0 &&
                           ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const bool returned = ::fchdir(back) == 0;
        ::close(back);
        ::close(fd);
        return bound && returned;
    }
    case StrayKind::LinkOut:
        fs::create_symlink(outside, at, error);
        break;
    case StrayKind::LinkLoop:
        fs::create_symlink(at.filename(), at, error);
        break;
    case StrayKind::DanglingLink:
        fs::create_symlink(at.parent_path() / "nothing-here", at, error);
        break;
    case StrayKind::Folder:
        fs::create_directories(at, error);
        std::ofstream(at / "inside.txt", std::ios::binary) << text;
        break;
    case StrayKind::Unreadable:
        std::ofstream(at, std::ios::binary) << text;
        fs::permissions(at, fs::perms::none, error);
        break;
    }
    return !error;
}

// A full disk without a file system of its own: while it lives, a write beyond `bytes` fails
// with EFBIG (SIGXFSZ ignored), unprivileged; the limit and the signal's handling come back after.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old_action_);
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        rlimit small = old_limit_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit_);
        ::sigaction(SIGXFSZ, &old_action_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct sigaction old_action_ {};
    rlimit old_limit_{};
};

// Takes away the capabilities that let the superuser past permission bits (the tests run as
// root in CI), so that a file its owner may not read is refused as it is for a player.
inline void DropFileCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    ::syscall(SYS_capset, &header, data);
}

// Runs `body` in a child process whose output goes to `output`, stopped by an alarm after 20
// seconds (a case that waits is seen so: signalled with SIGALRM), and without the superuser's way
// past permission bits when `unprivileged`. The child's wait status.
inline int RunInChild(const std::filesystem::path& output, bool unprivileged, const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(20);
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (unprivileged) DropFileCapabilities();
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

}  // namespace user_files_test

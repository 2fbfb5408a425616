#include "downloads.h"

#include <chrono>
#include <set>

#include "guard.h"

namespace launcher::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveSuffix = ".zip";
constexpr std::string_view kLockSuffix = ".lock";

// The current time in nanoseconds since 1970, in base 36.
std::string stamp()
{
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    uint64_t n = nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
    std::string out;
    do {
        out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
        n /= 36;
    } while (n != 0);
    return out;
}

// Removes what exists of the name: the archive, the stage, and last the lock file, so that a
// name whose lock file is gone has nothing left.
void removeName(Root& dir, const std::string& name)
{
    dir.remove(name + std::string(kArchiveSuffix));
    dir.removeAll(name);
    dir.remove(name + std::string(kLockSuffix));
}

}  // namespace

DownloadClaim::DownloadClaim(fs::path folder, std::string name, std::unique_ptr<Root> dir,
                             std::unique_ptr<HostFile> lock)
    : folder_(std::move(folder)), name_(std::move(name)), dir_(std::move(dir)), lock_(std::move(lock))
{
}

Result<std::unique_ptr<DownloadClaim>> DownloadClaim::take(const fs::path& folder, std::string_view prefix)
{
    Result<std::unique_ptr<Root>> dir = Root::open(folder);
    if (dir.err) {
        return {nullptr, dir.err};
    }
    // A launcher that prunes may take the lock of a name between its creation and its locking
    // here, and remove it: then another name is tried.
    for (int attempt = 0;; ++attempt) {
        std::string name = std::string(prefix) + "-" + stamp();
        const std::string lockName = name + std::string(kLockSuffix);
        Result<std::unique_ptr<HostFile>> lock = dir.value->openFile(lockName, Root::Access::createExclusive, 0600);
        Error err = lock.err;
        if (!err) {
            err = lockFile(*lock.value);
        }
        if (!err) {
            err = dir.value->lstat(lockName).err;
        }
        if (!err) {
            return {std::make_unique<DownloadClaim>(folder, std::move(name), std::move(dir.value), std::move(lock.value)),
                    {}};
        }
        if (lock.value) {
            lock.value->close();
        }
        if (attempt == 2) {
            return {nullptr, err};
        }
    }
}

DownloadClaim::~DownloadClaim()
{
    removeName(*dir_, name_);
    lock_->close();
}

void PruneDownloads(const fs::path& folder)
{
    Result<std::unique_ptr<Root>> opened = Root::open(folder);
    if (opened.err) {
        return;
    }
    Root& dir = *opened.value;
    Result<std::vector<DirEntry>> entries = dir.readDir(".");
    if (entries.err) {
        return;
    }
    std::set<std::string> names;
    for (const DirEntry& e : entries.value) {
        const std::string_view n = e.name;
        if (e.type == FileType::directory) {
            names.insert(e.name);
        } else if (e.type == FileType::regular) {
            for (const std::string_view suffix : {kArchiveSuffix, kLockSuffix}) {
                if (n.ends_with(suffix)) {
                    names.insert(std::string(n.substr(0, n.size() - suffix.size())));
                }
            }
        }
    }
    for (const std::string& name : names) {
        Result<std::unique_ptr<HostFile>> lock = dir.openFile(name + std::string(kLockSuffix), Root::Access::readWrite);
        if (lock.err) {
            if (notExist(lock.err)) {
                // A launcher locks a name before it makes anything of it, and a name is never
                // taken twice: what has no lock file is held by nobody. Only what was seen goes.
                dir.remove(name + std::string(kArchiveSuffix));
                dir.removeAll(name);
            }
            continue;
        }
        if (lockFile(*lock.value)) {
            continue;  // held by a launcher that runs
        }
        removeName(dir, name);
        lock.value->close();
    }
}

}  // namespace launcher::updates

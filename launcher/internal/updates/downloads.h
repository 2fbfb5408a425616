// The launcher's downloads in the player state folder's "updates": while a download runs, its
// archive "<name>.zip", and afterwards the stage folder "<name>" made from it, where the name is
// the release tag made safe for a file name, a "-" and a stamp. Each name belongs to the launcher
// that holds the lock of "<name>.lock" beside them: a name nobody holds was left by another run
// (a download cut short, a stage never installed or already installed) and is removed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "file.h"

namespace launcher::updates {

// The folder of the player state that holds the downloads.
inline constexpr std::string_view kDownloadFolder = "updates";

// A download name held by this launcher: its lock is taken before anything of the name exists,
// and what exists of it is removed, and the lock released, when the claim ends.
class DownloadClaim {
public:
    // Claims the name "<prefix>-<stamp>" in `folder` (which must exist).
    static Result<std::unique_ptr<DownloadClaim>> take(const std::filesystem::path& folder, std::string_view prefix);
    // Removes the archive and the stage of the name, then its lock file, and releases the lock.
    ~DownloadClaim();
    DownloadClaim(const DownloadClaim&) = delete;
    DownloadClaim& operator=(const DownloadClaim&) = delete;

    const std::string& name() const { return name_; }
    std::filesystem::path archive() const { return folder_ / (name_ + ".zip"); }
    std::filesystem::path stage() const { return folder_ / name_; }

    DownloadClaim(std::filesystem::path folder, std::string name, std::unique_ptr<Root> dir,
                  std::unique_ptr<HostFile> lock);

private:
    std::filesystem::path folder_;
    std::string name_;
    std::unique_ptr<Root> dir_;
    std::unique_ptr<HostFile> lock_;
};

// Removes from `folder` every archive, stage and lock file of a name that no live launcher
// holds; entries of another kind stay, and so does what cannot be removed. A folder that does
// not exist holds nothing.
void PruneDownloads(const std::filesystem::path& folder);

}  // namespace launcher::updates

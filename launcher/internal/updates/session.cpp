// The player state folder of an update, bound into its journal so that the update helper locks
// and reopens the same folder, and the two questions the launcher asks before it offers or
// starts an update: whether one is unfinished, and in which phase the journal stands.
#include <set>

#include "downloads.h"
#include "guard.h"
#include "package.h"
#include "transaction.h"

namespace launcher::updates {

namespace fs = std::filesystem;

namespace {

// The journal's record of the player state folder `stateDir` of the installation at the
// absolute path `installation`, checked.
Result<sessionLocation> sessionRecord(const fs::path& installation, const fs::path& stateDir)
{
    if (stateDir.empty()) {
        return {{}, ErrSessionAfterStart};
    }
    Result<fs::path> abs = absolutePath(stateDir);
    if (abs.err) {
        return {{}, abs.err};
    }
    // Inside the installation the record moves with it; anywhere else it is the whole path.
    sessionLocation location;
    const std::string rel = abs.value.lexically_relative(installation).generic_string();
    if (!rel.empty() && rel != ".." && !rel.starts_with("../")) {
        location = {rel, true};
    } else {
        location = {abs.value.generic_string(), false};
    }
    if (Error err = validateSessionLocation(location)) {
        return {{}, err};
    }
    return {std::move(location), {}};
}

// Says why `path` (the installation or the player state folder, `what`) cannot be used for an
// update: the first entry on its way that is a link or not a plain folder, and what to do.
Error refuseUnplain(const fs::path& path, std::string_view what, std::string_view remedy)
{
    Result<UnplainEntry> found = firstUnplainEntry(path);
    if (found.err || found.value.path.empty()) {
        return found.err;
    }
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (!found.value.link) {
        return errorf("updates cannot use the %s %s: %s", what, path.string(), unplainText(found.value));
    }
    return errorf("updates cannot use the %s %s: %s; %s%s", what, path.string(), unplainText(found.value), remedy,
                  ec ? std::string() : " (" + target.string() + ")");
}

// The installed package's files are read and replaced through plain folders that this user may
// change, and so are the update's own folder and lock: says which of them is a link (one that the
// player moved elsewhere) or may not be changed (another user's installation). A manifest that
// cannot be read here is left for the helper to name.
Error refuseUnchangeable(Root& dir, const fs::path& root)
{
    const auto unchangeable = [&](std::string_view rel) -> Error {
        Error err = dir.checkWritable(rel);
        if (!err || notExist(err)) {
            return {};
        }
        return errorf("updates cannot change the installation %s: %w; install updates as a user who may change "
                      "its files",
                      root.string(), err);
    };
    for (const std::string_view rel : {std::string_view("."), kUpdateFolder, kUpdateLockPath}) {
        if (Error err = unchangeable(rel)) {
            return err;
        }
    }
    Result<std::string> raw = readSmall(dir, kManifestPath);
    Manifest manifest;
    std::optional<bool> dirty;
    if (raw.err || decodeManifestFields(raw.value, manifest, dirty)) {
        return {};
    }
    std::set<std::string> seen;
    for (const File& f : manifest.Files) {
        if (packagePath(f.Path)) {
            continue;
        }
        for (size_t end = 0; end != std::string::npos;) {
            end = f.Path.find('/', end + 1);
            const std::string part = f.Path.substr(0, end);
            if (!seen.insert(part).second) {
                continue;
            }
            Result<FileInfo> info = dir.lstat(part);
            if (info.err || (info.value.type != FileType::symlink && info.value.type != FileType::directory)) {
                break;  // what is missing or not a folder here is the helper's to name
            }
            if (info.value.type == FileType::directory) {
                if (Error err = unchangeable(part)) {
                    return err;
                }
                continue;
            }
            std::error_code ec;
            const fs::path target = fs::canonical(root / part, ec);
            return errorf("updates cannot use the installation %s: %s is a link, which the updater does not follow; "
                          "put what it leads to back in its place%s",
                          root.string(), (root / part).string(), ec ? std::string() : " (" + target.string() + ")");
        }
    }
    return {};
}

}  // namespace

Result<sessionLocation> Transaction::locate(const fs::path& stateDir) const
{
    return sessionRecord(root_->path(), stateDir);
}

Error Transaction::BindSession(const fs::path& stateDir)
{
    if (record_.Phase != kPhasePrepared) {
        return ErrSessionAfterStart;
    }
    Result<sessionLocation> location = locate(stateDir);
    if (location.err) {
        return location.err;
    }
    if (record_.Session && *record_.Session != location.value) {
        return ErrSessionChanged;
    }
    journal candidate = record_;
    candidate.Session = std::move(location.value);
    return saveRecord(std::move(candidate));
}

Result<fs::path> Transaction::SessionDirectory() const
{
    if (!record_.Session) {
        return {{}, ErrSessionUnknown};
    }
    if (Error err = validateSessionLocation(record_.Session)) {
        return {{}, err};
    }
    const sessionLocation& s = *record_.Session;
    if (!s.Portable) {
        return {fs::path(s.Path).make_preferred(), {}};
    }
    if (s.Path == ".") {
        return {root_->path(), {}};
    }
    return {(root_->path() / fs::path(s.Path)).make_preferred(), {}};
}

namespace {

// Whether the installation has a journal, examined without following a link.
Result<bool> journalPresent(Root& root)
{
    if (Error err = noLinks(root, kJournalPath)) {
        return {false, err};
    }
    Result<FileInfo> info = root.lstat(kJournalPath);
    if (info.err) {
        return notExist(info.err) ? Result<bool>{false, {}} : Result<bool>{false, info.err};
    }
    return {true, {}};
}

}  // namespace

Result<bool> PendingRecovery(const fs::path& rootPath)
{
    {
        Result<std::unique_ptr<Root>> root = unlinkedDirectory(rootPath);
        if (root.err) {
            return {false, root.err};
        }
        Result<bool> present = journalPresent(*root.value);
        if (present.err || !present.value) {
            return present;
        }
    }
    Result<std::unique_ptr<Transaction>> t = OpenTransaction(rootPath);
    if (t.err) {
        // A player who may not write the installation (another user) cannot take the update
        // lock; a finished journal, read without it, still says that nothing waits. An updater
        // at work is another matter: its journal may be about to change.
        if (!is(t.err, ErrUpdaterActive)) {
            if (Result<JournalState> j = JournalPhase(rootPath);
                !j.err && (j.value.phase == kPhaseApplied || j.value.phase == kPhaseRolledBack)) {
                return {false, {}};
            }
        }
        return {false, t.err};
    }
    Result<bool> out{true, {}};
    const std::string& phase = t.value->Phase();
    if (phase == kPhaseApplied || phase == kPhaseRolledBack) {
        out.value = false;
    } else if (Result<fs::path> state = t.value->SessionDirectory();
               state.err && !is(state.err, ErrSessionUnknown)) {
        // A journal without its player state (left by a preparation that did not get as far as
        // naming it, or by a recovery of one that was cut short) is recovered all the same: an
        // update is never applied without it, so nothing of it was installed.
        out = {false, state.err};
    }
    if (Error err = t.value->Close(); err && !out.err) {
        out = {false, err};
    }
    return out;
}

Error CheckUpdatable(const fs::path& rootPath, const fs::path& stateDir)
{
    Result<fs::path> root = absolutePath(rootPath);
    if (root.err) {
        return root.err;
    }
    if (Error err = refuseUnplain(root.value, "installation",
                                  "start the launcher from the folder the link leads to, or with --project-root set "
                                  "to it")) {
        return err;
    }
    {
        Result<std::unique_ptr<Root>> dir = unlinkedDirectory(root.value);
        if (dir.err) {
            return dir.err;
        }
        if (Result<FileInfo> git = dir.value->lstat(".git"); !git.err || !notExist(git.err)) {
            return git.err ? git.err : ErrSourceCheckout;
        }
        if (Error err = noLinks(*dir.value, kUpdateLockPath)) {
            return err;
        }
        if (Error err = refuseUnchangeable(*dir.value, root.value)) {
            return err;
        }
    }
    if (Error err = refuseUnplain(stateDir, "player state folder",
                                  "start the launcher with --state-dir set to the folder the link leads to")) {
        return err;
    }
    // The stage is made in the downloads folder, and the helper reads it through plain folders.
    if (Error err = refuseUnplain(stateDir / kDownloadFolder, "downloads folder",
                                  "remove the link, and the launcher makes a plain folder there")) {
        return err;
    }
    Result<UnplainEntry> lock = firstUnplainEntry(stateDir / kSessionLockName);
    if (lock.err) {
        return lock.err;
    }
    if (lock.value.link) {
        return errorf("linked or special update path: %s", lock.value.path.string());
    }
    return sessionRecord(root.value, stateDir).err;
}

Result<JournalState> JournalPhase(const fs::path& rootPath)
{
    Result<std::unique_ptr<Root>> root = unlinkedDirectory(rootPath);
    if (root.err) {
        return {{}, root.err};
    }
    Result<bool> present = journalPresent(*root.value);
    if (present.err || !present.value) {
        return {{}, present.err};
    }
    Result<std::string> bytes = readSmall(*root.value, kJournalPath);
    if (bytes.err) {
        return {{}, bytes.err};
    }
    Result<journal> j = decodeJournal(bytes.value);
    if (j.err) {
        return {{}, j.err};
    }
    if (Error err = validateJournal(j.value)) {
        return {{}, err};
    }
    return {{j.value.Phase, true}, {}};
}

}  // namespace launcher::updates

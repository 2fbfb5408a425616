/*
 * Checks that paths run through plain entries and takes the player-state lock. LockSession makes
 * the path absolute and hands it to lockState, which opens the nearest existing folder through
 * unlinkedDirectory, checks the rest with noLinks, creates what is missing, locks the session file
 * and then asks whether a game runs. The order matters: checks come before creation, and the game
 * is asked about once the session lock is held. If this fails for a reason other than a busy
 * session, firstUnplainEntry walks the path again just to explain the failure.
 */
#include "guard.h"

namespace launcher::updates {

// Judges the text alone, without touching the disk. Each part between slashes must be non-empty
// and neither "." nor "..", so an empty path and a leading, doubled or trailing slash are refused:
// "a/b" passes, "a//b" and "a/" do not.
bool plainComponents(std::string_view path)
{
    for (;;) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(slash + 1);
    }
}

Error noLinks(Root& root, std::string_view rel)
{
    for (size_t from = 0;;) {
        const size_t end = rel.find('/', from);
        const bool last = end == std::string_view::npos;
        // The prefix always starts at the beginning of `rel`; `from` only moves the search for the
        // next slash. "a/b/c" is asked as "a", "a/b" and "a/b/c".
        Result<FileInfo> info = root.lstat(rel.substr(0, end));
        if (info.err) {
            return notExist(info.err) ? Error() : info.err;
        }
        const FileType type = info.value.type;
        // Only the last part may be a regular file, since the earlier ones must lead further down.
        if (type == FileType::symlink || type == FileType::special || (!last && type != FileType::directory)) {
            return errorf("linked or special update path: %s", rel);
        }
        if (last) {
            break;
        }
        from = end + 1;
    }
    return {};
}

Result<UnplainEntry> firstUnplainEntry(const std::filesystem::path& path)
{
    Result<std::filesystem::path> abs = absolutePath(path);
    if (abs.err) {
        return {{}, abs.err};
    }
    std::filesystem::path reached = abs.value.root_path();
    for (const std::filesystem::path& part : abs.value.relative_path()) {
        reached /= part;
        Result<FileInfo> info = lstatPath(reached);
        if (info.err) {
            // An absent entry gives the same empty result as a walk that found nothing amiss, so
            // callers test whether `path` is empty.
            return notExist(info.err) ? Result<UnplainEntry>{} : Result<UnplainEntry>{{}, info.err};
        }
        if (info.value.type != FileType::directory) {
            return {{reached, info.value.type == FileType::symlink}, {}};
        }
    }
    return {};
}

std::string unplainText(const UnplainEntry& entry)
{
    return entry.link ? textf("%s is a link, which the updater does not follow", entry.path.string())
                      : textf("%s is not a folder", entry.path.string());
}

namespace {

// Whether a game holds the state folder open in `root` as its user folder (the lock of the first
// byte of runtime.lock), asked without taking it. A lock file that is not there, or that cannot
// be opened or asked, tells of no game.
bool gameRuns(Root& root)
{
    if (noLinks(root, kRunLockName)) {
        return false;
    }
    // Opened for reading only, so that asking does not create the lock file. An absent one passes
    // noLinks and fails here, which means no game.
    Result<std::unique_ptr<HostFile>> lock = root.openFile(std::string(kRunLockName), Root::Access::read, 0);
    if (lock.err) {
        return false;
    }
    Result<bool> held = lock.value->firstByteLockedElsewhere();
    lock.value->close();
    return !held.err && held.value;
}

Result<std::unique_ptr<HostFile>> lockState(const std::filesystem::path& abs)
{
    // The nearest entry that exists, the state folder itself or one of its ancestors.
    std::filesystem::path existing = abs;
    for (;;) {
        Result<FileInfo> info = lstatPath(existing);
        if (!info.err) {
            break;
        }
        // Climbs only while entries are absent. Any other error ends the search, as does reaching
        // the root.
        if (!notExist(info.err) || existing == existing.root_path() || !existing.has_parent_path()) {
            return {nullptr, info.err};
        }
        existing = existing.parent_path();
    }
    Result<std::unique_ptr<Root>> root = unlinkedDirectory(existing);
    if (root.err) {
        return {nullptr, root.err};
    }
    // With "/s/x/y" wanted and only "/s" there, `missing` is "x/y" and the lock path
    // "x/y/session.lock". When the state folder itself exists, the relative path is "." and the
    // lock's name stands alone.
    const std::string missing = abs.lexically_relative(existing).generic_string();
    const std::string lockPath =
        missing == "." ? std::string(kSessionLockName) : missing + "/" + std::string(kSessionLockName);
    // Comes before mkdirAll, so that a link or special entry at the lock's path fails before any
    // folder is made.
    if (Error err = noLinks(*root.value, lockPath)) {
        return {nullptr, err};
    }
    if (missing != ".") {
        if (Error err = root.value->mkdirAll(missing, 0700)) {
            return {nullptr, err};
        }
    }
    Result<std::unique_ptr<HostFile>> file = root.value->openFile(lockPath, Root::Access::readWriteCreate, 0600);
    if (file.err) {
        return {nullptr, file.err};
    }
    // Wrapping ErrSessionBusy lets LockSession recognise the case and pass it on unchanged.
    if (Error err = lockFile(*file.value)) {
        file.value->close();
        return {nullptr, errorf("%w: %v", ErrSessionBusy, err)};
    }
    // Asked only when the state folder was there from the start. If a game holds it, closing the
    // file gives the session lock back.
    if (missing == "." && gameRuns(*root.value)) {
        file.value->close();
        return {nullptr, errorf("%w: a game holds %s", ErrSessionBusy, kRunLockName)};
    }
    return file;
}

}  // namespace

Result<std::unique_ptr<HostFile>> LockSession(const std::filesystem::path& stateDir)
{
    if (stateDir.empty()) {
        return {nullptr, ErrStateDirectoryRequired};
    }
    Result<std::filesystem::path> abs = absolutePath(stateDir);
    if (abs.err) {
        return {nullptr, abs.err};
    }
    Result<std::unique_ptr<HostFile>> lock = lockState(abs.value);
    if (!lock.err || is(lock.err, ErrSessionBusy)) {
        return lock;
    }
    // The folder, not the installation, is what cannot be used: the error says which one and why.
    Result<UnplainEntry> unplain = firstUnplainEntry(abs.value);
    // The second walk may find nothing, for instance when permission was the trouble. The message
    // of the lock error then serves as the reason.
    const std::string why = !unplain.err && !unplain.value.path.empty() ? unplainText(unplain.value) : lock.err.message();
    return {nullptr, Error(std::make_shared<ErrorValue>(
                         textf("the player state folder %s cannot be locked: %s", abs.value.string(), why),
                         std::vector<Error>{lock.err}))};
}

}  // namespace launcher::updates

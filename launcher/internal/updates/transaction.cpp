/*
 * Replaces an installed package's files with those of a staged package, in a way that can be
 * undone after an interruption. Preparing copies the old and new files into a transaction folder
 * and writes a journal that lists each change with both digests. Applying installs the new copies,
 * and rolling back restores the old ones in reverse order. The journal's phase is saved before the
 * files are touched and again after the last one, and within one transaction it only moves
 * forward. A lock file, held from opening to closing, keeps a second updater out, while record_
 * holds the journal in memory.
 */
#include "transaction.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "digest.h"
#include "guard.h"
#include "jsonread.h"
#include "package.h"

namespace launcher::updates {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunkSize = 256 * 1024;
// Both names carry their slashes because they are placed between the transaction folder and a
// package path: folder + "/previous/" + "a/b.dll".
constexpr std::string_view kPreviousFolder = "/previous/";
constexpr std::string_view kNextFolder = "/next/";

// `err`, with `more` joined to it when there is more to say.
Error also(Error err, Error more)
{
    return more ? join({std::move(err), std::move(more)}) : err;
}

// An empty phase is not finished, so prepare tests for it separately to recognize that there is no
// journal.
bool finishedPhase(std::string_view phase)
{
    return phase == kPhaseApplied || phase == kPhaseRolledBack;
}

// Ranks a change for the order of application: the two programs matched by name, then new and
// changed files, then removals, and the manifest last. The installed manifest therefore keeps its
// old content until the other changes are made. Rollback walks the list backwards and restores the
// manifest first.
int orderOf(const change& c)
{
    if (c.Path == "Vardenne.exe") {
        return 0;
    }
    if (c.Path == "Play Vardenne.exe") {
        return 1;
    }
    if (c.Path == kManifestPath) {
        return 4;
    }
    return c.New.empty() ? 3 : 2;
}

// ".vardenne-update/txn-" and 32 hexadecimal digits.
bool transactionFolder(std::string_view directory)
{
    const std::string prefix = std::string(kUpdateFolder) + "/" + std::string(kTransactionPrefix);
    return directory.starts_with(prefix) && validHex(directory.substr(prefix.size()), 16);
}

// Whether a name is that of a copy made beside a package file to be renamed over it:
// ".vardenne-", 32 hexadecimal digits, ".tmp".
bool strayCopy(std::string_view name)
{
    constexpr std::string_view prefix = ".vardenne-";
    constexpr std::string_view suffix = ".tmp";
    return name.size() == prefix.size() + 32 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
           validHex(name.substr(prefix.size(), 32), 16);
}

// The name of such a copy, from its 32 hexadecimal digits.
std::string strayCopyName(std::string_view hex)
{
    return ".vardenne-" + std::string(hex) + ".tmp";
}

// The folder that holds a package path, "." for the installation itself.
std::string parentOf(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

// The first error wins: once `err` is set, the later members are not read.
Error decodeChange(const json& v, change& out)
{
    Error err = readString(v, "path", out.Path);
    err = err ? err : readString(v, "old_sha256", out.Old);
    return err ? err : readString(v, "new_sha256", out.New);
}

// A member that must be an object when present; null when absent or null.
Result<const json*> objectMember(const json& v, const char* key)
{
    const json* m = member(v, key);
    if (m && !m->is_object()) {
        return {nullptr, typeError(*m, quote(key), "object")};
    }
    return {m, {}};
}

// Flushes every folder of the tree at `rel` (the folder itself included), so that each entry
// made in it is on stable storage. Links are never followed: they are not folders here.
Error syncTree(Root& root, const std::string& rel)
{
    Result<std::vector<DirEntry>> entries = root.readDir(rel);
    if (entries.err) {
        return entries.err;
    }
    // Subfolders are flushed before the folder that holds them, so the flush of `rel` comes last.
    for (const DirEntry& e : entries.value) {
        if (e.type == FileType::directory) {
            if (Error err = syncTree(root, rel + "/" + e.name)) {
                return err;
            }
        }
    }
    return root.sync(rel);
}

// Every entry below the stage root, in lexical order, must be reached without links, and
// every one that is not a folder must be a file of the package.
Error checkStageTree(Root& stage, const std::string& rel, const std::map<std::string, std::string>& files)
{
    // The stage root is read as "." but left out of the paths built below, so that they match the
    // package paths used as keys in `files`.
    Result<std::vector<DirEntry>> entries = stage.readDir(rel.empty() ? "." : rel);
    if (entries.err) {
        return entries.err;
    }
    for (const DirEntry& e : entries.value) {
        const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
        // Comes before the descent, so a linked folder is refused rather than walked into.
        if (Error err = noLinks(stage, path)) {
            return err;
        }
        if (e.type == FileType::directory) {
            if (Error err = checkStageTree(stage, path, files)) {
                return err;
            }
        } else if (!files.contains(path)) {
            return errorf("unowned file in update stage: %s", path);
        }
    }
    return {};
}

}  // namespace

// ---- The journal ----

int phaseRank(std::string_view phase)
{
    // A phase's place in this list is its rank, which saveRecord compares to stop a journal from
    // going back. Rolling back ranks above applied, so an applied update can still be undone, but
    // one that is rolling back cannot become applied. An unknown phase ranks -1.
    static constexpr std::array<std::string_view, 5> order = {kPhasePrepared, kPhaseApplying, kPhaseApplied,
                                                              kPhaseRollingBack, kPhaseRolledBack};
    const auto it = std::find(order.begin(), order.end(), phase);
    return it == order.end() ? -1 : static_cast<int>(it - order.begin());
}

// A strict order with the path as tie-breaker, so a set of changes has just one valid sequence.
// prepare sorts by it and validateJournal checks it. Changing it would make journals already on
// disk invalid, and their updates could no longer be recovered.
bool beforeChange(const change& a, const change& b)
{
    const int ra = orderOf(a);
    const int rb = orderOf(b);
    return ra != rb ? ra < rb : a.Path < b.Path;
}

// A journal without a session location passes here; it is Apply that insists on one. The location
// is either portable, a relative path that stays inside its base, or external, a complete path.
Error validateSessionLocation(const std::optional<sessionLocation>& location)
{
    if (!location) {
        return {};
    }
    const std::string& p = location->Path;
    // A path the journal cannot hold as text would come back as another folder.
    uint32_t cp;
    for (size_t i = 0, n; i < p.size(); i += n) {
        if ((n = decodeUtf8(p, i, cp)) == 0) {
            return ErrSessionPath;
        }
    }
    // The explicit length 3 keeps the leading NUL in the set; without it the view would end there
    // and be empty.
    if (p.empty() || p.size() > kSessionPathLimit || p.find_first_of(std::string_view("\0\r\n", 3)) != p.npos) {
        return ErrSessionPath;
    }
    // A portable path is "." or plain components joined by forward slashes. Backslashes and colons
    // are refused too, as on Windows they could turn the text into a path with another root.
    if (location->Portable) {
        const bool clean = p == "." || plainComponents(p);
        if (p.find_first_of("\\:") != p.npos || p.starts_with('/') || !clean || p == ".." || p.starts_with("../")) {
            return ErrPortableEscape;
        }
        return {};
    }
    return completePath(p) ? Error() : ErrExternalIncomplete;
}

// Runs on each journal read from disk and on each one about to be written, so a record that could
// not be loaded again is not saved.
Error validateJournal(const journal& j)
{
    if (Error err = validateSessionLocation(j.Session)) {
        return err;
    }
    if (j.Version != kJournalVersion || !transactionFolder(j.Directory) || j.Files.empty() ||
        j.Files.size() > kJournalChangeLimit) {
        return ErrInvalidJournal;
    }
    if (phaseRank(j.Phase) < 0) {
        return ErrUnknownPhase;
    }
    // Holds the paths in upper case, because names that differ only in case are one file on a file
    // system that ignores case.
    std::set<std::string> seen;
    bool manifest = false;
    for (size_t i = 0; i < j.Files.size(); ++i) {
        const change& c = j.Files[i];
        if (Error err = packagePath(c.Path)) {
            return err;
        }
        // An empty digest means that the file is absent on that side. Old equal to New is no
        // change, which also rules out both being empty. Comparing neighbours is enough to prove
        // the whole list sorted.
        if (!seen.insert(upperCase(c.Path)).second || c.Old == c.New || (!c.Old.empty() && !validHex(c.Old, 32)) ||
            (!c.New.empty() && !validHex(c.New, 32)) || (i > 0 && !beforeChange(j.Files[i - 1], c))) {
            return ErrInvalidFileList;
        }
        // The manifest must be present on both sides with different digests, so it can be neither
        // added nor removed by an update.
        manifest = manifest || (c.Path == kManifestPath && !c.Old.empty() && !c.New.empty());
    }
    return manifest ? Error() : ErrManifestIdentityMissing;
}

// Members are written in the order given here. A missing session or launch is left out altogether,
// and decodeJournal reads that back as no value.
std::string encodeJournal(const journal& j)
{
    using ordered = nlohmann::ordered_json;
    ordered files = ordered::array();
    for (const change& c : j.Files) {
        files.push_back(ordered{{"path", c.Path}, {"old_sha256", c.Old}, {"new_sha256", c.New}});
    }
    ordered doc{{"version", j.Version}, {"directory", j.Directory}, {"phase", j.Phase}, {"files", std::move(files)}};
    if (j.Session) {
        doc["session"] = ordered{{"path", j.Session->Path}, {"portable", j.Session->Portable}};
    }
    if (j.Launch) {
        doc["launch"] = ordered{{"direct_play", j.Launch->DirectPlay}};
    }
    // Text that is not UTF-8 is refused before a journal is written; replacing it is only a
    // guard against throwing.
    return doc.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

Result<journal> decodeJournal(std::string_view bytes)
{
    // The journal is the updater's own file, written without a byte-order mark.
    if (bytes.starts_with(kByteOrderMark)) {
        return {{}, newError("json: invalid character 'ï' looking for beginning of value")};
    }
    Result<json> doc = parseJSON(bytes);
    if (doc.err) {
        return {{}, doc.err};
    }
    const json& v = doc.value;
    journal out;
    // A JSON null decodes to an empty journal. loadJournal still refuses it, since validateJournal
    // demands a transaction folder and at least one file.
    if (v.is_null()) {
        return {std::move(out), {}};
    }
    if (!v.is_object()) {
        return {{}, typeError(v, "the recovery journal", "object")};
    }
    Error err = readInt64(v, "version", out.Version);
    err = err ? err : readString(v, "directory", out.Directory);
    err = err ? err : readString(v, "phase", out.Phase);
    // Without "files" the list stays empty, which is left for validateJournal to refuse.
    if (const json* files = member(v, "files"); !err && files) {
        err = readObjects(*files, "\"files\"", "change", out.Files, decodeChange);
    }
    if (!err) {
        Result<const json*> session = objectMember(v, "session");
        err = session.err;
        if (session.value) {
            sessionLocation& s = out.Session.emplace();
            err = readString(*session.value, "path", s.Path);
            err = err ? err : readBool(*session.value, "portable", s.Portable);
        }
    }
    if (!err) {
        Result<const json*> launch = objectMember(v, "launch");
        err = launch.err;
        if (launch.value) {
            err = readBool(*launch.value, "direct_play", out.Launch.emplace().DirectPlay);
        }
    }
    if (err) {
        return {{}, err};
    }
    return {std::move(out), {}};
}

// Reads, decodes and validates the journal, then checks that its folder is reached without links,
// since backups are read from there. A missing journal comes back as a not-exist error, which
// prepare and durableJournal take to mean that no update is recorded.
Result<journal> loadJournal(Root& root)
{
    Result<std::string> bytes = readSmall(root, kJournalPath);
    if (bytes.err) {
        return {{}, bytes.err};
    }
    Result<journal> j = decodeJournal(bytes.value);
    if (j.err) {
        return j;
    }
    if (Error err = validateJournal(j.value)) {
        return {{}, err};
    }
    if (Error err = noLinks(root, j.value.Directory)) {
        return {{}, err};
    }
    return j;
}

// 16 random bytes give 32 hexadecimal digits, the length that transactionFolder and strayCopy
// expect. Names of another length would not be recognized when old folders and stray copies are
// cleared.
Result<std::string> randomName()
{
    std::array<unsigned char, 16> bytes{};
    if (Error err = randomBytes(bytes)) {
        return {{}, err};
    }
    return {lowerHex(bytes.data(), bytes.size()), {}};
}

// ---- Copies ----

Error copyVerified(const Context& ctx, Root& src, std::string_view srcPath, Root& dst, std::string_view dstPath,
                   std::string_view expected, std::vector<std::string>* created, std::optional<bool> executable,
                   bool replace)
{
    // Copies one file and accepts it only if the bytes read have the digest `expected`. Both paths
    // are checked for links before either is opened or any folder is made.
    if (Error err = noLinks(src, srcPath)) {
        return err;
    }
    if (Error err = noLinks(dst, dstPath)) {
        return err;
    }
    Result<std::unique_ptr<HostFile>> in = src.openFile(srcPath, Root::Access::read);
    if (in.err) {
        return in.err;
    }
    Result<FileInfo> info = in.value->stat();
    if (info.err) {
        return info.err;
    }
    // Folders made on the way are reported through `created`, so that the caller can flush the
    // folders holding them.
    if (const size_t slash = dstPath.rfind('/'); slash != std::string_view::npos) {
        if (Error err = dst.mkdirAll(dstPath.substr(0, slash), 0700, created)) {
            return err;
        }
    }
    // A program stays runnable: the copy of a file with an execute bit is 0700.
    const uint32_t mode = executable.value_or((info.value.permissions & 0111) != 0) ? 0700 : 0600;
    // A copy over a package file is named so that a later start removes it when a kill cut it
    // short; a new file (a backup in a transaction's folder, which goes as a whole) takes the
    // replace's own name.
    std::string temp;
    if (replace) {
        Result<std::string> name = randomName();
        if (name.err) {
            return name.err;
        }
        temp = strayCopyName(name.value);
    }
    return dst.replaceDurably(dstPath, temp, mode, [&](HostFile& out) {
        sha256Writer digest;
        teeWriter sink(out, digest);
        // The limit is one byte above the largest size allowed: a file of exactly that size
        // passes, while a longer one yields one byte more and is caught by the count below.
        limitReader limited(*in.value, kPackageFileLimit + 1);
        contextReader reader(ctx, limited);
        std::vector<char> chunk(kChunkSize);
        const CopyResult copied = copyBuffer(sink, reader, chunk);
        // The digest is taken from the same bytes that go to the output, so no second read is
        // needed. A mismatch is returned from the callback, which lets replaceDurably treat it as
        // a failed write.
        if (!copied.err && (copied.n > kPackageFileLimit || digest.hexDigest() != expected)) {
            return errorf("package changed while copying: %s", srcPath);
        }
        return copied.err;
    }, !replace);
}

// ---- The transaction ----

Transaction::~Transaction()
{
    Close();
}

// Both pointers are reset after closing, so a second call, such as the destructor's after an
// explicit Close, finds nothing to do. Both closes are attempted, and their errors are joined.
Error Transaction::Close()
{
    Error closedLock;
    Error closedRoot;
    if (lock_) {
        closedLock = lock_->close();
        lock_.reset();
    }
    if (root_) {
        closedRoot = root_->close();
        root_.reset();
    }
    return join({closedLock, closedRoot});
}

// Opens the installation and takes the updater lock, without reading the journal. Each failure
// closes what was opened so far.
Result<std::unique_ptr<Transaction>> openInstallation(const fs::path& rootPath)
{
    auto t = std::make_unique<Transaction>();
    const auto fail = [&t](Error err) -> Result<std::unique_ptr<Transaction>> {
        t->Close();
        return {nullptr, err};
    };
    Result<std::unique_ptr<Root>> root = unlinkedDirectory(rootPath);
    if (root.err) {
        return fail(root.err);
    }
    t->root_ = std::move(root.value);
    Root& r = *t->root_;
    // Only a clear "does not exist" lets the update go on. A .git entry of any type, or a failure
    // to look for one, is refused, so a source checkout is not overwritten.
    if (Result<FileInfo> git = r.lstat(".git"); !notExist(git.err)) {
        return fail(ErrSourceCheckout);
    }
    if (Error err = noLinks(r, kUpdateLockPath)) {
        return fail(err);
    }
    // An existing folder is the normal case after the first update, so EEXIST is not a failure.
    // Only a newly made folder needs its parent flushed.
    if (Error err = r.mkdir(kUpdateFolder, 0700)) {
        const SystemError* sys = as<SystemError>(err);
        if (!sys || sys->code() != EEXIST) {
            return fail(err);
        }
    } else if (Error synced = r.sync(".")) {
        // The journal that will live in the new folder is only found through this entry.
        return fail(synced);
    }
    Result<std::unique_ptr<HostFile>> lock = r.openFile(kUpdateLockPath, Root::Access::readWriteCreate, 0600);
    if (lock.err) {
        return fail(lock.err);
    }
    // The handle is kept in lock_ because the lock is held through it until Close. Whatever makes
    // locking fail is reported as ErrUpdaterActive with the cause added.
    t->lock_ = std::move(lock.value);
    if (Error err = lockFile(*t->lock_)) {
        return fail(errorf("%w: %v", ErrUpdaterActive, err));
    }
    return {std::move(t), {}};
}

// Takes up a transaction that is already recorded. The journal must exist: its absence is returned
// as an error, unlike in PrepareTransaction.
Result<std::unique_ptr<Transaction>> OpenTransaction(const fs::path& root)
{
    Result<std::unique_ptr<Transaction>> t = openInstallation(root);
    if (t.err) {
        return t;
    }
    if (Error err = t.value->readJournal()) {
        t.value->Close();
        return {nullptr, err};
    }
    return t;
}

Result<std::unique_ptr<Transaction>> PrepareTransaction(const Context& ctx, const fs::path& root,
                                                        const fs::path& stage, const Identity& identity,
                                                        const std::optional<Binding>& binding)
{
    Result<std::unique_ptr<Transaction>> t = openInstallation(root);
    if (t.err) {
        return t;
    }
    if (Error err = t.value->prepare(ctx, stage, identity, binding)) {
        return {nullptr, also(err, t.value->Close())};
    }
    return t;
}

// A failed read leaves record_ empty instead of keeping the earlier journal, so an empty phase
// tells prepare that nothing is recorded.
Error Transaction::readJournal()
{
    Result<journal> j = loadJournal(*root_);
    record_ = j.err ? journal{} : std::move(j.value);
    return j.err;
}

// Reads the journal from disk without touching record_. A missing one is an empty optional with no
// error; one that cannot be read or is invalid is an error.
Result<std::optional<journal>> Transaction::durableJournal()
{
    Result<journal> j = loadJournal(*root_);
    if (j.err) {
        if (notExist(j.err)) {
            return {};
        }
        return {std::nullopt, j.err};
    }
    return {std::move(j.value), {}};
}

Error Transaction::saveJournal(std::string_view phase)
{
    // Works on a copy, as saveRecord has to validate the new phase and compare it with the disk
    // before record_ may take it.
    journal candidate = record_;
    candidate.Phase = std::string(phase);
    return saveRecord(std::move(candidate));
}

Error Transaction::saveRecord(journal candidate)
{
    if (Error err = validateJournal(candidate)) {
        return err;
    }
    const std::string bytes = encodeJournal(candidate);
    if (bytes.size() > kJournalSizeLimit) {
        return ErrJournalTooLarge;
    }
    // The comparison uses the journal on disk, not record_. If that journal is unreadable it is
    // left in place, since it may describe an update that still has to be recovered.
    Result<std::optional<journal>> disk = durableJournal();
    if (disk.err) {
        return errorf("recovery journal cannot be replaced: %w", disk.err);
    }
    // The rank counts only within one transaction folder. A new transaction may therefore write
    // "prepared" over a finished one, while the same transaction cannot go from rolling back (3)
    // to applying (1). An equal rank is allowed, so an interrupted rollback can save its phase
    // again.
    if (disk.value && disk.value->Directory == candidate.Directory &&
        phaseRank(candidate.Phase) < phaseRank(disk.value->Phase)) {
        return errorf("recovery journal cannot return to %q from %q", candidate.Phase, disk.value->Phase);
    }
    if (Error err = noLinks(*root_, kJournalPath)) {
        return err;
    }
    Result<std::string> name = randomName();
    if (name.err) {
        return name.err;
    }
    const std::string temp = "journal-" + name.value + ".tmp";
    if (Error err = root_->replaceDurably(kJournalPath, temp, 0600, [&](HostFile& file) { return file.write(bytes); })) {
        return err;
    }
    record_ = std::move(candidate);
    return {};
}

Error Transaction::prepare(const Context& ctx, const fs::path& stagePath, const Identity& identity,
                           const std::optional<Binding>& binding)
{
    // No journal is fine, and so is one whose update is finished. An unfinished one has to be
    // rolled back first, because writing a new journal would lose track of its backups.
    if (Error err = readJournal(); err && !notExist(err)) {
        return err;
    }
    if (!record_.Phase.empty() && !finishedPhase(record_.Phase)) {
        return ErrPendingUpdate;
    }
    // A player state the journal cannot hold is refused before anything is made.
    std::optional<sessionLocation> session;
    if (binding) {
        Result<sessionLocation> located = locate(binding->stateDir);
        if (located.err) {
            return located.err;
        }
        session = std::move(located.value);
    }
    Result<std::unique_ptr<Root>> stage = unlinkedDirectory(stagePath);
    if (stage.err) {
        return stage.err;
    }
    Result<DirectoryFiles> next = directoryFiles(ctx, *stage.value, identity);
    if (next.err) {
        return next.err;
    }
    // Checked before anything is copied, so an incompatible package leaves the installation as it
    // was.
    if (next.value.manifest.UpdateABI != kUpdateABI) {
        return ErrIncompatibleRecovery;
    }
    if (Error err = checkStageTree(*stage.value, "", next.value.files)) {
        return err;
    }
    Result<DirectoryFiles> installed = directoryFiles(ctx, *root_, std::nullopt);
    if (installed.err) {
        return installed.err;
    }
    const std::map<std::string, std::string>& oldFiles = installed.value.files;
    const std::map<std::string, std::string>& newFiles = next.value.files;

    // The union of both packages' paths, each held once. A path found only in the old package is a
    // removal with an empty New; one found only in the new package is an addition with an empty
    // Old.
    std::set<std::string> paths;
    for (const auto& [path, digest] : oldFiles) {
        paths.insert(path);
    }
    for (const auto& [path, digest] : newFiles) {
        paths.insert(path);
    }
    std::vector<change> changes;
    for (const std::string& path : paths) {
        const auto o = oldFiles.find(path);
        const auto n = newFiles.find(path);
        change c{path, o == oldFiles.end() ? "" : o->second, n == newFiles.end() ? "" : n->second};
        if (c.Old == c.New) {
            continue;
        }
        // The new package adds this path, so a file already there belongs to neither package.
        // Overwriting it would lose content that has no backup, so the update stops.
        if (c.Old.empty()) {
            Result<std::string> there = fileHash(ctx, *root_, path);
            if (there.err) {
                return there.err;
            }
            if (!there.value.empty()) {
                return errorf("new package path contains an unowned file: %s", path);
            }
        }
        changes.push_back(std::move(c));
    }
    if (changes.empty()) {
        return ErrAlreadyInstalled;
    }
    // Required before saving, as validateJournal refuses a list in any other order.
    std::sort(changes.begin(), changes.end(), beforeChange);

    Result<std::string> name = randomName();
    if (name.err) {
        return name.err;
    }
    const std::string dir = std::string(kUpdateFolder) + "/" + std::string(kTransactionPrefix) + name.value;
    if (Error err = root_->mkdir(dir, 0700)) {
        return err;
    }
    Error err;
    // Old files are backed up from the installation and new ones brought in from the stage, each
    // verified against its digest. From then on replace reads only the transaction folder, so the
    // stage is no longer needed. The first failure ends the loop and skips the steps up to the
    // cleanup.
    for (const change& c : changes) {
        if (!c.Old.empty()) {
            err = copyVerified(ctx, *root_, c.Path, *root_, dir + std::string(kPreviousFolder) + c.Path, c.Old);
        }
        if (!err && !c.New.empty()) {
            err = copyVerified(ctx, *stage.value, c.Path, *root_, dir + std::string(kNextFolder) + c.Path, c.New);
        }
        if (err) {
            break;
        }
    }
    // The copies are flushed; so must be the folders that hold them, and the transaction
    // folder's own entry, before a journal names them.
    if (!err) {
        err = syncTree(*root_, dir);
    }
    if (!err) {
        err = root_->sync(kUpdateFolder);
    }
    if (!err) {
        journal prepared;
        prepared.Version = kJournalVersion;
        prepared.Directory = dir;
        prepared.Phase = std::string(kPhasePrepared);
        prepared.Files = std::move(changes);
        prepared.Session = std::move(session);
        if (binding) {
            prepared.Launch = launchMode{binding->directPlay};
        }
        err = saveRecord(std::move(prepared));
    }
    if (err && record_.Directory != dir) {
        // No journal names the folder: it goes again. (A journal that does name it, saved but
        // not flushed, keeps it for recovery.)
        err = also(err, root_->removeAll(dir));
    }
    return err;
}

// Checks all files before the first is touched, so that foreseeable trouble stops the work while
// nothing has changed. An installed file must match its old or new digest; anything else is an
// edit that would be lost.
Error Transaction::preflight(const Context& ctx, bool rollingBack)
{
    for (const change& c : record_.Files) {
        Result<std::string> installed = fileHash(ctx, *root_, c.Path);
        if (installed.err) {
            return installed.err;
        }
        if (installed.value != c.Old && installed.value != c.New) {
            return errorf("package has an unexpected edit: %s", c.Path);
        }
        // This file is already in its old state, so its backup will not be read and need not be
        // intact.
        if (rollingBack && installed.value == c.Old) {
            continue;
        }
        const auto check = [&](std::string_view folder, const std::string& digest) -> Error {
            Result<std::string> copy = fileHash(ctx, *root_, record_.Directory + std::string(folder) + c.Path);
            if (copy.err) {
                return copy.err;
            }
            return copy.value == digest ? Error() : errorf("update backup or stage was modified: %s", c.Path);
        };
        // Applying requires the backup as well as the new copy, because a failure halfway has to
        // be undone from it.
        if (!c.Old.empty()) {
            if (Error err = check(kPreviousFolder, c.Old)) {
                return err;
            }
        }
        if (!rollingBack && !c.New.empty()) {
            if (Error err = check(kNextFolder, c.New)) {
                return err;
            }
        }
    }
    return {};
}

// Brings one file to its old or new state. A file already there is left alone, so a rollback can
// be repeated after an interruption and continue where it stopped.
Error Transaction::replace(const Context& ctx, const change& c, bool restore)
{
    if (Error err = ctx.err()) {
        return err;
    }
    // Hashed again although preflight did so, since the file may have changed while earlier ones
    // were being replaced.
    Result<std::string> installed = fileHash(ctx, *root_, c.Path);
    if (installed.err) {
        return installed.err;
    }
    if (installed.value != c.Old && installed.value != c.New) {
        return errorf("package changed during update: %s", c.Path);
    }
    const std::string& target = restore ? c.Old : c.New;
    if (installed.value == target) {
        return {};
    }
    // A replaced file keeps what the installation made of it: whether it can be run does not
    // depend on how the package's archive recorded its modes. A new file takes its copy's.
    std::optional<bool> executable;
    if (!installed.value.empty()) {
        Result<FileInfo> info = root_->lstat(c.Path);
        if (info.err) {
            return info.err;
        }
        executable = (info.value.permissions & 0111) != 0;
    }
    const std::string folder = parentOf(c.Path);
    // An empty target means that the file does not exist in that state: a removal when applying,
    // an addition being undone when restoring. The folder is flushed so that the removal lasts.
    if (target.empty()) {
        Error err = root_->remove(c.Path);
        return err ? err : root_->sync(folder);
    }
    const std::string source = record_.Directory + std::string(restore ? kPreviousFolder : kNextFolder) + c.Path;
    std::vector<std::string> created;
    // The copy is made beside the file and renamed over it, and its folder flushed.
    Error err = copyVerified(ctx, *root_, source, *root_, c.Path, target, &created, executable, true);
    // Any folder made for the file lasts only once the folder that holds it is flushed.
    for (const std::string& made : created) {
        err = err ? err : root_->sync(parentOf(made));
    }
    return err;
}

// Clears copies left by an interrupted replacement, looking only in folders that hold files of
// this journal. It runs once all replacements are done, so no copy is still in use. Errors are
// ignored: a leftover copy does no harm to the package and must not fail the update.
void Transaction::removeStrayCopies()
{
    std::set<std::string> folders;
    for (const change& c : record_.Files) {
        folders.insert(parentOf(c.Path));
    }
    for (const std::string& folder : folders) {
        Result<std::vector<DirEntry>> entries = root_->readDir(folder);
        for (const DirEntry& e : entries.value) {
            if (e.type == FileType::regular && strayCopy(e.name)) {
                root_->remove(folder == "." ? e.name : folder + "/" + e.name);
            }
        }
    }
}

// Only a prepared transaction can be applied; one interrupted while applying is not resumed but
// rolled back.
Error Transaction::Apply(const Context& ctx, const TransactionProgress& progress)
{
    if (record_.Phase != kPhasePrepared) {
        return ErrNotPrepared;
    }
    if (!record_.Session) {
        return ErrSessionUnrecorded;
    }
    if (Error err = preflight(ctx, false)) {
        return err;
    }
    // Saved before the first file is replaced, so that a process killed midway leaves a journal
    // showing that files may be mixed.
    if (Error err = saveJournal(kPhaseApplying)) {
        return err;
    }
    Error err;
    const size_t total = record_.Files.size();
    for (size_t i = 0; i < total && !err; ++i) {
        err = replace(ctx, record_.Files[i], false);
        if (!err && progress) {
            progress(i + 1, total);
        }
    }
    // Honours a cancellation that arrived during the last replacement; after the phase is saved as
    // applied it would be too late.
    if (!err) {
        err = ctx.err();
    }
    if (!err) {
        removeStrayCopies();
        err = saveJournal(kPhaseApplied);
    }
    // Rolls back with a fresh context, as the caller's may be the cancelled one and would stop the
    // first restore. An error of the rollback is joined to the one that caused it.
    return err ? also(err, Rollback(Context(), {})) : err;
}

// Works from any phase and does nothing if already rolled back. For a transaction that was only
// prepared, each file is found in its old state and just the phase moves on.
Error Transaction::Rollback(const Context& ctx, const TransactionProgress& progress)
{
    if (record_.Phase == kPhaseRolledBack) {
        return {};
    }
    if (Error err = preflight(ctx, true)) {
        return err;
    }
    if (Error err = saveJournal(kPhaseRollingBack)) {
        return err;
    }
    const size_t total = record_.Files.size();
    for (size_t done = 0; done < total; ++done) {
        // Goes from the last change to the first. With three files the indexes are 2, 1, 0, which
        // puts the manifest back first. An error leaves the phase at rolling back, so that a later
        // call can try again.
        if (Error err = replace(ctx, record_.Files[total - 1 - done], true)) {
            return err;
        }
        if (progress) {
            progress(done + 1, total);
        }
    }
    if (Error err = ctx.err()) {
        return err;
    }
    removeStrayCopies();
    return saveJournal(kPhaseRolledBack);
}

// Sets how the launcher is to be started, as long as no file has been replaced. Once recorded, the
// choice is fixed: the same value is accepted again, the other one is refused.
Error Transaction::BindLaunch(bool directPlay)
{
    if (record_.Phase != kPhasePrepared) {
        return ErrLaunchAfterStart;
    }
    if (record_.Launch && record_.Launch->DirectPlay != directPlay) {
        return ErrLaunchChanged;
    }
    journal candidate = record_;
    candidate.Launch = launchMode{directPlay};
    return saveRecord(std::move(candidate));
}

// Removes old transaction folders and leaves the `keep` newest, counting that of an unfinished
// update whatever its age, since its backups are still needed for a rollback.
Error Transaction::Retain(int keep)
{
    if (keep < 1) {
        return ErrRetainNone;
    }
    std::string active;
    Result<FileInfo> present = root_->lstat(kJournalPath);
    if (!present.err) {
        // If the journal cannot be read, the folder still in use is unknown, so nothing is
        // removed.
        if (Error err = readJournal()) {
            return err;
        }
        if (!finishedPhase(record_.Phase)) {
            active = record_.Directory;
        }
    } else if (!notExist(present.err)) {
        return present.err;
    }
    Result<std::vector<DirEntry>> entries = root_->readDir(kUpdateFolder);
    if (entries.err) {
        return entries.err;
    }
    struct directory {
        std::string path;
        int64_t modified = 0;
    };
    std::vector<directory> folders;
    for (const DirEntry& e : entries.value) {
        const std::string path = std::string(kUpdateFolder) + "/" + e.name;
        // Passes over everything else in the update folder, such as the lock file and the journal.
        if (e.type != FileType::directory || !transactionFolder(path)) {
            continue;
        }
        Result<FileInfo> info = root_->lstat(path);
        if (info.err) {
            return info.err;
        }
        folders.push_back({path, info.value.modified});
    }
    // Newest first, with the path deciding between equal times so that the choice does not depend
    // on the listing order.
    std::sort(folders.begin(), folders.end(), [](const directory& a, const directory& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.path < b.path;
    });
    // The active folder takes one of the places: with `keep` 3 and an update pending, the two
    // newest others stay.
    int kept = active.empty() ? 0 : 1;
    for (const directory& d : folders) {
        if (d.path == active) {
            continue;
        }
        if (kept < keep) {
            ++kept;
            continue;
        }
        if (Error err = root_->removeAll(d.path)) {
            return err;
        }
    }
    return {};
}

}  // namespace launcher::updates

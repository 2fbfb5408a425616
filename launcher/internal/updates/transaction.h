// The update transaction: an update is installed as a journalled transaction, so that a crash
// or a failure at any moment leaves every package file with either its old or its new content,
// and a journal on disk says which transaction is under way and how far it got.
//
// Preparing copies the installed (old) and staged (new) version of every changed file into a
// new transaction folder ".vardenne-update/txn-<32 hex digits>" ("previous/" and "next/") and
// writes the journal ".vardenne-update/journal.json" in phase "prepared". Applying replaces each
// installed file by a verified, flushed copy renamed over it; rolling back does the same towards
// the old versions and can resume from any point. The journal is replaced whole, by renaming a
// flushed temporary file over it, and each folder a later step relies on is flushed after a
// rename or removal in it, so that what a power loss leaves agrees with the journal.
//
// Every open transaction holds the update lock ".vardenne-update/lock" (guard.h); a transaction
// is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file.h"
#include "internal/base/context.h"
#include "release.h"

namespace launcher::updates {

inline constexpr std::string_view kUpdateFolder = ".vardenne-update";
inline constexpr std::string_view kJournalPath = ".vardenne-update/journal.json";
inline constexpr std::string_view kUpdateLockPath = ".vardenne-update/lock";
inline constexpr std::string_view kTransactionPrefix = "txn-";

// Journal phases, in the order a transaction moves through them.
inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseApplying = "applying";
inline constexpr std::string_view kPhaseApplied = "applied";
inline constexpr std::string_view kPhaseRollingBack = "rolling_back";
inline constexpr std::string_view kPhaseRolledBack = "rolled_back";

inline constexpr int64_t kJournalVersion = 2;
inline constexpr size_t kJournalChangeLimit = 10000;
inline constexpr size_t kJournalSizeLimit = 4 * 1024 * 1024;
inline constexpr size_t kSessionPathLimit = 4096;

inline const Error ErrPendingUpdate = newError("recover the pending update before preparing another");
inline const Error ErrIncompatibleRecovery = newError("new launcher does not advertise compatible update recovery");
inline const Error ErrAlreadyInstalled = newError("this package is already installed");
inline const Error ErrJournalTooLarge = newError("recovery metadata is too large");
inline const Error ErrInvalidJournal = newError("invalid recovery journal");
inline const Error ErrUnknownPhase = newError("unknown recovery phase");
inline const Error ErrInvalidFileList = newError("invalid recovery file list");
inline const Error ErrManifestIdentityMissing = newError("recovery manifest identity is missing");
inline const Error ErrNotPrepared = newError("only a prepared update can be installed");
inline const Error ErrSessionUnrecorded = newError("record the player state before installing an update");
inline const Error ErrLaunchAfterStart = newError("choose the relaunch mode before starting the update");
inline const Error ErrLaunchChanged = newError("recovery must keep the original relaunch mode");
inline const Error ErrRetainNone = newError("retention must keep at least one transaction");
inline const Error ErrSourceCheckout = newError("source checkouts cannot use the portable updater");
inline const Error ErrSessionPath = newError("invalid recovery player-state path");
inline const Error ErrPortableEscape = newError("portable player state escapes its installation");
inline const Error ErrExternalIncomplete = newError("external player state must use a complete path");
inline const Error ErrSessionAfterStart = newError("bind player state before starting the update");
inline const Error ErrSessionChanged = newError("recovery must keep the original player state");
inline const Error ErrSessionUnknown = newError("update journal does not identify the original player state");

// One changed package file. An empty digest means the file is absent on that side.
struct change {
    std::string Path;  // "path"
    std::string Old;   // "old_sha256": before the update
    std::string New;   // "new_sha256": after the update

    friend bool operator==(const change&, const change&) = default;
};

// The player state folder of the update. A portable record holds a path relative to the
// installation ("/" separators, "." for the installation itself); an external one a complete
// absolute path.
struct sessionLocation {
    std::string Path;       // "path"
    bool Portable = false;  // "portable"

    friend bool operator==(const sessionLocation&, const sessionLocation&) = default;
};

// How the launcher is started again after the update.
struct launchMode {
    bool DirectPlay = false;  // "direct_play"

    friend bool operator==(const launchMode&, const launchMode&) = default;
};

// "journal.json".
struct journal {
    int64_t Version = 0;        // "version"
    std::string Directory;      // "directory": the transaction folder, relative to the installation
    std::string Phase;          // "phase"
    std::vector<change> Files;  // "files", in change order
    std::optional<sessionLocation> Session;  // "session"
    std::optional<launchMode> Launch;        // "launch"

    friend bool operator==(const journal&, const journal&) = default;
};

// Called with the changes done so far and the number of changes.
using TransactionProgress = std::function<void(size_t done, size_t total)>;

class Transaction;

// The player state folder of an update and how the launcher is started again after it.
struct Binding {
    std::filesystem::path stateDir;
    bool directPlay = false;
};

// Compares a verified stage (with the identity staging completed, `ManifestSHA256` set) with
// the installation at `root`, copies both versions of every changed file into a new
// transaction folder and journals it as "prepared". The transaction holds the update lock.
// With a binding, the player state is checked before anything is made, and the journal names
// it and the relaunch mode from its first save on: no prepared journal of it is ever without
// them.
Result<std::unique_ptr<Transaction>> PrepareTransaction(const Context& ctx, const std::filesystem::path& root,
                                                        const std::filesystem::path& stage, const Identity& identity,
                                                        const std::optional<Binding>& binding = std::nullopt);

// Takes the update lock of the installation at `root` and loads its journal; fails when there
// is none.
Result<std::unique_ptr<Transaction>> OpenTransaction(const std::filesystem::path& root);

// Whether the installation has an unfinished update. A valid player state record is required
// only where there is one: a journal without it was never applied (Apply refuses), so its
// recovery changes no file a game uses and needs no player state.
// Fails at once with ErrUpdaterActive (wrapped) while another updater works on it.
Result<bool> PendingRecovery(const std::filesystem::path& root);

// What the update helper would refuse of this installation and player state folder, checked
// before anything is downloaded or prepared: a link or a file on the way to either or to the
// downloads folder, a link among the installed package's files (the error names it and says
// what to do), a source checkout, a linked update lock, a player state folder
// that the journal cannot record. Creates and changes nothing.
Error CheckUpdatable(const std::filesystem::path& root, const std::filesystem::path& stateDir);

struct JournalState {
    std::string phase;
    bool present = false;
};

// The phase of the installation's journal, read without any lock; not present without one.
Result<JournalState> JournalPhase(const std::filesystem::path& root);

class Transaction {
public:
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Installs the prepared update, replacing each file towards its new version. A failure
    // while files are replaced rolls back; its own failure is joined to the first.
    Error Apply(const Context& ctx, const TransactionProgress& progress = {});
    // Restores every file's old version, from the last change to the first. Succeeds at once
    // when the journal is "rolled_back" already.
    Error Rollback(const Context& ctx, const TransactionProgress& progress = {});
    // Records how the launcher is started again after the update (only while "prepared").
    Error BindLaunch(bool directPlay);
    // Records the player state folder of the update (only while "prepared").
    Error BindSession(const std::filesystem::path& stateDir);
    // The recorded player state folder as an absolute path.
    Result<std::filesystem::path> SessionDirectory() const;
    // Keeps the `keep` newest transaction folders, the one of an unfinished journal always
    // among them, and removes every other one with everything in it.
    Error Retain(int keep);
    const std::string& Phase() const { return record_.Phase; }
    // The recorded direct-play flag; false when no launch mode is recorded.
    bool LaunchMode() const { return record_.Launch && record_.Launch->DirectPlay; }
    // Releases the update lock and the installation folder; a second call does nothing.
    Error Close();

    // The journal as last loaded or saved.
    const journal& record() const { return record_; }
    // Saves the current record in `phase`; the record changes only once the journal did.
    Error saveJournal(std::string_view phase);

    // Use openInstallation.
    Transaction() = default;

private:
    friend Result<std::unique_ptr<Transaction>> openInstallation(const std::filesystem::path& root);
    friend Result<std::unique_ptr<Transaction>> OpenTransaction(const std::filesystem::path& root);
    friend Result<std::unique_ptr<Transaction>> PrepareTransaction(const Context&, const std::filesystem::path&,
                                                                   const std::filesystem::path&, const Identity&,
                                                                   const std::optional<Binding>&);

    Error saveRecord(journal candidate);
    Result<std::optional<journal>> durableJournal();
    Error readJournal();
    Error preflight(const Context& ctx, bool rollingBack);
    Error replace(const Context& ctx, const change& c, bool restore);
    // Removes the copies that a replacement cut short (by a crash) left beside the package
    // files, in the folders of this transaction's files; what cannot be removed stays.
    void removeStrayCopies();
    Error prepare(const Context& ctx, const std::filesystem::path& stage, const Identity& identity,
                  const std::optional<Binding>& binding);
    // The record of a player state folder in this installation's journal, checked.
    Result<sessionLocation> locate(const std::filesystem::path& stateDir) const;

    std::unique_ptr<Root> root_;
    std::unique_ptr<HostFile> lock_;
    journal record_;
};

// Opens the installation and takes its update lock; the transaction's record is empty.
Result<std::unique_ptr<Transaction>> openInstallation(const std::filesystem::path& root);

// None for no record or a valid one; otherwise what is wrong with it.
Error validateSessionLocation(const std::optional<sessionLocation>& location);
Error validateJournal(const journal& j);
// The journal's file: compact JSON, keys in the journal's order.
std::string encodeJournal(const journal& j);
Result<journal> decodeJournal(std::string_view bytes);
// Reads, decodes and validates the installation's journal.
Result<journal> loadJournal(Root& root);

// Whether change `a` comes before `b`: "Vardenne.exe", "Play Vardenne.exe", written files,
// removed files, "package-manifest.json"; within a rank by path in byte order.
bool beforeChange(const change& a, const change& b);
// A phase's place in the phase order; -1 for an unknown phase.
int phaseRank(std::string_view phase);

// Copies `srcPath` of `src` to the new file `dstPath` of `dst`, or with `replace` over the file
// there (made 0700 when `executable` says so, or when it is not given and the source has an
// execute bit, else 0600; missing parent folders 0700, listed in `created` when given), hashing
// it on the way. The copy is written beside it (with `replace` as ".vardenne-<32 hexadecimal
// digits>.tmp", which a later start removes), flushed and renamed into place, and the folder is
// flushed: after a crash the file is the old one or the copy whole. A copy that is not `expected` or exceeds 1 GiB fails, and so does an existing
// `dstPath` without `replace` (EEXIST); `dstPath` is then left as it was.
Error copyVerified(const Context& ctx, Root& src, std::string_view srcPath, Root& dst, std::string_view dstPath,
                   std::string_view expected, std::vector<std::string>* created = nullptr,
                   std::optional<bool> executable = std::nullopt, bool replace = false);

// 32 lower-case hexadecimal digits from 16 random bytes.
Result<std::string> randomName();

}  // namespace launcher::updates

// The update transaction on installations staged by the package tool: preparing, applying and
// rolling back, the journal's phase order, the player state binding, the update queries and
// the retention of transaction folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "internal/updates/guard.h"
#include "transaction_fixture.h"

namespace launcher::updates::testing {
namespace transaction_test {
namespace {

// "f0600", "d0700", ...; "absent" when nothing is there.
std::string modeOf(const fs::path& path)
{
    // The parent folder is listed, not the path itself, so a missing file gives no entry where a
    // direct query would fail. A direct child is keyed by its bare name, hence the lookup by
    // filename().
    const std::map<std::string, std::string> entries = tree(path.parent_path());
    const auto it = entries.find(path.filename().string());
    return it == entries.end() ? "absent" : it->second;
}

// The journal on disk, read without the updater.
journal loadJournalOf(const Installation& inst)
{
    // A missing key or broken JSON throws here and so fails the test. Directory and Phase are
    // filled in; the other fields of the returned record keep their defaults and must not be
    // compared.
    const json j = json::parse(inst.journalText());
    journal out;
    out.Directory = j.at("directory").get<std::string>();
    out.Phase = j.at("phase").get<std::string>();
    return out;
}

// Paths relative to the installation, present in both releases. programOutput() and
// releaseOutput() both walk this list in order, so their results can be compared element by
// element.
const std::vector<std::string> kPrograms = {"Vardenne.exe", "Play Vardenne.exe", "bin/vardenne-worker.exe"};

// googletest builds a new fixture object for each test, so each one starts from its own
// installation of release 1 with release 2 staged, whatever the test before it did to its files.
class UpdateTransaction : public ::testing::Test {
protected:
    // The returned transaction is still open and holds the installation: until it is closed or
    // destroyed, open() and a second process are refused.
    Result<std::unique_ptr<Transaction>> prepare()
    {
        return PrepareTransaction(Context(), inst.root, inst.stage, inst.update);
    }

    // A prepared update with its player state recorded, closed again.
    void prepareBound()
    {
        // A failed ASSERT in here leaves just this helper, not the test that called it. The
        // callers therefore check the result of open() before they use it.
        Result<std::unique_ptr<Transaction>> t = prepare();
        ASSERT_FALSE(t.err) << t.err.message();
        // An Error converts to true when there is one, so ASSERT_FALSE around a call means that
        // the call has to succeed.
        ASSERT_FALSE(t.value->BindSession(inst.state));
        ASSERT_FALSE(t.value->Close());
    }

    // Reads the transaction back from the journal on disk, so what a test sees through it has
    // survived a save and a load. On failure the test is marked as failed but goes on, so each
    // caller needs ASSERT_TRUE on the pointer before dereferencing it.
    std::unique_ptr<Transaction> open()
    {
        Result<std::unique_ptr<Transaction>> t = OpenTransaction(inst.root);
        EXPECT_FALSE(t.err) << t.err.message();
        return std::move(t.value);
    }

    // What each of the three programs prints when it runs.
    std::vector<std::string> programOutput()
    {
        // The installed files themselves are executed. A program that lost its executable bit, or
        // that has the wrong release's bytes, shows up here even where a digest comparison was
        // left out.
        std::vector<std::string> out;
        for (const std::string& program : kPrograms) {
            out.push_back(runProgram((inst.root / program).string(), {}));
        }
        return out;
    }

    // The test programs print their own package path and release number: for n = 2 the last entry
    // is "bin/vardenne-worker.exe 2" and a newline.
    std::vector<std::string> releaseOutput(int n)
    {
        std::vector<std::string> out;
        for (const std::string& program : kPrograms) {
            out.push_back(program + " " + std::to_string(n) + "\n");
        }
        return out;
    }

    // Temporary files left anywhere in the installation.
    std::vector<std::string> strayFiles()
    {
        // The listing goes down into the update folder as well, so temporary files of the journal
        // and of the backup copies are found along with those beside package files.
        std::vector<std::string> out;
        for (const auto& [path, kind] : tree(inst.root)) {
            if (path.ends_with(".tmp")) {
                out.push_back(path);
            }
        }
        return out;
    }

    // Test bodies keep their transactions in local variables, which are destroyed before this
    // member, so a transaction never outlives the installation it works on.
    Installation inst;
};

// Checks one preparation from four sides: the record in memory, the exact bytes of the journal,
// the copies on disk with their modes, and the lock that keeps a second process out.
TEST_F(UpdateTransaction, PreparationCopiesBothVersionsAndJournalsTheChangesInOrder)
{
    Result<std::unique_ptr<Transaction>> t = prepare();
    ASSERT_FALSE(t.err) << t.err.message();
    // The transaction stays open through the whole test up to Close(), which the check with the
    // second process near the end depends on.
    Transaction& txn = *t.value;
    EXPECT_EQ(txn.Phase(), "prepared");
    const std::string dir = txn.record().Directory;
    EXPECT_TRUE(std::regex_match(dir, std::regex(R"(\.vardenne-update/txn-[0-9a-f]{32})"))) << dir;
    EXPECT_EQ(inst.transactionFolders(), std::set<std::string>{dir});

    // The programs first, then written files, then removed ones, the manifest last.
    const auto& o = inst.oldFiles;
    const auto& n = inst.newFiles;
    // An empty old digest marks a file that release 2 adds, an empty new digest one that it drops.
    // Within a group the order is by bytes: "_internal" comes before "bin", and "QUICKSTART.txt"
    // before "notices". The comparison below is sensitive to order, so a change in the order of
    // the journal fails here.
    const std::vector<change> expected = {
        {"Vardenne.exe", o.at("Vardenne.exe"), n.at("Vardenne.exe")},
        {"Play Vardenne.exe", o.at("Play Vardenne.exe"), n.at("Play Vardenne.exe")},
        {"_internal/lang/fr.json", "", n.at("_internal/lang/fr.json")},
        {"_internal/page/index.html", o.at("_internal/page/index.html"), n.at("_internal/page/index.html")},
        {"bin/vardenne-worker.exe", o.at("bin/vardenne-worker.exe"), n.at("bin/vardenne-worker.exe")},
        {"QUICKSTART.txt", o.at("QUICKSTART.txt"), ""},
        {"notices/OLD-NOTICE.txt", o.at("notices/OLD-NOTICE.txt"), ""},
        {"package-manifest.json", o.at("package-manifest.json"), n.at("package-manifest.json")},
    };
    EXPECT_EQ(txn.record().Files, expected);
    EXPECT_FALSE(txn.record().Session);
    EXPECT_FALSE(txn.record().Launch);

    // Compact JSON, keys in the journal's order.
    std::string text = R"({"version":2,"directory":")" + dir + R"(","phase":"prepared","files":[)";
    // Each entry is written with a trailing comma, and the last comma is then overwritten by the
    // closing bracket. With neither player state nor relaunch mode bound, the journal has no
    // "session" or "launch" key at all, so the object ends right after the list.
    for (const change& c : expected) {
        text += R"({"path":")" + c.Path + R"(","old_sha256":")" + c.Old + R"(","new_sha256":")" + c.New + "\"},";
    }
    text.back() = ']';
    text += "}";
    EXPECT_EQ(inst.journalText(), text);

    // Each version of each changed file, verified; programs stay runnable; nothing else.
    std::map<std::string, std::string> copies;
    for (const change& c : expected) {
        // A side with an empty digest has no file in that release and so no copy. Of the 8 changes
        // one has no old version and two have no new one, which makes 7 files under previous/ and
        // 6 under next/.
        for (const auto& [side, digest] : {std::pair{"previous/", c.Old}, std::pair{"next/", c.New}}) {
            if (!digest.empty()) {
                const fs::path copy = inst.root / dir / side / c.Path;
                EXPECT_EQ(digestBytes(readFile(copy)), digest) << copy;
                copies[side + c.Path] = modeOf(copy);
            }
        }
    }
    std::map<std::string, std::string> files;
    // Files are collected and everything else has to be a private folder. Comparing the collected
    // map with the expected copies then catches an extra file as well as a missing one or a wrong
    // mode.
    for (const auto& [path, mode] : tree(inst.root / dir)) {
        if (mode[0] == 'f') {
            files[path] = mode;
        } else {
            EXPECT_EQ(mode, "d0700") << path;
        }
    }
    EXPECT_EQ(files, copies);
    // Programs keep the owner's executable bit in both copies, because these copies are what gets
    // installed or restored later. Plain files have 0600.
    for (const std::string& program : kPrograms) {
        EXPECT_EQ(copies.at("previous/" + program), "f0700") << program;
        EXPECT_EQ(copies.at("next/" + program), "f0700") << program;
    }
    EXPECT_EQ(copies.at("previous/QUICKSTART.txt"), "f0600");
    EXPECT_EQ(copies.at("next/_internal/lang/fr.json"), "f0600");

    // Preparing writes inside the update folder alone; the installed package is still release 1,
    // byte for byte.
    EXPECT_EQ(inst.installed(), inst.release(1));
    EXPECT_EQ(modeOf(inst.root / ".vardenne-update"), "d0700");
    EXPECT_EQ(modeOf(inst.root / ".vardenne-update/lock"), "f0600");
    EXPECT_EQ(modeOf(inst.root / ".vardenne-update/journal.json"), "f0600");
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});

    // A second process cannot open the installation while the transaction is open.
    const Ran busy = runDriver({"open", inst.root.string()});
    // Status 1 is the driver's exit for a refused operation; a wrong command line would give 2.
    // The second half of the message is the system's own text for EAGAIN.
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "another updater is active: Resource temporarily unavailable\n");
    EXPECT_FALSE(txn.Close());
    EXPECT_FALSE(txn.Close()) << "a second Close does nothing";
    EXPECT_EQ(runDriver({"open", inst.root.string()}).out, "prepared\n");
}

// Takes one update through its whole life, from prepared to applied to rolled back, and runs the
// installed programs at each stage.
TEST_F(UpdateTransaction, ApplyAndRollbackLeaveRunnablePrograms)
{
    {
        // This transaction is not closed by hand: leaving the block destroys it, and that has to
        // release the lock, or open() below would be refused.
        Result<std::unique_ptr<Transaction>> t = prepare();
        ASSERT_FALSE(t.err) << t.err.message();
        ASSERT_FALSE(t.value->BindSession(inst.state));
        ASSERT_FALSE(t.value->BindLaunch(true));
    }
    // Shows that release 1 runs before anything is replaced, so that the same comparison after the
    // rollback means something.
    EXPECT_EQ(programOutput(), releaseOutput(1));
    std::unique_ptr<Transaction> t = open();
    ASSERT_TRUE(t);
    // The relaunch mode was bound through the first object and is read through a second one, so it
    // has to come from the journal.
    EXPECT_TRUE(t->LaunchMode());

    std::vector<std::pair<size_t, size_t>> progress;
    const auto record = [&](size_t done, size_t total) { progress.emplace_back(done, total); };
    // One report for each journalled change, after it is done: the count starts at 1, and the
    // total of 8 includes removed files. A rollback reports the same steps.
    const std::vector<std::pair<size_t, size_t>> steps = {{1, 8}, {2, 8}, {3, 8}, {4, 8},
                                                          {5, 8}, {6, 8}, {7, 8}, {8, 8}};
    ASSERT_FALSE(t->Apply(Context(), record));
    EXPECT_EQ(progress, steps);
    EXPECT_EQ(t->Phase(), "applied");
    // The phase is checked in the object and on disk, since recovery after a crash has nothing but
    // the journal to go by.
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "applied");
    EXPECT_EQ(inst.installed(), inst.release(2));
    EXPECT_EQ(programOutput(), releaseOutput(2));
    EXPECT_EQ(modeOf(inst.root / "_internal/lang"), "d0700");
    // A file that release 2 adds replaces nothing whose mode it could take over, so it gets the
    // private mode of its copy.
    EXPECT_EQ(modeOf(inst.root / "_internal/lang/fr.json"), "f0600");
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});

    progress.clear();
    ASSERT_FALSE(t->Rollback(Context(), record));
    EXPECT_EQ(progress, steps);
    EXPECT_EQ(t->Phase(), "rolled_back");
    EXPECT_EQ(inst.installed(), inst.release(1));
    EXPECT_EQ(programOutput(), releaseOutput(1));
    // Apply removed this file; it comes back from its copy under previous/, mode included.
    EXPECT_EQ(modeOf(inst.root / "QUICKSTART.txt"), "f0600");
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});

    // Rolled back already: nothing to do, nothing written.
    const std::string journal = inst.journalText();
    progress.clear();
    EXPECT_FALSE(t->Rollback(Context(), record));
    EXPECT_EQ(progress.size(), 0u);
    EXPECT_EQ(inst.journalText(), journal);
    // A transaction that was rolled back is used up. Installing the same release again takes a new
    // preparation.
    EXPECT_EQ(t->Apply(Context()), ErrNotPrepared);
    // Comparing with the constant would still pass after a rewording, so the text is checked
    // separately, here and for the other errors in these tests.
    EXPECT_EQ(ErrNotPrepared.message(), "only a prepared update can be installed");
}

// The rollback has to run to its end although the context it follows from is already cancelled;
// otherwise the installation would stay half updated.
TEST_F(UpdateTransaction, ACancelledApplyRollsBack)
{
    prepareBound();
    std::unique_ptr<Transaction> t = open();
    ASSERT_TRUE(t);
    CancelContext cancel = withCancel(Context());
    // Cancelled once three files are replaced: the fourth replacement refuses to start.
    const Error err = t->Apply(cancel.ctx, [&](size_t done, size_t) {
        // The report comes after a replacement is finished. At 3 the two programs at the top are
        // replaced and fr.json is added, so the rollback has to restore two files and delete one,
        // while the other five changes were never made.
        if (done == 3) {
            cancel.cancel();
        }
    });
    // The caller gets the cancellation as the error even though the rollback succeeded; the phase
    // tells that release 1 is back.
    EXPECT_EQ(err, ErrCanceled);
    EXPECT_EQ(t->Phase(), "rolled_back");
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "rolled_back");
    EXPECT_EQ(inst.installed(), inst.release(1));
    EXPECT_EQ(programOutput(), releaseOutput(1));
}

// Each refusal is followed by a repair of the damaged file where the test goes on from it, so that
// every later step fails for its own reason and not for the one before.
TEST_F(UpdateTransaction, EditedPackagesAndCopiesAreRefusedAndTheJournalStays)
{
    prepareBound();
    std::unique_ptr<Transaction> t = open();
    ASSERT_TRUE(t);
    const std::string dir = t->record().Directory;

    // A changed stage copy stops the installation before any file changes.
    const fs::path next = inst.root / dir / "next/bin/vardenne-worker.exe";
    const std::string good = readFile(next);
    writeFile(next, "tampered");
    // The worker is fifth in the journal, yet none of the four files before it has changed. All
    // copies are therefore verified before the first replacement, and before the phase leaves
    // "prepared".
    EXPECT_EQ(t->Apply(Context()).message(), "update backup or stage was modified: bin/vardenne-worker.exe");
    EXPECT_EQ(t->Phase(), "prepared");
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "prepared");
    EXPECT_EQ(inst.installed(), inst.release(1));
    writeFile(next, good);
    // The refusal did not use the transaction up: with the copy restored, the same open object
    // applies.
    ASSERT_FALSE(t->Apply(Context()));

    // Edited by hand after the update: rollback refuses, and the journal stays "applied".
    const fs::path program = inst.root / "Vardenne.exe";
    const std::string installed = readFile(program);
    // The new bytes match neither the old nor the new digest. Rolling back over them would destroy
    // an edit that exists nowhere else.
    writeFile(program, "#!/bin/sh\necho edited\n");
    EXPECT_EQ(t->Rollback(Context()).message(), "package has an unexpected edit: Vardenne.exe");
    EXPECT_EQ(t->Phase(), "applied");
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "applied");
    writeFile(program, installed);

    // A changed backup: rollback refuses too.
    const fs::path previous = inst.root / dir / "previous/_internal/page/index.html";
    // This is the copy that a rollback would write back. It is checked ahead of the first restored
    // file, which is why the whole of release 2 is still in place afterwards.
    writeFile(previous, "tampered");
    EXPECT_EQ(t->Rollback(Context()).message(), "update backup or stage was modified: _internal/page/index.html");
    EXPECT_EQ(t->Phase(), "applied");
    EXPECT_EQ(inst.installed(), inst.release(2));

    // The phase never moves back within one transaction; staying is fine.
    EXPECT_EQ(t->saveJournal("applying").message(),
              "recovery journal cannot return to \"applying\" from \"applied\"");
    EXPECT_EQ(t->Phase(), "applied");
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "applied");
    // Saving the current phase again is allowed, so a repeated step does no harm.
    EXPECT_FALSE(t->saveJournal("applied"));
    // An unknown name is refused before anything is stored, so the phase stays as it was.
    EXPECT_EQ(t->saveJournal("finished").message(), "unknown recovery phase");
    EXPECT_EQ(t->Phase(), "applied");
}

// Covers an update whose preparation stopped before the player state was recorded: it cannot be
// installed, but it can still be rolled back.
TEST_F(UpdateTransaction, ApplyNeedsAPreparedUpdateWithItsPlayerState)
{
    {
        Result<std::unique_ptr<Transaction>> t = prepare();
        ASSERT_FALSE(t.err) << t.err.message();
    }
    std::unique_ptr<Transaction> t = open();
    ASSERT_TRUE(t);
    const std::string journal = inst.journalText();
    // The refusal comes before the first journal write; an unchanged journal shows that the phase
    // never became "applying".
    EXPECT_EQ(t->Apply(Context()).message(), "record the player state before installing an update");
    EXPECT_EQ(inst.journalText(), journal);
    EXPECT_EQ(inst.installed(), inst.release(1));
    EXPECT_FALSE(t->LaunchMode()) << "no launch mode recorded";

    // A prepared update rolls back without restoring anything.
    EXPECT_FALSE(t->Rollback(Context()));
    EXPECT_EQ(t->Phase(), "rolled_back");
    EXPECT_EQ(inst.installed(), inst.release(1));
}

// Each case spoils one thing in an otherwise valid update and expects its exact error, so a case
// that is refused by a different check fails.
TEST_F(UpdateTransaction, PreparationIsRefusedAndLeavesNothing)
{
    // The setup may change the installation, the identity or the path that is passed as its root,
    // since the refusals depend on all three.
    struct Case {
        const char* what;
        std::function<void(Installation&, Identity&, fs::path& root)> setup;
        std::string error;
    };
    // Edits the stage's manifest and puts its new digest into the identity. Without the new digest
    // the case would end at "stage manifest changed after archive verification" and never reach
    // the check it is meant for.
    const auto rewriteStageManifest = [](Installation& i, Identity& id, const std::function<void(json&)>& edit) {
        json m = json::parse(readFile(i.stage / "package-manifest.json"));
        edit(m);
        fs::remove(i.stage / "package-manifest.json");
        writeFile(i.stage / "package-manifest.json", m.dump());
        id.ManifestSHA256 = digestBytes(m.dump());
    };
    const std::vector<Case> cases = {
        {"a .git file", [](Installation& i, Identity&, fs::path&) { writeFile(i.root / ".git", "gitdir: ../x\n"); },
         "source checkouts cannot use the portable updater"},
        {"a .git folder", [](Installation& i, Identity&, fs::path&) { fs::create_directory(i.root / ".git"); },
         "source checkouts cannot use the portable updater"},
        {"an edited installation",
         [](Installation& i, Identity&, fs::path&) { writeFile(i.root / "bin/vardenne-worker.exe", "edited"); },
         "package file is missing or modified: bin/vardenne-worker.exe"},
        {"a log in the stage",
         [](Installation& i, Identity&, fs::path&) { writeFile(i.stage / "bin/update.log", "x"); },
         "unowned file in update stage: bin/update.log"},
        {"a link in the stage",
         [](Installation& i, Identity&, fs::path&) {
             // The target is a real file in the same folder, so it is the link itself that is
             // refused, wherever it leads.
             fs::create_symlink("vardenne-worker.exe", i.stage / "bin/a-link");
         },
         "linked or special update path: bin/a-link"},
        {"an unowned file at a new path",
         [](Installation& i, Identity&, fs::path&) {
             // Release 2 brings this path and release 1 does not have it, so the file belongs to
             // the player and installing would overwrite it.
             fs::create_directories(i.root / "_internal/lang");
             writeFile(i.root / "_internal/lang/fr.json", "mine");
         },
         "new package path contains an unowned file: _internal/lang/fr.json"},
        {"the installed release",
         [](Installation& i, Identity& id, fs::path&) {
             // Puts release 1 into the stage, the same package that is installed. Its manifest
             // digest comes from the staging, as the fixture's identity does not have it set.
             fs::remove_all(i.stage);
             const Fixture f = fixture("release_1");
             id = f.identity;
             id.ManifestSHA256 = StageArchive(Context(), f.archive, i.stage, f.identity).value.SHA256;
         },
         "this package is already installed"},
        {"an unstaged manifest", [](Installation&, Identity& id, fs::path&) { id.ManifestSHA256.clear(); },
         "stage manifest changed after archive verification"},
        {"an old update recovery",
         [&](Installation& i, Identity& id, fs::path&) {
             rewriteStageManifest(i, id, [](json& m) { m["update_abi"] = "vardenne-update-1"; });
         },
         "new launcher does not advertise compatible update recovery"},
        {"a linked installation",
         [](Installation& i, Identity&, fs::path& root) {
             // The preparation gets the link as its root, while i.root remains the real folder, so
             // the checks below look at the real files.
             root = i.scratch() / "linked";
             fs::create_directory_symlink(i.root, root);
         },
         "updates require an installation without linked directory components"},
    };
    for (const Case& c : cases) {
        Installation i;
        Identity id = i.update;
        fs::path root = i.root;
        c.setup(i, id, root);
        // Taken after the setup, so that the case's own edits do not count as changes made by the
        // preparation.
        const std::map<std::string, std::string> before = tree(i.root);
        Result<std::unique_ptr<Transaction>> t = PrepareTransaction(Context(), root, i.stage, id);
        EXPECT_EQ(t.err.message(), c.error) << c.what;
        EXPECT_EQ(i.transactionFolders(), std::set<std::string>{}) << c.what;
        EXPECT_FALSE(fs::exists(i.root / ".vardenne-update/journal.json")) << c.what;
        // At most the update folder and its lock were made.
        std::map<std::string, std::string> after = tree(i.root);
        // Erasing a missing key does nothing, so this fits both refusals that come before the lock
        // is taken and those that come after. Anything else left in the update folder stays in the
        // map and fails the comparison.
        after.erase(".vardenne-update");
        after.erase(".vardenne-update/lock");
        EXPECT_EQ(after, before) << c.what;
    }
}

// Goes through three earlier journals in turn: "applying" blocks a new preparation, while
// "rolled_back" and "applied" let the new journal take their place.
TEST_F(UpdateTransaction, PreparingOverAnEarlierJournal)
{
    prepareBound();
    std::unique_ptr<Transaction> t = open();
    ASSERT_TRUE(t);
    const std::string first = t->record().Directory;
    // Leaves the journal as an installation interrupted before its first replacement would: the
    // phase has moved on, the files have not.
    ASSERT_FALSE(t->saveJournal("applying"));
    ASSERT_FALSE(t->Close());
    EXPECT_EQ(prepare().err, ErrPendingUpdate);
    EXPECT_EQ(ErrPendingUpdate.message(), "recover the pending update before preparing another");
    EXPECT_EQ(inst.transactionFolders(), std::set<std::string>{first});
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "applying");

    // Over "rolled_back": a new transaction, and the new journal names it.
    t = open();
    ASSERT_TRUE(t);
    // Every file still has its old digest here, and a rollback from "applying" has to accept that
    // as well as replaced files.
    ASSERT_FALSE(t->Rollback(Context()));
    ASSERT_FALSE(t->Close());
    Result<std::unique_ptr<Transaction>> second = prepare();
    ASSERT_FALSE(second.err) << second.err.message();
    EXPECT_NE(second.value->record().Directory, first);
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "prepared");
    // The player state belongs to a single transaction. The binding of the first one does not
    // carry over, and Apply would refuse without this.
    ASSERT_FALSE(second.value->BindSession(inst.state));
    ASSERT_FALSE(second.value->Apply(Context()));
    ASSERT_FALSE(second.value->Close());

    // Over "applied": going back to release 1 is another update.
    const Fixture one = fixture("release_1");
    Identity id = one.identity;
    // Staging gives the manifest digest that the fixture's identity lacks; the preparation
    // compares the stage against it.
    id.ManifestSHA256 = StageArchive(Context(), one.archive, inst.scratch() / "stage-1", one.identity).value.SHA256;
    Result<std::unique_ptr<Transaction>> third =
        PrepareTransaction(Context(), inst.root, inst.scratch() / "stage-1", id);
    ASSERT_FALSE(third.err) << third.err.message();
    // Preparing never removes the folders of earlier transactions; that is left to Retain().
    EXPECT_EQ(inst.transactionFolders().size(), 3u);
    EXPECT_EQ(loadJournalOf(inst).Directory, third.value->record().Directory);
    // The direction is reversed: the old digest is now release 2's and the new one release 1's.
    EXPECT_EQ(third.value->record().Files.front(),
              (change{"Vardenne.exe", inst.newFiles.at("Vardenne.exe"), inst.oldFiles.at("Vardenne.exe")}));
}

// Both bindings follow one rule: free while prepared, repeatable with the same value, refused with
// another value, and refused altogether once the update has started.
TEST_F(UpdateTransaction, PlayerStateAndRelaunchModeAreBoundWhilePrepared)
{
    Result<std::unique_ptr<Transaction>> prepared = prepare();
    ASSERT_FALSE(prepared.err) << prepared.err.message();
    Transaction& t = *prepared.value;

    EXPECT_EQ(t.SessionDirectory().err, ErrSessionUnknown);
    EXPECT_EQ(ErrSessionUnknown.message(), "update journal does not identify the original player state");
    // An empty folder gets the same error as a binding that comes too late, even though the phase
    // is still "prepared".
    EXPECT_EQ(t.BindSession(""), ErrSessionAfterStart);

    // Inside the installation: portable, and found again wherever the installation is.
    ASSERT_FALSE(t.BindSession(inst.state));
    EXPECT_EQ(t.record().Session, (sessionLocation{"user/vardenne", true}));
    EXPECT_NE(inst.journalText().find(R"("session":{"path":"user/vardenne","portable":true})"), std::string::npos);
    EXPECT_EQ(t.SessionDirectory().value, inst.state);
    // Paths are compared in normalised form: "user/./vardenne" becomes "user/vardenne", which
    // equals the recorded one and is no change.
    EXPECT_FALSE(t.BindSession(inst.root / "user" / "." / "vardenne")) << "the same folder again";
    const std::string bound = inst.journalText();
    EXPECT_EQ(t.BindSession(inst.root / "user" / "other"), ErrSessionChanged);
    EXPECT_EQ(ErrSessionChanged.message(), "recovery must keep the original player state");
    EXPECT_EQ(inst.journalText(), bound);
    EXPECT_EQ(t.record().Session, (sessionLocation{"user/vardenne", true}));

    ASSERT_FALSE(t.BindLaunch(true));
    EXPECT_FALSE(t.BindLaunch(true));
    EXPECT_EQ(t.BindLaunch(false), ErrLaunchChanged);
    EXPECT_EQ(ErrLaunchChanged.message(), "recovery must keep the original relaunch mode");
    EXPECT_TRUE(t.LaunchMode());
    // The launch record follows the session and closes the object. The journal's key order is
    // fixed, so the whole end of the text can be compared.
    EXPECT_TRUE(inst.journalText().ends_with(R"("session":{"path":"user/vardenne","portable":true},)"
                                             R"("launch":{"direct_play":true}})"));

    ASSERT_FALSE(t.Apply(Context()));
    // Even the folder already recorded is refused now, although repeating it was fine while the
    // update was prepared.
    EXPECT_EQ(t.BindSession(inst.state), ErrSessionAfterStart);
    EXPECT_EQ(ErrSessionAfterStart.message(), "bind player state before starting the update");
    EXPECT_EQ(t.BindLaunch(true), ErrLaunchAfterStart);
    EXPECT_EQ(ErrLaunchAfterStart.message(), "choose the relaunch mode before starting the update");
    // Reading stays possible after the start, which a recovery needs to find the player's folder.
    EXPECT_EQ(t.SessionDirectory().value, inst.state);
}

// Decides for several folders whether they are inside the installation, and checks that the record
// leads back to the same folder, also after a reload.
TEST_F(UpdateTransaction, PlayerStateOutsideTheInstallationIsRecordedWhole)
{
    TempDir elsewhere;
    struct Case {
        const char* what;
        // The state folder as given, and as recorded, for an installation.
        std::function<fs::path(const fs::path& root)> state;
        std::function<sessionLocation(const fs::path& root)> recorded;
    };
    const auto outside = [](const fs::path& p) { return sessionLocation{p.string(), false}; };
    const fs::path saved = elsewhere.path() / "Saved" / "Vardenne";
    // The root itself is recorded as "." and a trailing slash is dropped. "Vardenne-state" beside
    // "Vardenne" begins with the same text, so a plain prefix comparison would wrongly take it as
    // inside. The last case starts with the whole root path, but "Vardenne/../x/../Vardenne-state"
    // resolves to the folder beside it; the record holds that resolved path.
    for (const Case& c : std::vector<Case>{
             {"the installation", [](const fs::path& root) { return root; },
              [](const fs::path&) { return sessionLocation{".", true}; }},
             {"a folder inside, with a slash", [](const fs::path& root) { return root / "saves/"; },
              [](const fs::path&) { return sessionLocation{"saves", true}; }},
             {"elsewhere", [&](const fs::path&) { return saved; }, [&](const fs::path&) { return outside(saved); }},
             {"beside", [](const fs::path& root) { return root.parent_path() / "Vardenne-state"; },
              [&](const fs::path& root) { return outside(root.parent_path() / "Vardenne-state"); }},
             {"beside, through the installation",
              [](const fs::path& root) { return root / ".." / "x" / ".." / "Vardenne-state"; },
              [&](const fs::path& root) { return outside(root.parent_path() / "Vardenne-state"); }},
         }) {
        // A transaction keeps its first player state, so each case needs a new installation.
        Installation i;
        Result<std::unique_ptr<Transaction>> t = PrepareTransaction(Context(), i.root, i.stage, i.update);
        ASSERT_FALSE(t.err) << t.err.message();
        ASSERT_FALSE(t.value->BindSession(c.state(i.root))) << c.what;
        const sessionLocation recorded = c.recorded(i.root);
        EXPECT_EQ(t.value->record().Session, recorded) << c.what;
        // Paths compare by their text, not by what they point at: the root joined with "." would
        // not equal the root, so that case is mapped by hand.
        const fs::path absolute = recorded.Portable ? (recorded.Path == "." ? i.root : i.root / recorded.Path)
                                                    : fs::path(recorded.Path);
        EXPECT_EQ(t.value->SessionDirectory().value, absolute) << c.what;
        // The record reads back the same from the journal.
        ASSERT_FALSE(t.value->Close());
        Result<std::unique_ptr<Transaction>> again = OpenTransaction(i.root);
        ASSERT_FALSE(again.err) << again.err.message();
        EXPECT_EQ(again.value->record().Session, recorded) << c.what;
    }
}

// Follows both queries through the phases: PendingRecovery takes the lock and tells whether work
// is left, JournalPhase just reads.
TEST_F(UpdateTransaction, PendingRecoveryAndJournalPhase)
{
    const auto pending = [&]() { return PendingRecovery(inst.root); };
    // An installation that was never updated is a normal answer, not an error: nothing pending and
    // no journal present.
    EXPECT_FALSE(pending().value);
    EXPECT_FALSE(pending().err);
    EXPECT_FALSE(JournalPhase(inst.root).value.present);
    EXPECT_FALSE(JournalPhase(inst.root).err);

    // Prepared, but the binding never happened: nothing was installed, and it is recovered
    // like any other unfinished update.
    {
        Result<std::unique_ptr<Transaction>> t = prepare();
        ASSERT_FALSE(t.err) << t.err.message();
    }
    EXPECT_TRUE(pending().value);
    EXPECT_FALSE(pending().err) << pending().err.message();
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "prepared");
    EXPECT_TRUE(JournalPhase(inst.root).value.present);

    std::unique_ptr<Transaction> t = open();
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->BindSession(inst.state));
    // While the transaction is open, another updater is active; the phase reads without a lock.
    const Result<bool> busy = pending();
    // The error carries the system's reason as well as ErrUpdaterActive, so it is matched with
    // is() and not compared as equal. The lock also conflicts within one process, as the open
    // transaction here belongs to the test itself.
    EXPECT_TRUE(is(busy.err, ErrUpdaterActive)) << busy.err.message();
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "prepared");
    ASSERT_FALSE(t->saveJournal("applying"));
    ASSERT_FALSE(t->Close());
    EXPECT_TRUE(pending().value);
    EXPECT_FALSE(pending().err);

    t = open();
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->saveJournal("applied"));
    ASSERT_FALSE(t->Close());
    // "applied" counts as finished, so nothing is pending although the journal and the backup
    // copies are still there.
    EXPECT_FALSE(pending().value);
    EXPECT_FALSE(pending().err);
    EXPECT_EQ(JournalPhase(inst.root).value.phase, "applied");

    // A journal that is not valid is an error for both.
    std::string text = inst.journalText();
    // The text being replaced is 11 characters long: 9 for the quoted key, one colon and one
    // digit. Everything else stays valid, so the version alone makes the journal invalid.
    text.replace(text.find(R"("version":2)"), 11, R"("version":3)");
    fs::remove(inst.root / ".vardenne-update/journal.json");
    writeFile(inst.root / ".vardenne-update/journal.json", text);
    EXPECT_EQ(JournalPhase(inst.root).err, ErrInvalidJournal);
    EXPECT_EQ(pending().err, ErrInvalidJournal);

    // Nor is a journal that is a link followed.
    fs::rename(inst.root / ".vardenne-update/journal.json", inst.root / "journal-elsewhere.json");
    // The link's target still has the wrong version. That the error names the link and not an
    // invalid journal shows that the path is checked before the content is read.
    fs::create_symlink(inst.root / "journal-elsewhere.json", inst.root / ".vardenne-update/journal.json");
    EXPECT_EQ(JournalPhase(inst.root).err.message(), "linked or special update path: .vardenne-update/journal.json");
    EXPECT_EQ(pending().err.message(), "linked or special update path: .vardenne-update/journal.json");

    const fs::path linked = inst.scratch() / "linked";
    fs::create_directory_symlink(inst.root, linked);
    // The journal is still a link, but the installation path is checked first, so its error wins.
    EXPECT_EQ(JournalPhase(linked).err, ErrLinkedInstallation);
    EXPECT_EQ(pending().err.message(), "linked or special update path: .vardenne-update/journal.json");
    EXPECT_EQ(PendingRecovery(linked).err, ErrLinkedInstallation);
}

// Sets up folders of known age along with entries that merely resemble transaction folders, then
// retains with different counts before and after the update is finished.
TEST_F(UpdateTransaction, RetainKeepsTheActiveAndTheNewestTransactions)
{
    prepareBound();
    std::unique_ptr<Transaction> t = open();
    ASSERT_TRUE(t);
    const std::string active = t->record().Directory;
    const fs::path updates = inst.root / ".vardenne-update";

    // Older transaction folders, with times set apart; and entries that are no transaction
    // folder or no folder at all.
    const auto time = [](int seconds) {
        return fs::file_time_type::clock::now() + std::chrono::seconds(seconds);
    };
    // The names follow the real pattern, "txn-" and 32 hexadecimal digits; b, c and d are such
    // digits, so these folders count as transactions.
    const std::string b = ".vardenne-update/txn-" + std::string(32, 'b');
    const std::string c = ".vardenne-update/txn-" + std::string(32, 'c');
    const std::string d = ".vardenne-update/txn-" + std::string(32, 'd');
    for (const std::string& folder : {b, c, d}) {
        fs::create_directories(inst.root / folder / "previous" / "bin");
        writeFile(inst.root / folder / "previous/bin/x.dll", "x");
    }
    // Removing a folder removes a link in it, never what the link points at.
    fs::create_directory(inst.scratch() / "outside");
    writeFile(inst.scratch() / "outside/keep.txt", "keep");
    fs::create_directory_symlink(inst.scratch() / "outside", inst.root / d / "previous" / "link");
    // The first has the prefix but not the digits, the link below has a valid name but is no
    // folder. Neither may be removed. transactionFolders() goes by the prefix alone, so both
    // appear in the expected sets, while "other" does not.
    fs::create_directory(updates / "txn-short");
    fs::create_directory(updates / "other");
    fs::create_directory_symlink(inst.scratch() / "outside", updates / ("txn-" + std::string(32, 'e')));
    // The times are set after the folders are filled, because adding an entry changes a folder's
    // time. The active one is made the oldest, so that it can survive just by being active.
    fs::last_write_time(inst.root / active, time(-100));
    fs::last_write_time(inst.root / b, time(-10));
    fs::last_write_time(inst.root / c, time(-20));
    fs::last_write_time(inst.root / d, time(-30));

    EXPECT_EQ(t->Retain(0), ErrRetainNone);
    EXPECT_EQ(ErrRetainNone.message(), "retention must keep at least one transaction");
    // The active folder, b, c, d, "txn-short" and the link: the refused call removed nothing.
    EXPECT_EQ(inst.transactionFolders().size(), 6u);

    // Unfinished: the active folder and the newest other one.
    ASSERT_FALSE(t->Retain(2));
    // Of the two places one goes to the active folder in spite of its age, the other to b at 10
    // seconds; c at 20 and d at 30 are removed.
    EXPECT_EQ(inst.transactionFolders(), (std::set<std::string>{active, b, ".vardenne-update/txn-short",
                                                                ".vardenne-update/txn-" + std::string(32, 'e')}));
    EXPECT_EQ(readFile(inst.scratch() / "outside/keep.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(updates / "other"));

    // Finished: the two newest ones, whichever the journal names.
    ASSERT_FALSE(t->Rollback(Context()));
    fs::create_directories(inst.root / c);
    // Now c is 5 seconds old and b 10, so they take both places, and the transaction at 100
    // seconds goes although it is the one the test has open.
    fs::last_write_time(inst.root / c, time(-5));
    ASSERT_FALSE(t->Retain(2));
    const std::set<std::string> others = {".vardenne-update/txn-short", ".vardenne-update/txn-" + std::string(32, 'e')};
    std::set<std::string> kept = others;
    kept.insert({c, b});
    EXPECT_EQ(inst.transactionFolders(), kept);

    // Equal times: by name.
    const auto tie = time(-50);
    fs::last_write_time(inst.root / c, tie);
    fs::last_write_time(inst.root / b, tie);
    ASSERT_FALSE(t->Retain(1));
    kept = others;
    // With one place and equal times the lower name is kept: b, not c.
    kept.insert(b);
    EXPECT_EQ(inst.transactionFolders(), kept);
    EXPECT_EQ(readFile(inst.scratch() / "outside/keep.txt"), "keep");
}

// Too many changes for one journal: refused once the copies are made, which then go again.
TEST(UpdateTransactionLimits, TooManyChangesCannotBeJournalled)
{
    Installation inst;
    // Adds `count` files under `folder` to a package folder and its manifest; the manifest's digest.
    const auto grow = [](const fs::path& dir, const std::string& folder, int count) {
        // Files and manifest have to grow together, because the preparation refuses an
        // installation that differs from its manifest and a stage with files its manifest does not
        // list.
        json m = json::parse(readFile(dir / "package-manifest.json"));
        fs::create_directories(dir / folder);
        for (int i = 0; i < count; ++i) {
            const std::string path = folder + "/f" + std::to_string(i);
            const std::string bytes = path + "\n";
            writeFile(dir / path, bytes);
            m["files"].push_back({{"path", path}, {"sha256", digestBytes(bytes)}});
        }
        fs::remove(dir / "package-manifest.json");
        writeFile(dir / "package-manifest.json", m.dump());
        // The digest of the bytes just written. The stage's one has to go into the identity; the
        // installation's is not needed by the caller.
        return digestBytes(m.dump());
    };
    // 8 changes of the two releases, 4,997 removed and 4,996 added files: 10,001.
    grow(inst.root, "_internal/old", 4997);
    Identity update = inst.update;
    update.ManifestSHA256 = grow(inst.stage, "_internal/new", 4996);
    Result<std::unique_ptr<Transaction>> t = PrepareTransaction(Context(), inst.root, inst.stage, update);
    // The limit is reported as an invalid journal, the same error that reading a bad one gives.
    EXPECT_EQ(t.err, ErrInvalidJournal);
    EXPECT_EQ(inst.transactionFolders(), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(inst.root / ".vardenne-update/journal.json"));

    // One change fewer is journalled.
    fs::remove(inst.root / "_internal/old/f4996");
    json m = json::parse(readFile(inst.root / "package-manifest.json"));
    m["files"].erase(m["files"].end() - 1);
    fs::remove(inst.root / "package-manifest.json");
    writeFile(inst.root / "package-manifest.json", m.dump());
    // The same stage and identity are used again: the refused attempt left them unchanged, and no
    // journal stands in the way.
    t = PrepareTransaction(Context(), inst.root, inst.stage, update);
    ASSERT_FALSE(t.err) << t.err.message();
    EXPECT_EQ(t.value->record().Files.size(), 10000u);
}

}  // namespace
} // namespace transaction_test
}  // namespace launcher::updates::testing

// Crashes at every file-system step of preparing, applying, rolling back and recovering an
// update (the helper's recovery at the launcher's start, also of a journal that earlier
// launchers left without its player state). The
// driver program runs each operation on a fresh copy of an installation under strace, which
// kills it (SIGKILL) on entering its N-th call of one of the steps' system calls: renames,
// removals, folder creations, writes and flushes. After every kill the journal is absent or
// valid, each package file holds its old or its new content, and the launcher's own road at its
// start (an unfinished update is found, and the update helper recovers it) leaves one release
// whole: release 1 after a recovery.
//
// A trace of each complete operation (strace -y, which names the file behind each handle)
// shows that every rename or removal is followed by a flush of the folder it changed, and that
// every folder of a new transaction is flushed before the journal names it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "internal/updatehost/helper.h"
#include "transaction_fixture.h"

namespace launcher::updates::testing {
namespace crash_test {
namespace {

const std::string kStrace = VARDENNE_STRACE;
// The system calls through which the updater changes files and folders.
const std::vector<std::string> kSteps = {"mkdirat", "write", "fsync", "renameat", "unlinkat"};

std::string stepList()
{
    std::string out;
    for (const std::string& s : kSteps) {
        out += (out.empty() ? "" : ",") + s;
    }
    return out;
}

struct Operation {
    std::string name;
    const Installation* from;
    std::function<std::vector<std::string>(const Installation&)> args;
};

// One traced call: its name, the folders behind its handles, its names and whether it succeeded.
struct Call {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::string> names;
    bool ok = false;
};

std::vector<Call> readTrace(const fs::path& file)
{
    static const std::regex callLine(R"(^\d+\s+(\w+)\((.*)\)\s+= (-?\d+).*$)");
    static const std::regex handle(R"(\d+<([^>]*)>)");
    static const std::regex name(R"re("([^"]*)")re");
    std::vector<Call> calls;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, callLine)) {
            continue;
        }
        Call c{m[1], {}, {}, m[3] != "-1"};
        const std::string args = m[2];
        for (auto it = std::sregex_iterator(args.begin(), args.end(), handle); it != std::sregex_iterator(); ++it) {
            c.dirs.push_back((*it)[1]);
        }
        for (auto it = std::sregex_iterator(args.begin(), args.end(), name); it != std::sregex_iterator(); ++it) {
            c.names.push_back((*it)[1]);
        }
        calls.push_back(std::move(c));
    }
    return calls;
}

// Every rename and removal that succeeded is followed by a flush of the folder it changed
// before the next rename or removal; returns what is missing.
std::vector<std::string> unflushedChanges(const std::vector<Call>& calls)
{
    std::vector<std::string> missing;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if ((c.name != "renameat" && c.name != "unlinkat") || !c.ok) {
            continue;
        }
        const std::string folder = c.name == "renameat" ? c.dirs.at(1) : c.dirs.at(0);
        const std::string what = c.name + " " + folder + "/" + c.names.back();
        bool flushed = false;
        for (size_t k = i + 1; k < calls.size() && !flushed; ++k) {
            if (calls[k].name == "renameat" || (calls[k].name == "unlinkat" && calls[k].ok)) {
                break;
            }
            flushed = calls[k].name == "fsync" && calls[k].ok && calls[k].dirs.at(0) == folder;
        }
        if (!flushed) {
            missing.push_back(what);
        }
    }
    return missing;
}

// Every folder made for the new transaction, and the folder that holds each, is flushed before
// the first journal rename; returns what is not.
std::vector<std::string> unflushedTransactionFolders(const std::vector<Call>& calls)
{
    std::set<std::string> made;
    std::set<std::string> flushed;
    for (const Call& c : calls) {
        if (c.name == "renameat" && c.names.back() == "journal.json") {
            break;
        }
        if (c.name == "mkdirat" && c.ok && c.dirs.at(0).find("/.vardenne-update") != std::string::npos) {
            made.insert(c.dirs.at(0) + "/" + c.names.at(0));
            made.insert(c.dirs.at(0));
        }
        if (c.name == "fsync" && c.ok) {
            flushed.insert(c.dirs.at(0));
        }
    }
    std::vector<std::string> missing;
    for (const std::string& folder : made) {
        if (!flushed.contains(folder)) {
            missing.push_back(folder);
        }
    }
    if (made.empty()) {
        missing.push_back("(no transaction folder was made)");
    }
    return missing;
}

class CrashTest : public ::testing::Test {
protected:
    // The template installations: an earlier update prepared and rolled back (so that a
    // finished journal is there), then the update prepared, then applied; and the update
    // prepared without its player state.
    static void SetUpTestSuite()
    {
        finished = new Installation();
        ASSERT_EQ(runDriver(prepareArgs(*finished)).out, "ok\n");
        ASSERT_EQ(runDriver({"rollback", finished->root.string()}).out, "ok\n");
        earlier = new std::string(json::parse(finished->journalText()).at("directory").get<std::string>());
        prepared = new Installation(*finished, scratchBase());
        ASSERT_EQ(runDriver(prepareArgs(*prepared)).out, "ok\n");
        applied = new Installation(*prepared, scratchBase());
        ASSERT_EQ(runDriver({"apply", applied->root.string()}).out, "ok\n");
        unbound = new Installation(*finished, scratchBase());
        std::vector<std::string> args = prepareArgs(*unbound);
        args.pop_back();
        ASSERT_EQ(runDriver(args).out, "ok\n");
        ASSERT_FALSE(json::parse(unbound->journalText()).contains("session"));
    }
    static void TearDownTestSuite()
    {
        delete unbound;
        delete applied;
        delete prepared;
        delete finished;
        delete earlier;
    }

    static std::vector<std::string> prepareArgs(const Installation& i)
    {
        return {"prepare", i.root.string(), i.stage.string(), i.identityJSON(), i.state.string()};
    }

    // Runs the operation to its end under strace on a fresh copy; how often each step's call
    // was made.
    std::map<std::string, int> reference(const Operation& op)
    {
        Installation copy(*op.from, scratchBase());
        const fs::path trace = copy.scratch() / "trace.txt";
        std::vector<std::string> args = {"-f", "-y", "-qq", "-o", trace.string(), "-e", "trace=" + stepList(),
                                         kDriver.string()};
        for (const std::string& a : op.args(copy)) {
            args.push_back(a);
        }
        const Ran ran = run(kStrace, args);
        EXPECT_EQ(ran.status, 0) << op.name << ": " << ran.err;
        EXPECT_EQ(ran.out, "ok\n") << op.name;
        const std::vector<Call> calls = readTrace(trace);
        std::map<std::string, int> counts;
        for (const Call& c : calls) {
            ++counts[c.name];
        }
        EXPECT_EQ(unflushedChanges(calls), std::vector<std::string>{}) << op.name;
        if (op.name == "prepare") {
            EXPECT_EQ(unflushedTransactionFolders(calls), std::vector<std::string>{});
        }
        for (const char* name : {"renameat", "fsync"}) {
            EXPECT_GT(counts[name], 0) << op.name << " made no " << name;
        }
        return counts;
    }

    // Kills the operation on entering the n-th call of `step`; checks what it leaves and
    // recovers it. The journal phase found after the kill.
    std::string crashAt(const Operation& op, const std::string& step, int n)
    {
        const std::string point = op.name + " " + step + " #" + std::to_string(n);
        Installation copy(*op.from, scratchBase());
        std::vector<std::string> args = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + step,
                                         "-e", "inject=" + step + ":signal=KILL:when=" + std::to_string(n),
                                         kDriver.string()};
        for (const std::string& a : op.args(copy)) {
            args.push_back(a);
        }
        const Ran ran = run(kStrace, args);
        EXPECT_EQ(ran.signal, SIGKILL) << point << " was not killed: " << ran.status << " " << ran.err;

        // The journal is absent or valid; every package file is old or new.
        const Result<JournalState> phase = JournalPhase(copy.root);
        EXPECT_FALSE(phase.err) << point << ": " << phase.err.message();
        const std::map<std::string, std::string> installed = copy.installed();
        const std::map<std::string, std::string> one = copy.release(1);
        const std::map<std::string, std::string> two = copy.release(2);
        for (const auto& [path, digest] : installed) {
            EXPECT_TRUE(digest == one.at(path) || digest == two.at(path)) << point << ": " << path;
        }
        if (op.name == "prepare") {
            // Nothing installed changes; the journal is the earlier one until "prepared" is saved.
            EXPECT_EQ(installed, one) << point;
            const json j = json::parse(copy.journalText());
            EXPECT_TRUE(j.at("directory") == *earlier || j.at("phase") == "prepared") << point << ": " << j.dump();
        }

        // The launcher's start: an unfinished update is recovered by the helper.
        const Result<bool> pending = PendingRecovery(copy.root);
        EXPECT_FALSE(pending.err) << point << ": " << pending.err.message();
        if (pending.err) {
            return "?";
        }
        if (pending.value) {
            updatehost::HelperOptions recover{copy.root.string(), "recover"};
            recover.noRelaunch = true;
            const auto [result, err] = updatehost::Run(Context(), recover);
            EXPECT_FALSE(err) << point << ": " << err.message();
            EXPECT_TRUE(result.Recovered) << point;
            EXPECT_EQ(JournalPhase(copy.root).value.phase, "rolled_back") << point;
            EXPECT_FALSE(PendingRecovery(copy.root).value) << point;
        }
        const std::string now = JournalPhase(copy.root).value.phase;
        EXPECT_EQ(copy.installed(), now == "applied" ? two : one) << point << " (" << now << ")";
        // No copy cut short by the kill stays beside the package files.
        std::vector<std::string> strays;
        for (const auto& [path, kind] : tree(copy.root)) {
            if (std::regex_search(path, std::regex(R"((^|/)\.vardenne-[0-9a-f]{32}\.tmp$)"))) {
                strays.push_back(path);
            }
        }
        EXPECT_EQ(strays, std::vector<std::string>{}) << point;
        for (const char* program : {"Vardenne.exe", "Play Vardenne.exe", "bin/vardenne-worker.exe"}) {
            EXPECT_EQ(tree(copy.root).at(program), "f0700") << point << ": " << program;
        }
        if (op.name == "prepare") {
            // A complete preparation later, and retention keeps only its folder: the partial
            // one goes.
            EXPECT_EQ(runDriver(prepareArgs(copy)).out, "ok\n") << point;
            Result<std::unique_ptr<Transaction>> t = OpenTransaction(copy.root);
            EXPECT_FALSE(t.err) << point << ": " << t.err.message();
            if (!t.err) {
                EXPECT_FALSE(t.value->Retain(1)) << point;
                EXPECT_EQ(copy.transactionFolders(), std::set<std::string>{t.value->record().Directory}) << point;
            }
        }
        return phase.value.present ? phase.value.phase : "none";
    }

    static Installation* finished;
    static Installation* prepared;
    static Installation* applied;
    static Installation* unbound;
    static std::string* earlier;
};

Installation* CrashTest::finished = nullptr;
Installation* CrashTest::prepared = nullptr;
Installation* CrashTest::applied = nullptr;
Installation* CrashTest::unbound = nullptr;
std::string* CrashTest::earlier = nullptr;

TEST_F(CrashTest, EveryStepOfPrepareApplyRollbackAndRecover)
{
    const auto recover = [](const Installation& i) { return std::vector<std::string>{"recover", i.root.string()}; };
    const std::vector<Operation> ops = {
        {"prepare", finished, [](const Installation& i) { return prepareArgs(i); }},
        {"apply", prepared, [](const Installation& i) { return std::vector<std::string>{"apply", i.root.string()}; }},
        {"rollback", applied,
         [](const Installation& i) { return std::vector<std::string>{"rollback", i.root.string()}; }},
        {"recover", prepared, recover},
        {"recover without player state", unbound, recover},
    };
    for (const Operation& op : ops) {
        const std::map<std::string, int> counts = reference(op);
        int total = 0;
        std::string lines;
        for (const std::string& step : kSteps) {
            const int count = counts.contains(step) ? counts.at(step) : 0;
            total += count;
            lines.append("  ").append(step).append(" (").append(std::to_string(count)).append("):");
            for (int n = 1; n <= count; ++n) {
                lines += " " + std::to_string(n) + "=" + crashAt(op, step, n);
            }
            lines += "\n";
        }
        // Each kill point with the journal phase it left.
        std::printf("crash test: %s, %d kill points\n%s", op.name.c_str(), total, lines.c_str());
        std::fflush(stdout);
    }
}

}  // namespace
} // namespace crash_test
}  // namespace launcher::updates::testing

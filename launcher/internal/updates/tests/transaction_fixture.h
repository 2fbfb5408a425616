// Installations for the update transaction's tests: release 1 of the package tool installed
// (staged into the installation folder) and its update, release 2, staged beside it.
#pragma once

#include <sys/statvfs.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/updates/digest.h"
#include "internal/updates/package.h"
#include "internal/updates/transaction.h"
#include "package_fixture.h"

namespace launcher::updates {

// Journal records print as their fields in test failures.
inline void PrintTo(const change& c, std::ostream* os)
{
    *os << "{" << quote(c.Path) << ", old " << quote(c.Old) << ", new " << quote(c.New) << "}";
}

inline void PrintTo(const sessionLocation& s, std::ostream* os)
{
    *os << "{" << quote(s.Path) << (s.Portable ? ", portable}" : ", external}");
}

}  // namespace launcher::updates

namespace launcher::updates::testing {

inline const fs::path kDriver = VARDENNE_TRANSACTION_DRIVER;

// The package files of a staged or installed folder with their digests, read from its
// manifest with the manifest's own digest added.
inline std::map<std::string, std::string> manifestFiles(const fs::path& dir)
{
    const std::string bytes = readFile(dir / "package-manifest.json");
    std::map<std::string, std::string> out{{"package-manifest.json", digestBytes(bytes)}};
    const json manifest = json::parse(bytes);
    for (const json& f : manifest.at("files")) {
        out[f.at("path").get<std::string>()] = f.at("sha256").get<std::string>();
    }
    return out;
}

// Where installations are made: /dev/shm, where flushes cost nothing (no test here simulates a
// power loss), when the machine has it and runs programs from it; else /tmp.
inline fs::path scratchBase()
{
    struct statvfs fs {};
    return ::statvfs("/dev/shm", &fs) == 0 && !(fs.f_flag & ST_NOEXEC) && !(fs.f_flag & ST_RDONLY) ? "/dev/shm"
                                                                                                   : "/tmp";
}

class Installation {
public:
    // Stages both releases into a new scratch folder in `base`: release 1 as the installation,
    // and `next` (release 2, or a variant of it) as its stage.
    explicit Installation(const fs::path& base = scratchBase(), const std::string& next = "release_2") : dir_(base)
    {
        for (const auto& [variant, path] : {std::pair<std::string, fs::path>{"release_1", root}, {next, stage}}) {
            const Fixture f = fixture(variant);
            Result<Manifest> m = StageArchive(Context(), f.archive, path, f.identity);
            if (m.err) {
                throw std::runtime_error("cannot stage " + variant + ": " + m.err.message());
            }
            if (path == stage) {
                update = f.identity;
                update.ManifestSHA256 = m.value.SHA256;
            }
        }
        oldFiles = manifestFiles(root);
        newFiles = manifestFiles(stage);
    }

    // A copy of another installation, with its update folder as it is.
    Installation(const Installation& from, const fs::path& base)
        : dir_(base), update(from.update), oldFiles(from.oldFiles), newFiles(from.newFiles)
    {
        fs::copy(from.dir_.path(), dir_.path(), fs::copy_options::recursive);
    }

    // Every package path of either release.
    std::set<std::string> paths() const
    {
        std::set<std::string> out;
        for (const auto* files : {&oldFiles, &newFiles}) {
            for (const auto& [path, digest] : *files) {
                out.insert(path);
            }
        }
        return out;
    }

    // The digest of every package path of either release as installed now; "" when absent.
    std::map<std::string, std::string> installed() const
    {
        std::map<std::string, std::string> out;
        for (const std::string& path : paths()) {
            out[path] = fs::exists(root / path) ? digestBytes(readFile(root / path)) : "";
        }
        return out;
    }

    // What is installed once release 1 or release 2 is complete.
    std::map<std::string, std::string> release(int n) const
    {
        std::map<std::string, std::string> out;
        for (const std::string& path : paths()) {
            const auto& files = n == 1 ? oldFiles : newFiles;
            out[path] = files.contains(path) ? files.at(path) : "";
        }
        return out;
    }

    // The update's identity as the driver program reads it.
    std::string identityJSON() const
    {
        return json{{"size", update.Size},
                    {"sha256", update.SHA256},
                    {"source_revision", update.SourceRevision},
                    {"runtime_sha256", update.RuntimeSHA256},
                    {"manifest_sha256", update.ManifestSHA256}}
            .dump();
    }

    // The transaction folders in the update folder.
    std::set<std::string> transactionFolders() const
    {
        std::set<std::string> out;
        if (fs::exists(root / ".vardenne-update")) {
            for (const auto& e : fs::directory_iterator(root / ".vardenne-update")) {
                if (e.path().filename().string().starts_with("txn-")) {
                    out.insert(".vardenne-update/" + e.path().filename().string());
                }
            }
        }
        return out;
    }

    std::string journalText() const { return readFile(root / ".vardenne-update" / "journal.json"); }

private:
    TempDir dir_;

public:
    const fs::path root = dir_.path() / "Vardenne";
    const fs::path stage = dir_.path() / "stage";
    // The player state folder, inside the installation: recorded as a portable path.
    const fs::path state = root / "user" / "vardenne";
    const fs::path& scratch() const { return dir_.path(); }
    Identity update;  // the stage's identity, its manifest digest set
    std::map<std::string, std::string> oldFiles;
    std::map<std::string, std::string> newFiles;
};

// How a program ended and what it wrote.
struct Ran {
    int status = 0;  // exit status; -1 after a signal
    int signal = 0;  // the signal that ended it
    std::string out;
    std::string err;
};

inline Ran run(const std::string& program, std::vector<std::string> args)
{
    Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    Ran ran;
    Result<std::unique_ptr<ChildProcess>> child =
        ChildProcess::start(cmd, {.pipeOutput = true, .errorSink = [&](std::string_view s) { ran.err += s; }});
    if (child.err) {
        ADD_FAILURE() << child.err.message();
        ran.status = -1;
        return ran;
    }
    char buf[4096];
    for (;;) {
        Result<size_t> n = child.value->readOutput(buf, sizeof buf);
        if (n.err || n.value == 0) {
            break;
        }
        ran.out.append(buf, n.value);
    }
    if (Error err = child.value->wait()) {
        const ExitError* exit = as<ExitError>(err);
        ran.status = exit ? exit->status() : -1;
        ran.signal = exit ? exit->signal() : 0;
    }
    return ran;
}

inline Ran runDriver(std::vector<std::string> args)
{
    return run(kDriver, std::move(args));
}

}  // namespace launcher::updates::testing

// Downloads a generated release package from the loopback release server and stages it, and
// hashes the same archive with a plain SHA-256 pass; prints the speed of each and their ratios
// to the plain hash. A small package runs first, so that the peak memory after it and after
// the large one show whether memory grows with the archive (it must not: everything is
// streamed).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "internal/updates/package.h"
#include "internal/updates/tests/release_server.h"

namespace {

using namespace launcher;
using namespace launcher::updates;
using namespace launcher::updates::testing;
using json = nlohmann::json;

double peakMiB()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ends the run (and removes its files) when a step fails.
void check(const Error& err, const char* what)
{
    if (err) {
        throw std::runtime_error(std::string(what) + ": " + err.message());
    }
}

// Writes a package with about `mib` MiB of payload; its release identity.
Identity makePackage(const fs::path& archive, int mib)
{
    Command cmd;
    cmd.program = VARDENNE_PYTHON;
    cmd.args = {"-B", VARDENNE_PACKAGE_TOOL, "package", archive.string(), "--payload-mib", std::to_string(mib)};
    Result<std::unique_ptr<ChildProcess>> child =
        ChildProcess::start(cmd, {.pipeOutput = true, .errorSink = [](std::string_view s) {
                                      std::fwrite(s.data(), 1, s.size(), stderr);
                                  }});
    check(child.err, "package tool");
    std::string out;
    char buf[4096];
    for (Result<size_t> n; (n = child.value->readOutput(buf, sizeof buf)).value > 0;) {
        out.append(buf, n.value);
    }
    check(child.value->wait(), "package tool");
    const json id = json::parse(out);
    Identity identity;
    identity.Size = id.at("size").get<int64_t>();
    identity.SHA256 = id.at("sha256").get<std::string>();
    identity.SourceRevision = id.at("source_revision").get<std::string>();
    identity.RuntimeSHA256 = id.at("runtime_sha256").get<std::string>();
    return identity;
}

struct Speeds {
    double hash = 0;
    double download = 0;
    double stage = 0;
};

Speeds run(const fs::path& dir, int mib, int round)
{
    const fs::path work = dir / ("round-" + std::to_string(round));
    fs::create_directory(work);
    const fs::path archive = work / std::string(kArchiveAssetName);
    const Identity identity = makePackage(archive, mib);
    const double megabytes = static_cast<double>(identity.Size) / 1e6;

    ReleaseServer server(work / "server");
    fs::create_directory(work / "server");
    Release release;
    release.Tag = "v1.0." + std::to_string(round);
    release.URL = assetURL(release.Tag, kArchiveAssetName);
    release.Identity = identity;
    server.serveFile(release.URL, archive);
    server.start();

    Speeds s;
    // The plain hash first: it also brings the archive into the page cache for the server.
    auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<HostFile>> file = HostFile::openRead(archive);
    check(file.err, "open");
    const HashResult plain = hashReader(Context(), *file.value);
    check(plain.err, "hash");
    s.hash = megabytes / secondsSince(start);
    if (plain.digest != identity.SHA256) {
        throw std::runtime_error("the plain hash differs from the package tool's");
    }

    const fs::path downloaded = work / "download.zip";
    start = std::chrono::steady_clock::now();
    check(DownloadRelease(Context(), downloaded, nullptr, release), "download");
    s.download = megabytes / secondsSince(start);

    start = std::chrono::steady_clock::now();
    Result<Manifest> staged = StageArchive(Context(), downloaded, work / "stage", identity);
    check(staged.err, "stage");
    s.stage = megabytes / secondsSince(start);
    std::printf("%6.1f MiB archive: sha256 %7.1f MB/s, download %7.1f MB/s (%.2f of the hash), "
                "stage %7.1f MB/s (%.2f of the hash); peak memory %.1f MiB\n",
                static_cast<double>(identity.Size) / (1 << 20), s.hash, s.download, s.download / s.hash, s.stage,
                s.stage / s.hash, peakMiB());
    std::fflush(stdout);
    fs::remove_all(work);
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
    if (mib < 16 || mib > 1000) {
        std::fprintf(stderr, "usage: %s [MiB of payload, 16 to 1000; default 256]\n", argv[0]);
        return 2;
    }
    double small = 0;
    double large = 0;
    try {
        TempDir dir;
        run(dir.path(), 16, 0);
        small = peakMiB();
        run(dir.path(), mib, 1);
        large = peakMiB();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::printf("peak memory: %.1f MiB after the 16 MiB package, %.1f MiB after the %d MiB one (grew %.1f MiB)\n",
                small, large, mib, large - small);
    return 0;
}

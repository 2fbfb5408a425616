// Shared pieces of the release channel tests: releases made of real bytes, receipts signed
// with the release signing tool and the keys of the test build.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/updates/digest.h"
#include "internal/updates/release.h"

namespace launcher {

// Errors print as their text in test failures.
inline void PrintTo(const Error& err, std::ostream* os)
{
    *os << quote(err.message());
}

}  // namespace launcher

namespace launcher::updates::testing {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Made at build time: the authority, the server's certificate, the signing key of the test
// build ("release.pem") and an unrelated one ("other.pem").
inline const fs::path kPki = VARDENNE_TEST_PKI;

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/vardenne-release-test-XXXXXX";
        if (!::mkdtemp(pattern)) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void writeFile(const fs::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

// Runs a program and returns its standard output; a failure of the program fails the test.
inline std::string runProgram(const std::string& program, std::vector<std::string> args)
{
    Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    std::string errors;
    Result<std::unique_ptr<ChildProcess>> child =
        ChildProcess::start(cmd, {.pipeOutput = true, .errorSink = [&](std::string_view s) { errors += s; }});
    if (child.err) {
        ADD_FAILURE() << child.err.message();
        return {};
    }
    std::string out;
    char buf[4096];
    for (;;) {
        Result<size_t> n = child.value->readOutput(buf, sizeof buf);
        if (n.err || n.value == 0) {
            break;
        }
        out.append(buf, n.value);
    }
    if (Error err = child.value->wait()) {
        ADD_FAILURE() << program << ": " << err.message() << "\n" << errors;
    }
    return out;
}

// The content of a "release-verification.json.sig" asset, made by the release signing tool.
inline std::string signReceipt(const fs::path& scratch, const std::string& keyName, const std::string& tag,
                               std::string_view receipt)
{
    const fs::path file = scratch / "receipt-to-sign";
    writeFile(file, receipt);
    return runProgram(VARDENNE_RELEASE_SIGNER, {"sign", (kPki / keyName).string(), tag, file.string()});
}

inline std::string digestOf(std::string_view bytes)
{
    return "sha256:" + digestBytes(bytes);
}

// An entry of a release's "assets" that describes `bytes` at the asset's expected address.
inline json assetEntry(std::string_view tag, std::string_view name, std::string_view bytes)
{
    return {{"name", name},
            {"size", bytes.size()},
            {"digest", digestOf(bytes)},
            {"browser_download_url", assetURL(tag, name)},
            {"content_type", "application/octet-stream"}};
}

inline const std::string kSourceRevision = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kRuntimeDigest = digestBytes("vardenne-runtime.exe");

// The receipt of a package whose archive is `archive`.
inline json receiptFor(std::string_view archive)
{
    return {{"source_revision", kSourceRevision},
            {"runtime_build",
             {{"game_profile", "vardenne"}, {"runtime_abi", "vardenne-native-1"}, {"runtime_sha256", kRuntimeDigest}}},
            {"archive", "vardenne-quill-windows.zip"},
            {"archive_sha256", digestBytes(archive)},
            {"archive_bytes", archive.size()}};
}

}  // namespace launcher::updates::testing

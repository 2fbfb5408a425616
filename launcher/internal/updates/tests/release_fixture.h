// Shared pieces of the release channel tests: releases made of real bytes, receipts signed
// with the release signing tool and the keys of the test build.
#pragma once

#include "internal/updates/digest.h"
#include "internal/updates/release.h"
#include "test_files.h"

namespace launcher::updates::testing {

// Made at build time: the authority, the server's certificate, the signing key of the test
// build ("release.pem") and an unrelated one ("other.pem").
inline const fs::path kPki = VARDENNE_TEST_PKI;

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

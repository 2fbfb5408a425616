// Release packages: the paths a package may own, its manifest, staging a downloaded archive
// into a new folder, and verifying a folder (a stage or the installation) against its manifest.
//
// An archive holds one root folder, "Vardenne/"; package paths are relative to it, use "/" and
// are case-sensitive, but no two may differ only in letter case, and every path must be a safe
// Windows file name (packages are for Windows). A path is package-owned when its first
// component is "bin", "_internal" or "notices", or when it is one of the package's root files.
// "package-manifest.json" lists every other package file with its SHA-256.
//
// Archives and package files are streamed and hashed as they are read or written, never held
// in memory; only the two small JSON files are read whole, at most 4 MiB each.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file.h"
#include "release.h"

namespace launcher::updates {

inline constexpr std::string_view kArchiveRoot = "Vardenne/";
inline constexpr std::string_view kManifestPath = "package-manifest.json";
inline constexpr std::string_view kRuntimePath = "bin/vardenne-runtime.exe";
inline constexpr std::string_view kRuntimeReceiptPath = "bin/runtime-build.json";
// The files every package has, in the order they are checked.
inline constexpr std::array<std::string_view, 5> kRequiredFiles = {
    "Vardenne.exe", "Play Vardenne.exe", "bin/vardenne-worker.exe", kRuntimePath, kRuntimeReceiptPath};

inline constexpr std::string_view kProduct = "Vardenne";
inline constexpr std::string_view kLauncherPrefix = "Quill / Lantern v2.";
// The update recovery version a package must have to be installed.
inline constexpr std::string_view kUpdateABI = "vardenne-update-2";

inline constexpr int64_t kArchiveEntryLimit = 10000;
inline constexpr int64_t kPackageFileLimit = 1024 * 1024 * 1024;
inline constexpr int64_t kExpandedLimit = int64_t{4} * 1024 * 1024 * 1024;
inline constexpr int64_t kPackageMetadataLimit = 4 * 1024 * 1024;
inline constexpr size_t kManifestFileLimit = 9999;

inline const Error ErrUncleanPackage = newError("package is not a clean dedicated Vardenne Quill build");
inline const Error ErrPackageReleaseMismatch = newError("package source or runtime does not match the release");
inline const Error ErrManifestLength = newError("invalid package manifest length");
inline const Error ErrInvalidReleaseIdentity = newError("invalid release identity");
inline const Error ErrArchiveSizeOrType = newError("archive size or type does not match release");
inline const Error ErrArchiveDigest = newError("archive SHA256 does not match release");
inline const Error ErrArchiveEntryCount = newError("invalid archive entry count");
inline const Error ErrUnexpectedArchiveRoot = newError("unexpected archive root");
inline const Error ErrArchiveFileSize = newError("archive file exceeds size limit");
inline const Error ErrArchiveExpandedSize = newError("archive exceeds expanded size limit");
inline const Error ErrManifestMissing = newError("package manifest is missing");
inline const Error ErrManifestDigest = newError("manifest SHA256 differs from verified release metadata");
inline const Error ErrManifestFileIdentity = newError("invalid manifest file identity");
inline const Error ErrDuplicateManifestPath = newError("duplicate manifest path");
inline const Error ErrUnmanifestedFiles = newError("archive contains unmanifested files");
inline const Error ErrRuntimeHash = newError("runtime hash differs from manifest");
inline const Error ErrRuntimeReceipt = newError("runtime receipt differs from package manifest");
inline const Error ErrExpandedFileSize = newError("expanded file size differs from archive metadata");
inline const Error ErrPackageMetadataTooLarge = newError("package metadata is too large");
inline const Error ErrStageManifestChanged = newError("stage manifest changed after archive verification");
inline const Error ErrInstalledIdentity = newError("invalid installed build identity");
inline const Error ErrDirectoryEntry = newError("invalid directory manifest entry");
inline const Error ErrInstalledRuntime = newError("installed runtime differs from manifest");
inline const Error ErrInstalledReceipt = newError("installed runtime receipt differs from manifest");
inline const Error ErrUpdateMetadataType = newError("invalid update metadata size or type");
inline const Error ErrUpdateMetadataTooLarge = newError("update metadata is too large");
inline const Error ErrPackageFileTooLarge = newError("package file exceeds size limit");

// "bin/runtime-build.json", and the manifest's "runtime_build".
struct RuntimeIdentity {
    std::string Profile;  // "game_profile"
    std::string ABI;      // "runtime_abi"
    std::string SHA256;   // "runtime_sha256"

    friend bool operator==(const RuntimeIdentity&, const RuntimeIdentity&) = default;
};

// A file the manifest lists.
struct File {
    std::string Path;    // "path"
    std::string SHA256;  // "sha256"
};

// "package-manifest.json".
struct Manifest {
    std::string SHA256;  // of the manifest's bytes; set by whoever read them
    std::string Product;
    std::string Launcher;
    std::string UpdateABI;
    std::string SourceRevision;
    bool SourceDirty = false;
    std::string RuntimeSHA256;
    RuntimeIdentity RuntimeBuild;
    std::vector<File> Files;  // every package file but the manifest
};

// None when `path` is a safe package-owned path; otherwise why not.
Error packagePath(std::string_view path);

// Decodes a manifest (a leading byte-order mark is dropped) and checks that it describes a clean
// build of the identity's source revision and runtime, with 1 to 9,999 files. The result's
// SHA256 is left empty.
Result<Manifest> decodeManifest(std::string_view bytes, const Identity& identity);

// Decodes "bin/runtime-build.json" (a leading byte-order mark is dropped).
Result<RuntimeIdentity> decodeRuntimeIdentity(std::string_view bytes);

struct HashResult {
    std::string digest;  // 64 lower-case hexadecimal digits
    int64_t n = 0;       // bytes read
    Error err;           // of the copy
};

// Hashes everything `reader` gives, read through the context: the copy stops when it ends.
HashResult hashReader(const Context& ctx, Reader& reader);

// Reads a small update file (a manifest, a receipt, a journal): a regular file of at most
// 4 MiB, reached without links.
Result<std::string> readSmall(Root& root, std::string_view rel);

// The digest of a package file of at most 1 GiB, reached without links; an empty digest and no
// error when it does not exist.
Result<std::string> fileHash(const Context& ctx, Root& root, std::string_view rel);

struct DirectoryFiles {
    std::map<std::string, std::string> files;  // package path to digest, the manifest included
    Manifest manifest;
};

// Verifies a folder (a stage or an installation) against its manifest. With an identity, the
// manifest must be the one that was staged for it (`ManifestSHA256`); without one, the
// manifest's own source revision and runtime digest stand in for it.
Result<DirectoryFiles> directoryFiles(const Context& ctx, Root& root, const std::optional<Identity>& identity);

// Verifies the archive at `archive` against the release's identity and unpacks it into the new
// folder `stage`, whose parent must exist. The manifest is checked on the way, and every file
// against it. A file whose archive entry marks it executable for its owner, group or others is
// created 0700, every other one 0600. On failure nothing of the stage folder remains; the
// archive is never changed.
Result<Manifest> StageArchive(const Context& ctx, const std::filesystem::path& archive,
                              const std::filesystem::path& stage, const Identity& identity);

}  // namespace launcher::updates

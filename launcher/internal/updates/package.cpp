#include "package.h"

#include <set>
#include <vector>

#include "digest.h"
#include "guard.h"

namespace launcher::updates {

namespace {

constexpr size_t kChunkSize = 256 * 1024;

}  // namespace

HashResult hashReader(const Context& ctx, Reader& reader)
{
    sha256Writer digest;
    contextReader bounded(ctx, reader);
    std::vector<char> chunk(kChunkSize);
    const CopyResult copied = copyBuffer(digest, bounded, chunk);
    return {digest.hexDigest(), copied.n, copied.err};
}

Result<std::string> readSmall(Root& root, std::string_view rel)
{
    if (Error err = noLinks(root, rel)) {
        return {{}, err};
    }
    Result<std::unique_ptr<HostFile>> file = root.openFile(rel, Root::Access::read);
    if (file.err) {
        return {{}, file.err};
    }
    Result<FileInfo> info = file.value->stat();
    if (info.err) {
        return {{}, info.err};
    }
    if (info.value.type != FileType::regular || info.value.size > kPackageMetadataLimit) {
        return {{}, ErrUpdateMetadataType};
    }
    Result<std::string> bytes = readAtMost(*file.value, kPackageMetadataLimit + 1);
    if (!bytes.err && static_cast<int64_t>(bytes.value.size()) > kPackageMetadataLimit) {
        return {{}, ErrUpdateMetadataTooLarge};
    }
    return bytes;
}

Result<std::string> fileHash(const Context& ctx, Root& root, std::string_view rel)
{
    if (Error err = noLinks(root, rel)) {
        return {{}, err};
    }
    Result<std::unique_ptr<HostFile>> file = root.openFile(rel, Root::Access::read);
    if (file.err) {
        return notExist(file.err) ? Result<std::string>{} : Result<std::string>{{}, file.err};
    }
    Result<FileInfo> info = file.value->stat();
    if (info.err) {
        return {{}, info.err};
    }
    if (info.value.type != FileType::regular || info.value.size > kPackageFileLimit) {
        return {{}, errorf("not a regular package file: %s", rel)};
    }
    limitReader limited(*file.value, kPackageFileLimit + 1);
    HashResult hashed = hashReader(ctx, limited);
    if (hashed.n > kPackageFileLimit) {
        return {{}, ErrPackageFileTooLarge};
    }
    return {std::move(hashed.digest), hashed.err};
}

Result<DirectoryFiles> directoryFiles(const Context& ctx, Root& root, const std::optional<Identity>& identity)
{
    Result<std::string> raw = readSmall(root, kManifestPath);
    if (raw.err) {
        return {{}, raw.err};
    }
    const std::string manifestDigest = digestBytes(raw.value);
    if (identity && manifestDigest != identity->ManifestSHA256) {
        return {{}, ErrStageManifestChanged};
    }
    Manifest manifest;
    std::optional<bool> dirty;
    if (Error err = decodeManifestFields(raw.value, manifest, dirty)) {
        return {{}, err};
    }
    if (!validHex(manifest.SourceRevision, 20) || !validHex(manifest.RuntimeSHA256, 32)) {
        return {{}, ErrInstalledIdentity};
    }
    Identity expected;
    if (identity) {
        expected = *identity;
    } else {
        expected.SourceRevision = manifest.SourceRevision;
        expected.RuntimeSHA256 = manifest.RuntimeSHA256;
    }
    if (Error err = checkManifest(manifest, dirty, expected)) {
        return {{}, err};
    }
    manifest.SHA256 = manifestDigest;

    DirectoryFiles out;
    out.files.emplace(kManifestPath, manifestDigest);
    std::set<std::string> seen;
    for (const File& f : manifest.Files) {
        if (Error err = packagePath(f.Path)) {
            return {{}, err};
        }
        if (f.Path == kManifestPath || !seen.insert(upperCase(f.Path)).second || !validHex(f.SHA256, 32)) {
            return {{}, ErrDirectoryEntry};
        }
        Result<std::string> digest = fileHash(ctx, root, f.Path);
        if (digest.err) {
            return {{}, digest.err};
        }
        if (digest.value != f.SHA256) {
            return {{}, errorf("package file is missing or modified: %s", f.Path)};
        }
        out.files.emplace(f.Path, f.SHA256);
    }
    for (std::string_view required : kRequiredFiles) {
        if (!out.files.contains(std::string(required))) {
            return {{}, errorf("required installed file is missing: %s", required)};
        }
    }
    if (out.files.at(std::string(kRuntimePath)) != manifest.RuntimeSHA256) {
        return {{}, ErrInstalledRuntime};
    }
    Result<std::string> receiptBytes = readSmall(root, kRuntimeReceiptPath);
    if (receiptBytes.err) {
        return {{}, receiptBytes.err};
    }
    Result<RuntimeIdentity> receipt = decodeRuntimeIdentity(receiptBytes.value);
    if (receipt.err) {
        return {{}, receipt.err};
    }
    if (receipt.value != manifest.RuntimeBuild) {
        return {{}, ErrInstalledReceipt};
    }
    out.manifest = std::move(manifest);
    return {std::move(out), {}};
}

}  // namespace launcher::updates

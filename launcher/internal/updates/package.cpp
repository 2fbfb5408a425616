/*
 * Verifies a package folder against the manifest inside it, and decodes and checks manifests and
 * runtime receipts given as bytes. directoryFiles drives the folder check: it reads the manifest
 * with readSmall, decodes and checks it, then passes each listed path through packagePath before
 * fileHash opens the file, and last compares the runtime and its receipt with the manifest. The
 * first failure ends the check, and no partial result is returned. decodeManifest runs the same
 * decoding and checks for a caller that already has the bytes and an identity.
 */
#include "package.h"

#include <set>
#include <vector>

#include "digest.h"
#include "guard.h"
#include "jsonread.h"

namespace launcher::updates {

namespace {

// The buffer hashReader reuses for a whole stream, so the memory it needs does not grow with the
// file.
constexpr size_t kChunkSize = 256 * 1024;

// The package's own files at its root.
constexpr std::array<std::string_view, 7> kRootFiles = {
    "Vardenne.exe", "Play Vardenne.exe", "Vardenne Legacy.exe", "LICENSE", "QUICKSTART.txt",
    "README-Vardenne.txt", kManifestPath};
// Folders whose whole content the package owns.
constexpr std::array<std::string_view, 3> kOwnedFolders = {"bin", "_internal", "notices"};

bool validUtf8(std::string_view s)
{
    uint32_t cp;
    for (size_t i = 0, n; i < s.size(); i += n) {
        if ((n = decodeUtf8(s, i, cp)) == 0) {
            return false;
        }
    }
    return true;
}

// Device names Windows reserves in every folder, whatever follows them after a dot.
bool reservedName(std::string_view component)
{
    const std::string stem = upperCase(component.substr(0, component.find('.')));
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (stem == name) {
            return true;
        }
    }
    if (!stem.starts_with("COM") && !stem.starts_with("LPT")) {
        return false;
    }
    const std::string_view digit = std::string_view(stem).substr(3);
    // "COM1" to "COM9" and "LPT1" to "LPT9" are reserved, while "COM", "COM0" and "COMMAND" leave
    // a rest that fails this test and the next.
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') {
        return true;
    }
    return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

Error decodeRuntimeObject(const json& v, std::string_view field, RuntimeIdentity& out)
{
    if (v.is_null()) {
        return {};
    }
    if (!v.is_object()) {
        return typeError(v, field, "object");
    }
    Error err = readString(v, "game_profile", out.Profile);
    err = err ? err : readString(v, "runtime_abi", out.ABI);
    return err ? err : readString(v, "runtime_sha256", out.SHA256);
}

// An absent member leaves its string empty without an error. directoryFiles refuses both cases:
// packagePath rejects an empty path and validHex an empty digest.
Error decodeFile(const json& v, File& out)
{
    Error err = readString(v, "path", out.Path);
    return err ? err : readString(v, "sha256", out.SHA256);
}

// The manifest's fields, and whether "source_dirty" was there.
Error decodeManifestFields(std::string_view bytes, Manifest& m, std::optional<bool>& dirty)
{
    Result<json> doc = parseJSON(dropByteOrderMark(bytes));
    if (doc.err) {
        return doc.err;
    }
    const json& v = doc.value;
    if (v.is_null()) {
        return {};
    }
    if (!v.is_object()) {
        return typeError(v, "the package manifest", "object");
    }
    Error err = readString(v, "product", m.Product);
    err = err ? err : readString(v, "launcher", m.Launcher);
    err = err ? err : readString(v, "update_abi", m.UpdateABI);
    err = err ? err : readString(v, "source_revision", m.SourceRevision);
    err = err ? err : readOptionalBool(v, "source_dirty", dirty);
    err = err ? err : readString(v, "runtime_sha256", m.RuntimeSHA256);
    if (const json* build = member(v, "runtime_build"); !err && build) {
        err = decodeRuntimeObject(*build, "\"runtime_build\"", m.RuntimeBuild);
    }
    if (const json* files = member(v, "files"); !err && files) {
        err = readObjects(*files, "\"files\"", "file", m.Files, decodeFile);
    }
    m.SourceDirty = dirty.value_or(false);
    return err;
}

// The manifest's checks against the identity's source revision and runtime digest.
Error checkManifest(const Manifest& m, const std::optional<bool>& dirty, const Identity& identity)
{
    if (m.Product != kProduct || !m.Launcher.starts_with(kLauncherPrefix) || dirty != false) {
        return ErrUncleanPackage;
    }
    // The manifest gives the runtime digest twice, and both must agree with each other and with
    // the identity.
    if (m.SourceRevision != identity.SourceRevision || m.RuntimeSHA256 != identity.RuntimeSHA256 ||
        m.RuntimeBuild.SHA256 != m.RuntimeSHA256 || m.RuntimeBuild.Profile != kGameProfile ||
        m.RuntimeBuild.ABI != kRuntimeABI) {
        return ErrPackageReleaseMismatch;
    }
    if (m.Files.empty() || m.Files.size() > kManifestFileLimit) {
        return ErrManifestLength;
    }
    return {};
}

}  // namespace

Error packagePath(std::string_view path)
{
    if (path.empty() || !validUtf8(path) || path.find_first_of("\\:<>\"|?*") != path.npos) {
        return errorf("unsafe package path %q", path);
    }
    std::string_view rest = path;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
            component.back() == ' ') {
            return errorf("unsafe package component %q", component);
        }
        for (char c : component) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                return newError("control character in package path");
            }
        }
        if (reservedName(component)) {
            return errorf("reserved Windows filename %q", component);
        }
        if (slash == rest.npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    const std::string_view first = path.substr(0, path.find('/'));
    for (std::string_view folder : kOwnedFolders) {
        if (first == folder) {
            return {};
        }
    }
    // kRootFiles holds the manifest's own path, so it passes here; directoryFiles has to refuse it
    // as a listed entry itself.
    for (std::string_view file : kRootFiles) {
        if (path == file) {
            return {};
        }
    }
    return errorf("path is not package-owned: %q", path);
}

Result<Manifest> decodeManifest(std::string_view bytes, const Identity& identity)
{
    Manifest m;
    std::optional<bool> dirty;
    Error err = decodeManifestFields(bytes, m, dirty);
    // A null document decodes without an error but leaves Product empty, so it is refused here as
    // an unclean package.
    err = err ? err : checkManifest(m, dirty, identity);
    if (err) {
        return {{}, err};
    }
    return {std::move(m), {}};
}

Result<RuntimeIdentity> decodeRuntimeIdentity(std::string_view bytes)
{
    Result<json> doc = parseJSON(dropByteOrderMark(bytes));
    if (doc.err) {
        return {{}, doc.err};
    }
    RuntimeIdentity out;
    if (Error err = decodeRuntimeObject(doc.value, "the runtime receipt", out)) {
        return {{}, err};
    }
    return {std::move(out), {}};
}

// On an error the digest still comes back, covering the bytes copied up to then, so callers must
// look at `err` before using it.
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
    // The open file is asked, not the path, so type and size describe the same file that is then
    // read.
    Result<FileInfo> info = file.value->stat();
    if (info.err) {
        return {{}, info.err};
    }
    if (info.value.type != FileType::regular || info.value.size > kPackageMetadataLimit) {
        return {{}, ErrUpdateMetadataType};
    }
    // One byte over the limit is asked for, so that a file that grew after stat shows: 4,194,304
    // bytes are accepted, 4,194,305 are an error.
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
        // directoryFiles relies on the empty digest: it cannot equal a listed one, so an absent
        // file is reported there as missing or modified.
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
    // Taken over the raw bytes, a byte-order mark included, and compared with the identity before
    // anything is parsed.
    const std::string manifestDigest = digestBytes(raw.value);
    if (identity && manifestDigest != identity->ManifestSHA256) {
        return {{}, ErrStageManifestChanged};
    }
    Manifest manifest;
    std::optional<bool> dirty;
    if (Error err = decodeManifestFields(raw.value, manifest, dirty)) {
        return {{}, err};
    }
    // Without an identity the manifest is compared with its own two values below, which would hold
    // for any text, so their form is checked first. The 32 is the length of a SHA-256 digest in
    // bytes, written as 64 digits.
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
    // Even when the revision and runtime digest are the manifest's own, this still tests the
    // product, the launcher, the dirty flag, the runtime's profile and ABI, and the number of
    // files.
    if (Error err = checkManifest(manifest, dirty, expected)) {
        return {{}, err};
    }
    manifest.SHA256 = manifestDigest;

    DirectoryFiles out;
    // The manifest cannot list its own digest, so its entry is added here, and the loop refuses a
    // list that names it.
    out.files.emplace(kManifestPath, manifestDigest);
    std::set<std::string> seen;
    for (const File& f : manifest.Files) {
        if (Error err = packagePath(f.Path)) {
            return {{}, err};
        }
        // Upper-casing makes "bin/A.dll" and "bin/a.dll" one path, as they are on Windows. An
        // empty digest must be refused here: fileHash gives an empty one for a missing file, and
        // the two would match.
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
    // An entry gets into `out.files` after its digest has matched, so finding a path there means
    // it is both listed and intact.
    for (std::string_view required : kRequiredFiles) {
        if (!out.files.contains(std::string(required))) {
            return {{}, errorf("required installed file is missing: %s", required)};
        }
    }
    // at() finds its key because kRuntimePath is one of the required files checked just above. The
    // comparison ties the runtime on disk to the digest the manifest declares for the build.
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
    // The loop has matched the receipt's bytes with their listed digest; this compares what they
    // say, in all three fields. A null receipt decodes to empty fields and fails here, since
    // RuntimeBuild holds a checked digest.
    if (receipt.value != manifest.RuntimeBuild) {
        return {{}, ErrInstalledReceipt};
    }
    out.manifest = std::move(manifest);
    return {std::move(out), {}};
}

}  // namespace launcher::updates

// A package's manifest, its runtime receipt and the paths it may own: the checks on their bytes,
// without the file system. Staging and folder verification (package.cpp) read the bytes.
#include <optional>

#include "digest.h"
#include "jsonread.h"
#include "package.h"

namespace launcher::updates {

namespace {

// The package's own files at its root.
constexpr std::array<std::string_view, 7> kRootFiles = {
    "Vardenne.exe", "Play Vardenne.exe", "Vardenne Legacy.exe", "LICENSE", "QUICKSTART.txt",
    "README-Vardenne.txt", kManifestPath};
// Folders whose whole content the package owns.
constexpr std::array<std::string_view, 3> kOwnedFolders = {"bin", "_internal", "notices"};

// Steps through `s` by the length decodeUtf8 gives for each sequence; a length of 0 marks a
// malformed one and ends the check. An empty string passes, so packagePath tests for that itself.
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
    // The part before the first dot is what counts: "nul.tar.gz" gives "NUL". Without a dot, find
    // returns npos and the whole component is the stem.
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
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') {
        return true;
    }
    // Superscript one, two and three are reserved as port digits too. Each takes two bytes in
    // UTF-8, so the one-character test above cannot match them.
    return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

// Reads both the manifest's "runtime_build" and the whole receipt; `field` names the one an error
// is about. A null value leaves `out` as it is without an error, so callers must compare the
// result with what they expect.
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

Error decodeFile(const json& v, File& out)
{
    Error err = readString(v, "path", out.Path);
    return err ? err : readString(v, "sha256", out.SHA256);
}

}  // namespace

// The first failing read is the error kept, and the reads after it are skipped, so `m` may be
// partly filled on failure. An absent member is no error here; judging the values is left to
// checkManifest.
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
    // Absent and false look the same in SourceDirty; `dirty` keeps them apart for checkManifest.
    m.SourceDirty = dirty.value_or(false);
    return err;
}

Error checkManifest(const Manifest& m, const std::optional<bool>& dirty, const Identity& identity)
{
    // An empty `dirty` compares unequal to false, so a manifest without "source_dirty" is refused
    // just like one that says true.
    if (m.Product != kProduct || !m.Launcher.starts_with(kLauncherPrefix) || dirty != false) {
        return ErrUncleanPackage;
    }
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

Error packagePath(std::string_view path)
{
    // Backslash and colon are refused here because Windows reads them as a separator and as a
    // drive or stream mark, which the splitting at "/" below would not see.
    if (path.empty() || !validUtf8(path) || path.find_first_of("\\:<>\"|?*") != path.npos) {
        return errorf("unsafe package path %q", path);
    }
    std::string_view rest = path;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        // The empty test must come first, as back() needs a character; it catches a leading,
        // doubled or trailing slash. Windows drops trailing dots and spaces, so "bin/a.dll." would
        // otherwise name the same file as "bin/a.dll".
        if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
            component.back() == ' ') {
            return errorf("unsafe package component %q", component);
        }
        for (char c : component) {
            // The cast keeps the bytes of non-ASCII characters, negative where char is signed,
            // from counting as control characters.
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
    // Folders match on the first component and root files on the whole path, both
    // case-sensitively: "bin/x.dll" passes, "Bin/x.dll" and "LICENSE/x" do not.
    const std::string_view first = path.substr(0, path.find('/'));
    for (std::string_view folder : kOwnedFolders) {
        if (first == folder) {
            return {};
        }
    }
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

}  // namespace launcher::updates

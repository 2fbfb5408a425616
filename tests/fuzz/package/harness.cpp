// The updater's package checks on bytes: a package path, a package manifest or a runtime receipt
// ("bin/runtime-build.json"), by the selector byte's value modulo 3. A manifest is checked against
// the source revision and runtime digest it names itself, as an installed folder is verified
// without a release, or (bit 4 of the selector) against those of the packaging tool's test
// packages; every path of a manifest that decodes is checked as staging checks it.
#include <string>

#include "fuzz_target.h"
#include "internal/updates/digest.h"
#include "internal/updates/package.h"

namespace {

using namespace launcher;
using namespace launcher::updates;

// A path packagePath accepted: "/"-separated names, none empty, "." or "..", none with a
// character Windows refuses in a name.
void CheckAccepted(std::string_view path)
{
    FUZZ_CHECK(!path.empty() && path.front() != '/' && path.back() != '/');
    FUZZ_CHECK(path.find_first_of("\\:<>\"|?*") == std::string_view::npos);
    FUZZ_CHECK(path.find("//") == std::string_view::npos);
    for (std::string_view rest = path;;) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        FUZZ_CHECK(name != "." && name != ".." && name.back() != '.' && name.back() != ' ');
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

FUZZ_HARNESS(package) {
    fuzz::Input in(data, size);
    const uint8_t selector = in.byte();
    const std::string_view bytes = in.rest();
    switch (selector % 3) {
    case 0:
        if (!packagePath(bytes)) CheckAccepted(bytes);
        break;
    case 1: {
        Manifest fields;
        std::optional<bool> dirty;
        const Error read = decodeManifestFields(bytes, fields, dirty);
        Identity identity{0, "", fields.SourceRevision, fields.RuntimeSHA256, ""};
        if ((selector & 0x10) != 0) {
            identity.SourceRevision = "0123456789abcdef0123456789abcdef01234567";
            identity.RuntimeSHA256 = digestBytes("MZ vardenne-runtime.exe: the native game runtime\n");
        }
        const Result<Manifest> manifest = decodeManifest(bytes, identity);
        FUZZ_CHECK(!read || (manifest.err && manifest.err.message() == read.message()));
        if (manifest.err) break;
        const Manifest& m = manifest.value;
        FUZZ_CHECK(m.Product == kProduct && m.Launcher.starts_with(kLauncherPrefix) && !m.SourceDirty);
        FUZZ_CHECK(m.SourceRevision == identity.SourceRevision && m.RuntimeSHA256 == identity.RuntimeSHA256);
        FUZZ_CHECK(m.RuntimeBuild.SHA256 == m.RuntimeSHA256 && m.RuntimeBuild.Profile == kGameProfile &&
                   m.RuntimeBuild.ABI == kRuntimeABI);
        FUZZ_CHECK(!m.Files.empty() && m.Files.size() <= kManifestFileLimit && m.SHA256.empty());
        for (const File& file : m.Files)
            if (!packagePath(file.Path)) CheckAccepted(file.Path);
        break;
    }
    default:
        (void)decodeRuntimeIdentity(bytes);
        break;
    }
    return 0;
}

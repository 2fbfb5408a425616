// The package fixtures of tools/release/make_package.py (built into VARDENNE_PACKAGE_FIXTURES),
// and a look at folders as the updater leaves them.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

#include "internal/updates/release.h"
#include "test_files.h"

namespace launcher::updates::testing {

inline const fs::path kFixtures = VARDENNE_PACKAGE_FIXTURES;

// A package archive and the release identity it was made for; `ManifestSHA256` is left empty,
// as it is until the archive is staged.
struct Fixture {
    fs::path archive;
    Identity identity;
};

inline const json& fixtureIndex()
{
    static const json index = json::parse(readFile(kFixtures / "index.json"));
    return index;
}

inline Fixture fixture(const std::string& name)
{
    const json& f = fixtureIndex().at(name);
    const json& id = f.at("identity");
    Fixture out;
    out.archive = f.at("archive").get<std::string>();
    out.identity.Size = id.at("size").get<int64_t>();
    out.identity.SHA256 = id.at("sha256").get<std::string>();
    out.identity.SourceRevision = id.at("source_revision").get<std::string>();
    out.identity.RuntimeSHA256 = id.at("runtime_sha256").get<std::string>();
    return out;
}

// The digest of the fixture's manifest, as the package tool computed it.
inline std::string manifestDigestOf(const std::string& name)
{
    return fixtureIndex().at(name).at("identity").at("manifest_sha256").get<std::string>();
}

// Every entry below a folder, with its type and permission bits ("d0700", "f0600", "l", ...).
inline std::map<std::string, std::string> tree(const fs::path& dir)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : S_ISLNK(st.st_mode) ? 'l' : 's';
        out[fs::relative(it->path(), dir).generic_string()] = kind + std::string(kind == 'l' ? "" : mode);
    }
    return out;
}

}  // namespace launcher::updates::testing

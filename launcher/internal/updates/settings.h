// Settings of the updater fixed when the launcher is built.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::updates {

struct BuildSettings {
    std::string_view apiHost;                  // serves the release list
    std::string_view webHost;                  // the repository's pages and release downloads
    std::array<std::string_view, 2> assetHosts;  // serve release asset content
    std::string_view owner;                    // owner account of the release repository
    std::string_view repository;               // name of the release repository
    // The Ed25519 key that signs release receipts: its 32 bytes in base64. Empty in a build
    // that cannot check for updates.
    std::string_view publicKey;
    // Certificates of the authorities that vouch for the hosts (a PEM file); empty for the
    // system's trusted roots.
    std::string_view caFile;
};

const BuildSettings& buildSettings();

// Where connections to the hosts go instead, as "host:port:address:port" entries. Only a test
// build of the updater has any; a release build connects to the hosts themselves.
std::vector<std::string> connectionRoutes();

}  // namespace launcher::updates

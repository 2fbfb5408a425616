// Compiled once for every build of the updater, with that build's values.
#include "settings.h"

#include <cstdlib>

namespace launcher::updates {

// Supplies the updater's build-time values as one constant that lives as long as the program, and
// the connection routes, which are read anew from the environment on each call and are empty when
// the build names no variable for them.
const BuildSettings& buildSettings()
{
    static constexpr BuildSettings settings{
        .apiHost = VARDENNE_UPDATE_API_HOST,
        .webHost = VARDENNE_UPDATE_WEB_HOST,
        .assetHosts = {VARDENNE_UPDATE_ASSET_HOST, VARDENNE_UPDATE_ASSET_STORAGE_HOST},
        .owner = VARDENNE_UPDATE_OWNER,
        .repository = VARDENNE_UPDATE_REPOSITORY,
        .publicKey =
#include VARDENNE_UPDATE_PUBLIC_KEY_FILE
        ,
        .caFile = VARDENNE_UPDATE_CA_FILE,
    };
    return settings;
}

std::vector<std::string> connectionRoutes()
{
    std::vector<std::string> routes;
#ifdef VARDENNE_UPDATE_ROUTES_VARIABLE
    // A comma-separated list in the environment.
    if (const char* value = std::getenv(VARDENNE_UPDATE_ROUTES_VARIABLE)) {
        std::string_view rest(value);
        // Each pass takes the text up to the next comma and skips empty pieces: "a,,b," gives "a"
        // and "b".
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view route = rest.substr(0, comma);
            if (!route.empty()) {
                routes.emplace_back(route);
            }
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
#endif
    return routes;
}

}  // namespace launcher::updates

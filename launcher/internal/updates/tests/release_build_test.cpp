// The launcher's own build of the updater: no test routes, and without a signing key no check.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/updates/release.h"
#include "internal/updates/settings.h"

namespace launcher::updates {
namespace release_build_test {
namespace {

TEST(ReleaseBuild, TakesNoConnectionRoutes)
{
    ::setenv("VARDENNE_UPDATE_TEST_ROUTES", "::127.0.0.1:1", 1);
    EXPECT_TRUE(connectionRoutes().empty());
}

TEST(ReleaseBuild, WithoutAKeyEveryCheckIsRefused)
{
    if (!buildSettings().publicKey.empty()) {
        GTEST_SKIP() << "this build has a release signing key";
    }
    for (const char* channel : {"stable", "preview"}) {
        const Result<Release> r = CheckReleaseOn(Context(), channel);
        EXPECT_EQ(r.err, ErrNotConfigured) << channel;
        EXPECT_EQ(r.err.message(), "updates are not configured in this build");
    }
    EXPECT_EQ(CheckReleaseOn(Context(), "nightly").err, ErrUnknownChannel);
}

}  // namespace
} // namespace release_build_test
}  // namespace launcher::updates

/*
 * Pins the fixed answers of the updater base class: the name text for each package type, and what
 * an instance without a package of its own returns.
 */
#include <gtest/gtest.h>

#include "plugins/PackageUpdater.h"

namespace {

// The base as it is: no package of its own.
class BaseUpdater : public PackageUpdater {};

}  // namespace

TEST(PackageUpdater, TypeNamesAndTheBasesOwnAnswers) {
    const struct {
        int32_t type;
        const char* name;
    } cases[] = {{0, "Agent daemon"}, {1, "User Agent"}, {2, "Plugin"}, {3, ""}, {-1, ""}};
    for (const auto& c : cases) EXPECT_EQ(PackageUpdater::packageTypeName(c.type), QString(c.name)) << c.type;

    BaseUpdater base;
    EXPECT_EQ(base.packageType(), -1);
    EXPECT_EQ(base.packageTypeName(), "");
    EXPECT_FALSE(base.downloadUpdate());
    EXPECT_FALSE(base.installUpdate());
    // No delegate was set, so the call has nobody to tell and just has to return.
    base.notifyUpdated(true);
}

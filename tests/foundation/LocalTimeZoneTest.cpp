/*
 * Checks that LocalTimeZone::current() follows nested zone overrides and steps back through them
 * as their scopes end.
 */
#include <gtest/gtest.h>

#include "foundation/LocalTimeZone.h"
#include "support/TestSupport.h"

TEST(LocalTimeZone, TestZonesNestAndTheSystemsComesBack) {
    {
        TestSupport::ScopedTimeZone outer("Pacific/Chatham");
        {
            TestSupport::ScopedTimeZone inner("Asia/Kolkata");
            EXPECT_EQ(LocalTimeZone::current().id(), QByteArray("Asia/Kolkata"));
        }
        // Leaving the inner scope must bring back the outer zone, not the system's.
        EXPECT_EQ(LocalTimeZone::current().id(), QByteArray("Pacific/Chatham"));
    }
    // The expected id is asked of Qt because it differs between machines.
    EXPECT_EQ(LocalTimeZone::current().id(), QTimeZone::systemTimeZone().id());
}

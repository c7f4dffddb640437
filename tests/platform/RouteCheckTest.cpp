/*
 * Asks for loopback by address and name, so no outside network is needed.
 */
#include <gtest/gtest.h>

#include "platform/RouteCheck.h"

TEST(RouteCheck, LoopbackIsRoutedAnEmptyNameIsNot) {
    EXPECT_TRUE(RouteCheck::hasRouteToHost("127.0.0.1"));
    EXPECT_TRUE(RouteCheck::hasRouteToHost("localhost"));
    EXPECT_FALSE(RouteCheck::hasRouteToHost(""));
}

/*
 * Checks that entries with equal dictionaries are kept once, in the order of first addition, and
 * that the shared instance is a single object.
 */
#include <gtest/gtest.h>

#include "inventory/LoginItemEntry.h"
#include "inventory/LoginItemQuarantine.h"
#include "support/TestSupport.h"

TEST(LoginItemQuarantine, KeepsEqualDictionariesOnce) {
    LoginItemQuarantine quarantine;
    EXPECT_EQ(quarantine.loginItemArray(), QVariantList());
    const auto first = LoginItemEntry::initWithURL(QUrl("file:///usr/bin/notes"), QString("Notes"), QString("bob"));
    const auto same = LoginItemEntry::initWithURL(QUrl("file:///usr/bin/notes"), QString("Notes"), QString("bob"));
    // Same name and user but built without a URL, so it must count as a different item.
    const auto other = LoginItemEntry::initWithName(QString("Notes"), QString("bob"));
    EXPECT_TRUE(quarantine.addLoginItemToQuarantine(*first));
    // A duplicate also returns true, so the result does not tell whether the list grew.
    EXPECT_TRUE(quarantine.addLoginItemToQuarantine(*same));
    EXPECT_TRUE(quarantine.addLoginItemToQuarantine(*other));
    EXPECT_EQ(quarantine.loginItemArray(), QVariantList({first->dictionary(), other->dictionary()}));

    quarantine.setLoginItemArray(std::nullopt);  // an absent list is made anew
    EXPECT_TRUE(quarantine.addLoginItemToQuarantine(*other));
    EXPECT_EQ(quarantine.loginItemArray(), QVariantList({other->dictionary()}));
    EXPECT_EQ(&LoginItemQuarantine::instance(), &LoginItemQuarantine::instance());
}

/*
 * Fills one NetworkCardInfo step by step and checks after each step how its text and its
 * dictionary show the fields set so far.
 */
#include <gtest/gtest.h>

#include "inventory/NetworkCardInfo.h"

TEST(NetworkCardInfo, TextAndDictionary) {
    NetworkCardInfo card;
    EXPECT_EQ(card.toString(), "(null)-MAC:(null)");
    // An unset text field has no key in the dictionary, whereas "ips" is present even as an empty
    // list.
    EXPECT_EQ(card.dictionary(), QVariantMap({{"ips", QVariantList()}}));

    // The interface name shows up in neither form below.
    card.setIfaceName("en0");
    card.setDesc("eth0");
    card.setIpAddresses({"192.168.1.20"});
    EXPECT_EQ(card.toString(), "eth0-MAC:(null)-192.168.1.20");
    EXPECT_EQ(card.dictionary(), QVariantMap({{"description", "eth0"}, {"ips", QVariantList{"192.168.1.20"}}}));

    card.setMacAddress("00:1A:2B:3C:4D:5E");
    card.setIpAddresses({"192.168.1.20", "10.0.0.7"});
    EXPECT_EQ(card.toString(), "eth0-MAC:00:1A:2B:3C:4D:5E-192.168.1.20-10.0.0.7");
    EXPECT_EQ(card.dictionary(), QVariantMap({{"mac_address", "00:1A:2B:3C:4D:5E"},
                                              {"description", "eth0"},
                                              {"ips", QVariantList{"192.168.1.20", "10.0.0.7"}}}));
    // A "%1" in a name is written as it stands.
    card.setDesc("%1");
    EXPECT_EQ(card.toString(), "%1-MAC:00:1A:2B:3C:4D:5E-192.168.1.20-10.0.0.7");
}

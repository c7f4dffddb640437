/*
 * Checks which kinds of proxy are found for given values of the proxy environment variables. Each
 * case clears the known names, sets its own and queries the same ProxyDetect object, so an answer
 * kept from an earlier case would show as a failure.
 */
#include <gtest/gtest.h>

#include "cloud/ProxyDetect.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

using TestSupport::ScopedEnvironment;

namespace {

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

}  // namespace

TEST(ProxyDetect, ReadsTheEnvironmentAtEachQuery) {
    using Env = std::initializer_list<std::pair<const char*, const char*>>;
    const struct {
        const char* name;
        Env environment;
        bool http, https, socks;
    } cases[] = {
        {"nothing set", {}, false, false, false},
        {"http_proxy", {{"http_proxy", "http://proxy:3128"}}, true, false, false},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", "http://proxy:3128"}}, false, false, false},
        {"https_proxy", {{"https_proxy", "http://proxy:3128"}}, false, true, false},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://proxy:3128"}}, false, true, false},
        {"empty counts as unset", {{"http_proxy", ""}, {"https_proxy", ""}, {"all_proxy", ""}}, false, false, false},
        {"an empty lower-case name gives way", {{"https_proxy", ""}, {"HTTPS_PROXY", "proxy:1"}}, false, true, false},
        {"all_proxy with a socks scheme", {{"all_proxy", "socks5h://proxy:1080"}}, false, false, true},
        {"ALL_PROXY with a socks scheme in capitals", {{"ALL_PROXY", "SOCKS4://proxy:1080"}}, false, false, true},
        {"all_proxy over http", {{"all_proxy", "http://proxy:3128"}}, true, true, false},
        {"all_proxy without a scheme", {{"ALL_PROXY", "proxy:3128"}}, true, true, false},
        {"all together", {{"http_proxy", "p:1"}, {"https_proxy", "p:2"}, {"all_proxy", "socks://p:3"}}, true, true, true},
    };
    ProxyDetect detect;
    for (const auto& c : cases) {
        ScopedEnvironment environment;
        // Clearing comes first, so that a proxy set on the machine running the tests cannot leak
        // into a case such as "nothing set".
        for (const char* name : kProxyVariables) environment.set(name, std::nullopt);
        for (const auto& [name, value] : c.environment) environment.set(name, QByteArray(value));
        EXPECT_EQ(detect.isUsingHTTPProxy(), c.http) << c.name;
        EXPECT_EQ(detect.isUsingHTTPSProxy(), c.https) << c.name;
        EXPECT_EQ(detect.isUsingSOCKSProxy(), c.socks) << c.name;
        const bool any = c.http || c.https || c.socks;
        EXPECT_EQ(detect.proxyConfiguration().has_value(), any) << c.name << ": only a copy with entries is kept";
        if (any) {
            // toBool() is false for a missing entry as well, so a configuration without HTTP may
            // leave the key out.
            EXPECT_EQ(detect.proxyConfiguration()->value("HTTPEnable").toBool(), c.http) << c.name;
        }
        // A kind that none of these variables describes is not in use, even with all the others
        // set.
        EXPECT_FALSE(detect.isUsingProxyType("FTPEnable")) << c.name;
    }
}

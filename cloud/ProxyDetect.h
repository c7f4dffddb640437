// The proxy settings of the process, read from its environment as the common command-line HTTP
// clients read them, in the shape of a system proxy dictionary: "HTTPEnable" 1 when `http_proxy`
// is set (lower case only: the upper-case name can be set by a web server's client), "HTTPSEnable"
// 1 when `https_proxy` or `HTTPS_PROXY` is, and for `all_proxy` or `ALL_PROXY` "SOCKSEnable" 1
// when its scheme is a socks one, else both "HTTPEnable" and "HTTPSEnable". An empty variable
// counts as unset; the lower-case name is asked first.
//
// The settings are read afresh at every query, and only the last copy is kept. Any thread.
#pragma once

#include <QString>
#include <QVariantMap>
#include <mutex>
#include <optional>

class ProxyDetect {
public:
    // The process-wide instance, made on first use.
    static ProxyDetect& instance();

    ProxyDetect() = default;
    ProxyDetect(const ProxyDetect&) = delete;
    ProxyDetect& operator=(const ProxyDetect&) = delete;

    // Forgets the last copy, reads the settings and keeps them when there is at least one entry.
    void enumProxies();
    // Reads the settings afresh; YES when the key is present and true.
    bool isUsingProxyType(const QString& key);
    bool isUsingHTTPProxy();
    bool isUsingHTTPSProxy();
    bool isUsingSOCKSProxy();

    // The settings of the last query; nothing when there were none.
    std::optional<QVariantMap> proxyConfiguration() const;
    void setProxyConfiguration(const std::optional<QVariantMap>& configuration);

private:
    mutable std::mutex mutex_;
    std::optional<QVariantMap> proxyConfiguration_;
};

/*
 * Turns the proxy variables of the environment into a dictionary of enable flags and answers
 * whether a given kind of proxy is in use. A query runs enumProxies(), which replaces the stored
 * copy, and then looks its key up in that copy. Only the fact that a variable is set reaches the
 * dictionary, not the proxy's host or port. The stored copy is the one piece of shared state, and
 * the lock is held just to swap or copy it.
 */
#include "cloud/ProxyDetect.h"

#include <QByteArray>
#include <QtGlobal>

#include "foundation/ValueReading.h"

namespace {

const QString kHTTPEnable = QStringLiteral("HTTPEnable");
const QString kHTTPSEnable = QStringLiteral("HTTPSEnable");
const QString kSOCKSEnable = QStringLiteral("SOCKSEnable");

// The first of the variables that is set and not empty.
QByteArray firstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty()) return value;
    }
    return {};
}

QVariantMap environmentProxies() {
    QVariantMap settings;
    if (!firstSet({"http_proxy"}).isEmpty()) settings.insert(kHTTPEnable, qint64(1));
    if (!firstSet({"https_proxy", "HTTPS_PROXY"}).isEmpty()) settings.insert(kHTTPSEnable, qint64(1));
    const QByteArray all = firstSet({"all_proxy", "ALL_PROXY"}).trimmed().toLower();
    if (!all.isEmpty()) {
        if (all.startsWith("socks")) {
            settings.insert(kSOCKSEnable, qint64(1));
        } else {
            settings.insert(kHTTPEnable, qint64(1));
            settings.insert(kHTTPSEnable, qint64(1));
        }
    }
    return settings;
}

}  // namespace

ProxyDetect& ProxyDetect::instance() {
    static ProxyDetect* detect = new ProxyDetect;  // kept for the process
    return *detect;
}

void ProxyDetect::enumProxies() {
    // The environment is read before the lock is taken, so other threads wait only for the swap.
    const QVariantMap settings = environmentProxies();
    std::lock_guard lock(mutex_);
    proxyConfiguration_.reset();
    if (!settings.isEmpty()) proxyConfiguration_ = settings;
}

bool ProxyDetect::isUsingProxyType(const QString& key) {
    // This overwrites whatever setProxyConfiguration() stored, so a configuration set by hand
    // lasts only until the next query.
    enumProxies();
    const std::optional<QVariantMap> settings = proxyConfiguration();
    return settings && settings->contains(key) && ValueReading::boolValue(settings->value(key));
}

bool ProxyDetect::isUsingHTTPProxy() { return isUsingProxyType(kHTTPEnable); }

bool ProxyDetect::isUsingHTTPSProxy() { return isUsingProxyType(kHTTPSEnable); }

bool ProxyDetect::isUsingSOCKSProxy() { return isUsingProxyType(kSOCKSEnable); }

std::optional<QVariantMap> ProxyDetect::proxyConfiguration() const {
    std::lock_guard lock(mutex_);
    return proxyConfiguration_;
}

void ProxyDetect::setProxyConfiguration(const std::optional<QVariantMap>& configuration) {
    std::lock_guard lock(mutex_);
    proxyConfiguration_ = configuration;
}

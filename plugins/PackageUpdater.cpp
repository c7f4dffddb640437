#include "plugins/PackageUpdater.h"

#include <QCoreApplication>
#include <QThread>

PackageUpdater::PackageUpdater() {
    if (const QCoreApplication* app = QCoreApplication::instance()) mainContext_.moveToThread(app->thread());
}

QString PackageUpdater::packageTypeName(int32_t packageType) {
    switch (packageType) {
    case PackageTypeAgentDaemon: return QStringLiteral("Agent daemon");
    case PackageTypeUserAgent: return QStringLiteral("User Agent");
    case PackageTypePlugin: return QStringLiteral("Plugin");
    default: return QString();
    }
}

PackageUpdaterDelegate* PackageUpdater::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.get();
}

void PackageUpdater::setDelegate(PackageUpdaterDelegate* delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

PackageUpdaterService* PackageUpdater::service() const {
    std::lock_guard lock(mutex_);
    return service_;
}

void PackageUpdater::setService(PackageUpdaterService* service) {
    std::lock_guard lock(mutex_);
    service_ = service;
}

void PackageUpdater::report(std::function<void(PackageUpdaterDelegate& delegate, PackageUpdaterService* updater)> notice) {
    if (QThread::currentThread() == mainContext_.thread()) {
        deliver(notice);
        return;
    }
    QMetaObject::invokeMethod(&mainContext_, [this, notice = std::move(notice)] { deliver(notice); }, Qt::QueuedConnection);
}

void PackageUpdater::deliver(const std::function<void(PackageUpdaterDelegate& delegate, PackageUpdaterService* updater)>& notice) const {
    if (PackageUpdaterDelegate* target = delegate()) notice(*target, service());
}

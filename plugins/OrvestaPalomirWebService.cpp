#include "plugins/OrvestaPalomirWebService.h"

#include <QMutexLocker>

OrvestaPalomirWebService& OrvestaPalomirWebService::instance() {
    static OrvestaPalomirWebService* service = new OrvestaPalomirWebService;
    return *service;
}

std::optional<QString> OrvestaPalomirWebService::channel() const {
    QMutexLocker lock(&mutex_);
    return channel_;
}

void OrvestaPalomirWebService::setChannel(const std::optional<QString>& channel) {
    QMutexLocker lock(&mutex_);
    channel_ = channel;
}

std::optional<QString> OrvestaPalomirWebService::userAgent() const {
    QMutexLocker lock(&mutex_);
    return userAgent_;
}

void OrvestaPalomirWebService::setUserAgent(const std::optional<QString>& userAgent) {
    QMutexLocker lock(&mutex_);
    userAgent_ = userAgent;
}

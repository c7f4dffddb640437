#include "plugins/OrvestaPalomirWebService.h"

OrvestaPalomirWebService& OrvestaPalomirWebService::instance() {
    static OrvestaPalomirWebService* service = new OrvestaPalomirWebService;
    return *service;
}

std::optional<QString> OrvestaPalomirWebService::channel() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

void OrvestaPalomirWebService::setChannel(const std::optional<QString>& channel) {
    std::lock_guard lock(mutex_);
    channel_ = channel;
}

// A distributed notification centre for tests: it records every post and hands it at once to the
// observers of its name. While a ScopedNotificationCenter lives, every post of the process lands
// here.
#pragma once

#include <QList>
#include <QPair>
#include <memory>
#include <mutex>

#include "platform/DistributedNotificationCenter.h"

namespace TestSupport {

class RecordingNotificationCenter : public DistributedNotificationCenter {
public:
    void postNotificationName(const QString& name, const QVariantMap& userInfo) override {
        QList<Observer> observers;
        {
            std::lock_guard lock(mutex_);
            posts_.append({name, userInfo});
            for (const auto& [observed, observer] : observers_) {
                if (observed == name) observers.append(observer);
            }
        }
        for (const Observer& observer : observers) observer(userInfo);
    }
    bool addObserver(const QString& name, Observer observer) override {
        std::lock_guard lock(mutex_);
        observers_.append({name, std::move(observer)});
        return true;
    }

    // Every post so far: the name and the user info.
    QList<QPair<QString, QVariantMap>> posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }

private:
    mutable std::mutex mutex_;
    QList<QPair<QString, QVariantMap>> posts_;
    QList<QPair<QString, Observer>> observers_;
};

class ScopedNotificationCenter {
public:
    ScopedNotificationCenter() : fake(std::make_shared<RecordingNotificationCenter>()) {
        DistributedNotificationCenter::setCurrentForTesting(fake);
    }
    ~ScopedNotificationCenter() { DistributedNotificationCenter::setCurrentForTesting(nullptr); }
    ScopedNotificationCenter(const ScopedNotificationCenter&) = delete;
    ScopedNotificationCenter& operator=(const ScopedNotificationCenter&) = delete;

    const std::shared_ptr<RecordingNotificationCenter> fake;
};

}  // namespace TestSupport

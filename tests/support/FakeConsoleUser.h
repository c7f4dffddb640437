// A console user for tests: the user the test sets (nobody at first), and how often it was asked.
// It announces each change to whoever watches it, unless told to stay silent, as the login records
// are. While a ScopedConsoleUser lives, every ConsoleUser::current() of the process lands here.
#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/ConsoleUser.h"

namespace TestSupport {

class FakeConsoleUser : public ConsoleUser {
public:
    // Waits while answers are held.
    std::optional<User> user() override {
        ++queries_;
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_; });
        return user_;
    }
    // Holds every answer until released, as a login manager that does not answer.
    void holdAnswers(bool held) {
        {
            std::lock_guard lock(mutex_);
            held_ = held;
        }
        released_.notify_all();
    }
    // Sets the user and announces the change (on a later turn of each watcher's event loop).
    void setUser(const std::optional<User>& user) {
        QList<QPair<QPointer<QObject>, std::function<void()>>> watchers;
        {
            std::lock_guard lock(mutex_);
            user_ = user;
            watchers = watchers_;
        }
        for (const auto& [context, changed] : watchers) {
            if (context) QMetaObject::invokeMethod(context.data(), changed, Qt::QueuedConnection);
        }
    }
    int queries() const { return queries_; }

    bool watchChanges(QObject* context, std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        if (silent_) return false;
        watchers_.append({QPointer<QObject>(context), std::move(changed)});
        return true;
    }
    bool announcesChanges() const override { return !silent_; }
    // Announces nothing from now on (set before anyone watches).
    void setSilent(bool silent) { silent_ = silent; }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    std::optional<User> user_;
    QList<QPair<QPointer<QObject>, std::function<void()>>> watchers_;
    std::atomic<int> queries_{0};
    std::atomic<bool> silent_{false};
};

class ScopedConsoleUser {
public:
    ScopedConsoleUser() : fake(std::make_shared<FakeConsoleUser>()) { ConsoleUser::setCurrentForTesting(fake); }
    ~ScopedConsoleUser() { ConsoleUser::setCurrentForTesting(nullptr); }
    ScopedConsoleUser(const ScopedConsoleUser&) = delete;
    ScopedConsoleUser& operator=(const ScopedConsoleUser&) = delete;

    const std::shared_ptr<FakeConsoleUser> fake;
};

}  // namespace TestSupport

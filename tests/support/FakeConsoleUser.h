// A console user for tests: the user the test sets (nobody at first), and how often it was asked.
// While a ScopedConsoleUser lives, every ConsoleUser::current() of the process lands here.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/ConsoleUser.h"

namespace TestSupport {

class FakeConsoleUser : public ConsoleUser {
public:
    std::optional<User> user() override {
        ++queries_;
        std::lock_guard lock(mutex_);
        return user_;
    }
    void setUser(const std::optional<User>& user) {
        std::lock_guard lock(mutex_);
        user_ = user;
    }
    int queries() const { return queries_; }

private:
    std::mutex mutex_;
    std::optional<User> user_;
    std::atomic<int> queries_{0};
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

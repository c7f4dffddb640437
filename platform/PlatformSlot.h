// Holds the implementation of one platform interface that the process uses: the Linux one unless
// a test has put another in its place. Readers get a shared pointer, so a swap never pulls an
// object from under a thread that is still using it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

template <typename Interface>
class PlatformSlot {
public:
    using Factory = std::function<std::shared_ptr<Interface>()>;

    explicit PlatformSlot(Factory makeDefault) : makeDefault_(std::move(makeDefault)) {}

    std::shared_ptr<Interface> get() {
        std::lock_guard lock(mutex_);
        if (!current_) current_ = makeDefault_();
        return current_;
    }

    // nullptr brings the default implementation back.
    void set(std::shared_ptr<Interface> implementation) {
        std::lock_guard lock(mutex_);
        current_ = std::move(implementation);
    }

private:
    std::mutex mutex_;
    Factory makeDefault_;
    std::shared_ptr<Interface> current_;
};

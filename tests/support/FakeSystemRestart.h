// A machine restart for tests: it counts the requests and gives the answer the test set. While a
// ScopedSystemRestart lives, every System::restart() of the process lands here.
#pragma once

#include <atomic>
#include <memory>

#include "platform/SystemRestart.h"

namespace TestSupport {

class FakeSystemRestart : public SystemRestart {
public:
    bool restart() override {
        ++requests_;
        return accept;
    }
    int requests() const { return requests_; }

    std::atomic<bool> accept{true};

private:
    std::atomic<int> requests_{0};
};

class ScopedSystemRestart {
public:
    ScopedSystemRestart() : fake(std::make_shared<FakeSystemRestart>()) { SystemRestart::setCurrentForTesting(fake); }
    ~ScopedSystemRestart() { SystemRestart::setCurrentForTesting(nullptr); }
    ScopedSystemRestart(const ScopedSystemRestart&) = delete;
    ScopedSystemRestart& operator=(const ScopedSystemRestart&) = delete;

    const std::shared_ptr<FakeSystemRestart> fake;
};

}  // namespace TestSupport

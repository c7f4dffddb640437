// System events for tests: emitted when the test says so.
#pragma once

#include "platform/SystemEvents.h"

namespace TestSupport {

class FakeSystemEvents : public SystemEvents {
    Q_OBJECT

public:
    void start() override { ++starts; }

    void sleep() { emit willSleep(); }
    void wake() { emit didWake(); }
    void powerOff() { emit willPowerOff(); }
    void setClock() { emit clockChanged(); }

    // How often start() was called.
    int starts = 0;
};

}  // namespace TestSupport

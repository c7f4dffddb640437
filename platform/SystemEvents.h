// The machine's power and clock events as the daemon sees them: it is about to sleep, it woke, it
// is about to power off or restart, and its time of day was set. The daemon watches the login
// manager and the kernel's clock (LinuxSystemEvents); tests use a fake that emits on command.
#pragma once

#include <QObject>

class SystemEvents : public QObject {
    Q_OBJECT

public:
    // Main thread. Starts watching; a later call changes nothing. What cannot be watched is never
    // reported, and the rest still is.
    virtual void start() = 0;

signals:
    // Each on the main thread. The machine goes to sleep, or powers off, only once every receiver
    // of willSleep, or willPowerOff, has returned (within the delay the system grants).
    void willSleep();
    void didWake();
    void willPowerOff();
    void clockChanged();
};

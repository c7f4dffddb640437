// The machine's power and clock events on Linux.
//
// Sleep, wake and power-off come from the login manager: its PrepareForSleep(b) and
// PrepareForShutdown(b) signals (org.freedesktop.login1.Manager at /org/freedesktop/login1),
// accepted only from the current owner of "org.freedesktop.login1" on the bus. While nothing is
// under way the object holds two delay inhibitors (Inhibit "sleep" and "shutdown", mode "delay"),
// so the machine waits for the daemon: an inhibitor is closed right after the receivers of
// willSleep or willPowerOff have returned, and taken again at the wake, at PrepareForShutdown(false)
// (a cancelled shutdown) and whenever the login manager's name gets a new owner. Without a bus or a
// login manager it writes one info line and reports no such event.
//
// Clock changes come from a timerfd on CLOCK_REALTIME, armed with an absolute expiry far away and
// TFD_TIMER_CANCEL_ON_SET: setting the clock makes its read fail with ECANCELED; it is armed
// again each time.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <memory>
#include <optional>

#include "platform/SystemEvents.h"

class BusSignalReceiver;
class QDBusMessage;
class QSocketNotifier;

class LinuxSystemEvents : public SystemEvents {
    Q_OBJECT

public:
    // Watches the machine's system bus, connected at the start.
    LinuxSystemEvents();
    // Watches the bus of the connection.
    explicit LinuxSystemEvents(const QDBusConnection& bus);
    ~LinuxSystemEvents() override;

    void start() override;

    // Whether a delay inhibitor of the kind is held now.
    bool holdsSleepInhibitor() const;
    bool holdsShutdownInhibitor() const;

private:
    enum Kind { Sleep, Shutdown };
    // One delay inhibitor: wanted while nothing of its kind is under way; the descriptor while
    // held. A reply to an Inhibit call counts only when its generation is still the current one.
    struct Inhibitor {
        bool wanted = false;
        quint64 generation = 0;
        int fd = -1;
    };

    void startClockWatch();
    void armClockTimer();
    void clockTimerReadable();

    void startLoginManagerWatch();
    void loginManagerOwnerChanged(const QString& owner);
    void loginManagerSignal(const QDBusMessage& message);
    void takeInhibitor(Kind kind);
    void inhibitorTaken(Kind kind, quint64 generation, int fd);
    void releaseInhibitor(Kind kind);
    void reportNoLoginManager();

    std::optional<QDBusConnection> bus_;
    bool started_ = false;
    bool reportedNoLoginManager_ = false;
    // The unique name of the login manager's current owner; "" while there is none.
    QString owner_;
    // An owner change was seen (so the first answer about the owner is out of date).
    bool ownerSeen_ = false;
    Inhibitor inhibitors_[2];
    BusSignalReceiver* signalReceiver_ = nullptr;
    int clockFd_ = -1;
    QSocketNotifier* clockNotifier_ = nullptr;
};

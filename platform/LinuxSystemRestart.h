// A machine restart through the login manager: Reboot(false) to org.freedesktop.login1.Manager at
// /org/freedesktop/login1, on the bus connection it is given (the system bus in the daemon).
// "false" asks for no interactive authorisation: the daemon runs as root, and nobody is there to
// answer a password prompt.
#pragma once

#include <QDBusConnection>

#include "platform/SystemRestart.h"

class LinuxSystemRestart : public SystemRestart {
public:
    explicit LinuxSystemRestart(const QDBusConnection& bus, int replyTimeoutMs = kReplyTimeoutMs);

    // Blocks until the login manager answers, at most the reply timeout. True on a reply; false on
    // an error answer, no answer in time, no login manager on the bus or no bus.
    bool restart() override;

    static constexpr int kReplyTimeoutMs = 5000;

private:
    QDBusConnection bus_;
    const int replyTimeoutMs_;
};

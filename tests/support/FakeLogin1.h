// The fake login manager (tests/peers/fake-login1) on a private bus: started, told what to do,
// and read back through what it recorded. Main thread only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include "support/PeerProcess.h"

namespace TestSupport {

class PrivateBus;

class FakeLogin1 {
public:
    // Starts it on the bus and waits until it owns "org.freedesktop.login1".
    bool start(const PrivateBus& bus);
    void stop() { process_.stop(); }

    // Sends one command (see the program's own description) and waits until it has taken effect.
    bool command(const QByteArray& line, int timeoutMs = 5000);
    // What it recorded so far: every JSON line, or those with "call" equal to the name.
    QList<QVariantMap> records() { return process_.jsonLines(); }
    QList<QVariantMap> calls(const QString& name);
    // Turns the event loop until `count` calls of the name are recorded.
    bool waitForCalls(const QString& name, int count, int timeoutMs = 5000);

    PeerProcess& process() { return process_; }
    // The built program.
    static QString program();

private:
    PeerProcess process_;
};

}  // namespace TestSupport

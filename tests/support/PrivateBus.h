// A message bus of the test's own in place of the machine's system bus: a dbus-daemon with a
// configuration of its own, listening on a socket under the test's folder. Programs under test
// are handed its address (or its connection), so no test reaches the machine's own bus, its login
// manager or anything else on it. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace TestSupport {

class PrivateBus {
public:
    // The bus's socket and configuration go into the folder; a temporary folder of its own when
    // none is given. The folder's path must be short enough for a socket name (about 100 bytes).
    explicit PrivateBus(const QString& folder = QString());
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus's policies (<policy> elements and <include>s) in place of the default, which lets
    // anyone connect, own any name and send anything; set before the start.
    void setPolicy(const QString& policy) { policy_ = policy; }
    // Starts the bus daemon and waits until it listens; false when it cannot.
    bool start(int timeoutMs = 15000);
    // Closes the test's connection and ends the bus daemon by its pid.
    void stop();

    // "unix:path=<folder>/bus" once started; "" before.
    const QString& address() const { return address_; }
    // The test's own connection to the bus, opened on first use.
    QDBusConnection connection();

private:
    std::unique_ptr<QTemporaryDir> ownFolder_;
    QString folder_;
    QString address_;
    QString connectionName_;
    QString policy_;
    QProcess daemon_;
};

}  // namespace TestSupport

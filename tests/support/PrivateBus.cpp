/*
 * Runs a dbus-daemon on a socket in the test's folder. start() writes the configuration, launches
 * the daemon and waits for its printed address before publishing address_. connection() depends on
 * that address, so it belongs after a successful start. stop() drops the connection and ends the
 * daemon, and it also runs at the beginning of each start.
 */
#include "support/PrivateBus.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <atomic>

#include "support/ProcessTie.h"
#include "support/TestSupport.h"

namespace TestSupport {

namespace {

const char kConfiguration[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>%1</listen>
  <auth>EXTERNAL</auth>
%2
</busconfig>
)";

// Anyone on the machine may connect (the socket lies in a folder only the test can reach), own
// any name and send anything: the tests decide who may do what, not the bus.
const char kOpenPolicy[] = R"(  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>)";

}  // namespace

PrivateBus::PrivateBus(const QString& folder) : folder_(folder) {
    if (folder_.isEmpty()) {
        ownFolder_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/kelvora-bus-XXXXXX");
        folder_ = ownFolder_->path();
    }
    static std::atomic<int> count{0};
    // Qt keeps connections by name for the whole process, so two buses need different names to
    // avoid sharing one.
    connectionName_ = QStringLiteral("kelvora-private-bus-%1").arg(++count);
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endWithTest(daemon_);
}

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start(int timeoutMs) {
    stop();
    const QString socket = folder_ + "/bus";
    // A socket file left from an earlier run would satisfy the existence check below.
    QFile::remove(socket);
    const QString address = "unix:path=" + socket;
    const QString config = folder_ + "/bus.conf";
    // Both places are filled in one arg() call, so a "%1" inside the policy stays as it is. The
    // address is escaped for folder names with characters such as "&"; the policy is XML already.
    if (!writeFile(config, QString::fromLatin1(kConfiguration)
                                     .arg(address.toHtmlEscaped(), policy_.isEmpty() ? QString::fromLatin1(kOpenPolicy) : policy_)
                                     .toUtf8())) return false;
    daemon_.start(QStringLiteral("dbus-daemon"), {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
    if (!daemon_.waitForStarted(timeoutMs)) return false;
    // The daemon prints its address once it listens.
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray printed;
    // Output may come in pieces, so it is gathered until a newline, the daemon's exit or the
    // deadline.
    while (!printed.contains('\n') && daemon_.state() == QProcess::Running && !deadline.hasExpired()) {
        daemon_.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
        printed += daemon_.readAllStandardOutput();
    }
    if (!printed.contains('\n') || !QFileInfo::exists(socket)) {
        stop();
        return false;
    }
    // Set last, so that a failed start leaves the address empty.
    address_ = address;
    return true;
}

void PrivateBus::stop() {
    // Done even when the daemon has already ended: connectToBus() would otherwise hand back the
    // old connection of this name after a restart.
    QDBusConnection::disconnectFromBus(connectionName_);
    address_.clear();
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    if (!daemon_.waitForFinished(2000)) {
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
}

QDBusConnection PrivateBus::connection() { return QDBusConnection::connectToBus(address_, connectionName_); }

}  // namespace TestSupport

// The built daemon and the user agents: the console user's agent connects over the local socket
// and is answered on the bus; another user's agent is turned away; the menu's quit ends the
// daemon at once.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>

#include "agent/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"
#include "support/FakeLogin1.h"
#include "support/PeerProcess.h"
#include "support/PrivateBus.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::PeerProcess;
using TestSupport::waitUntil;

const QString kInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora");

QStringList asUser(uid_t uid, const QString& program, const QStringList& arguments) {
    const QString id = QString::number(uid);
    return QStringList{"--reuid=" + id, "--regid=" + id, QStringLiteral("--clear-groups"), program} + arguments;
}

// The folder and its parents up to the root, readable and searchable by every user.
bool openToEveryone(const QString& folder, const QString& root) {
    if (!QDir().mkpath(folder)) return false;
    for (QString path = folder; path.startsWith(root); path = QFileInfo(path).path()) {
        if (!QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                             QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther))
            return false;
        if (path == root) break;
    }
    return true;
}

// A user agent of that user on the daemon's socket (tests/peers/ua_client.py).
class UserAgentClient {
public:
    bool connect(const QString& socketPath, uid_t uid, const QString& copyFolder) {
        const QString copy = copyFolder + "/ua_client.py";
        QFile::remove(copy);
        if (!QFile::copy(TestSupport::sourceDir() + "/tests/peers/ua_client.py", copy) ||
            !QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther))
            return false;
        return process_.startUntilLine("setpriv", asUser(uid, PeerProcess::python3(), {copy, "connect", socketPath}), "ready");
    }
    bool send(const QByteArray& valueJson) {
        if (!process_.writeLine(R"({"send":[{"archive":)" + valueJson + "}]}")) return false;
        const int expected = ++sends_;
        return waitUntil([&] {
            int sent = 0;
            for (const QVariantMap& line : process_.jsonLines()) sent += line.value("event") == "sent";
            return sent >= expected;
        });
    }
    bool waitClosed() {
        return waitUntil([&] {
            for (const QVariantMap& line : process_.jsonLines())
                if (line.value("event") == "closed") return true;
            return false;
        });
    }

private:
    PeerProcess process_;
    int sends_ = 0;
};

QByteArray menuCommand(int tag) {
    return R"({"command":"userAgentCommand","data":{"commandType":"execMenuCommand","currentUser":"nobody","tag":)" +
           QByteArray::number(tag) + "}}";
}

// The messages the receiver printed: each "msgType" with its "seq", in order.
QList<QPair<QString, qint64>> received(PeerProcess& receiver) {
    QList<QPair<QString, qint64>> messages;
    for (const QVariantMap& line : receiver.jsonLines()) {
        const QVariantMap message = line.value("message").toMap();
        if (message.isEmpty()) continue;
        messages.append({message.value("msgType").toMap().value("s").toString(),
                         message.value("seq").toMap().value("x").toLongLong()});
    }
    return messages;
}

std::optional<qint64> seqOf(PeerProcess& receiver, const QString& msgType, int nth = 0) {
    for (const auto& [type, seq] : received(receiver))
        if (type == msgType && nth-- == 0) return seq;
    return std::nullopt;
}

}  // namespace

TEST(DaemonUserAgent, TheConsoleUsersAgentIsAnsweredAndOthersAreTurnedAway) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    if (QStandardPaths::findExecutable("setpriv").isEmpty()) GTEST_SKIP() << "peers of other users need setpriv";
    TestSupport::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    TestSupport::FakeLogin1 login1;
    ASSERT_TRUE(login1.start(bus));
    ASSERT_TRUE(login1.command("session c1 65534 nobody user"));
    PeerProcess receiver;
    ASSERT_TRUE(receiver.startUntilLine(TestSupport::binaryDir() + "/tests/peers/useragent-probe/kelvora_useragent_probe",
                                        {"receive", bus.address()}, "ready"));

    DaemonHarness daemon({{QStringLiteral("GET /api/v1/machine/sync"), QVariantList{TestSupport::TestConsole::answer(200, "{}")}},
                          {QStringLiteral("POST /api/v1/machine/results"), QVariantList{TestSupport::TestConsole::answer(200)}}});
    ASSERT_TRUE(daemon.console().ok());
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString("auth-e2e-user-agent"));
        settings.setAuthTokenExpire(QDateTime::currentDateTimeUtc().addDays(60));
        settings.setLogLevel(LogLevelDebug);
    });
    daemon.setSystemBusAddress(bus.address());
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("UserAgentController: Socket server has started.", 30000))
        << daemon.lines().join('\n').toStdString();
    const QString installFolder = daemon.path(kInstallFolder);
    const QString socketPath = installFolder + "/commsocket";
    const QString peerFolder = daemon.root() + "/peer";
    ASSERT_TRUE(openToEveryone(installFolder, daemon.root()));
    ASSERT_TRUE(openToEveryone(peerFolder, daemon.root()));

    // The console user's agent connects and learns the icon state.
    UserAgentClient agent;
    ASSERT_TRUE(agent.connect(socketPath, 65534, peerFolder));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: UserAgent instance connected to socket."));
    ASSERT_TRUE(waitUntil([&] { return seqOf(receiver, "setIconState").has_value(); })) << daemon.lines().join('\n').toStdString();

    ASSERT_TRUE(agent.send(menuCommand(9250)));
    ASSERT_TRUE(waitUntil([&] { return seqOf(receiver, "testDaemonCommunication").has_value(); }));
    EXPECT_GT(*seqOf(receiver, "testDaemonCommunication"), *seqOf(receiver, "setIconState"));

    ASSERT_TRUE(agent.send(R"({"command":"getEndpointStatus","data":{}})"));
    QElapsedTimer sinceRequest;
    sinceRequest.start();
    ASSERT_TRUE(waitUntil([&] { return seqOf(receiver, "showScanStatus").has_value(); }));
    EXPECT_GE(sinceRequest.elapsed(), 400);

    // Another user's agent is closed without a connect.
    UserAgentClient stranger;
    ASSERT_TRUE(stranger.connect(socketPath, 4242, peerFolder));
    EXPECT_TRUE(stranger.waitClosed());
    EXPECT_EQ(daemon.linesWith("Kelvora: UserAgent instance connected to socket.").size(), 1);

    // Restart now, twice: the login manager is asked once.
    const QByteArray restartNow =
        R"({"command":"userAgentCommand","data":{"commandType":"systemCommand","currentUser":"nobody","commandId":8600}})";
    ASSERT_TRUE(agent.send(restartNow));
    ASSERT_TRUE(login1.waitForCalls("Reboot", 1, 10000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(agent.send(restartNow));
    ASSERT_TRUE(waitUntil([&] { return daemon.linesWith("Kelvora: Incoming command from user agent").size() == 3; }));
    EXPECT_EQ(login1.calls("Reboot").size(), 1);
    EXPECT_EQ(login1.calls("Reboot").first().value("interactive"), false);

    // Quit: the process ends at once, without the shutdown steps.
    ASSERT_TRUE(agent.send(menuCommand(9300)));
    ASSERT_TRUE(daemon.waitForExit());
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_TRUE(daemon.linesWith("Kelvora: Endpoint stopping....").isEmpty());
}

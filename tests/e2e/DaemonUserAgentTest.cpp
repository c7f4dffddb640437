// The built daemon and the user agents: the console user's agent connects over the local socket
// and is answered on the bus; another user's agent is turned away, also when it floods the
// socket; the console user's own flood cannot fill the log; "restart now" restarts only a
// pending restart; only the user agent the daemon started confirms its update; the menu's quit
// ends the daemon at once.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <csignal>
#include <functional>
#include <memory>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "platform/ProcessTable.h"
#include "plugins/PackageInstall.h"
#include "plugins/UserAgentUpdateTrial.h"
#include "policy/PolicyFile.h"
#include "support/BundleFixture.h"
#include "support/FakeLogin1.h"
#include "support/FixturePlugins.h"
#include "support/LineOrder.h"
#include "support/PeerProcess.h"
#include "support/PrivateBus.h"
#include "support/ProcessTie.h"
#include "support/TestSupport.h"
#include "support/UpdateFixture.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::PeerProcess;
using TestSupport::waitUntil;

const QString kInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora");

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
        const auto command = TestSupport::asUser(uid, PeerProcess::python3(), {copy, "connect", socketPath});
        return process_.startUntilLine(command.first, command.second, "ready");
    }
    bool send(const QByteArray& valueJson) { return sendParts(R"([{"archive":)" + valueJson + "}]"); }
    // The parts (ua_client.py's JSON list of them) joined, `repeat` times over, in one write.
    bool sendParts(const QByteArray& partsJson, int repeat = 1, int timeoutMs = 5000) {
        if (!process_.writeLine(R"({"send":)" + partsJson + R"(,"repeat":)" + QByteArray::number(repeat) + "}")) return false;
        const int expected = ++sends_;
        return waitUntil(
            [&] {
                int sent = 0;
                for (const QVariantMap& line : process_.jsonLines()) sent += line.value("event") == "sent";
                return sent >= expected;
            },
            timeoutMs);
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

const QByteArray kRestartNow =
    R"({"command":"userAgentCommand","data":{"commandType":"systemCommand","currentUser":"nobody","commandId":8600}})";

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

// Skips a test that cannot run the daemon or peers of other users here.
#define SKIP_UNLESS_USER_AGENTS_CAN_RUN()                                                           \
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString(); \
    if (QStandardPaths::findExecutable("setpriv").isEmpty()) GTEST_SKIP() << "peers of other users need setpriv"

const QString kConnectedLine = QStringLiteral("Kelvora: UserAgent instance connected to socket.");

const QVariantMap kPlainConsole{{QStringLiteral("GET /api/v1/machine/sync"), QVariantList{TestSupport::TestConsole::answer(200, "{}")}},
                                 {QStringLiteral("POST /api/v1/machine/results"), QVariantList{TestSupport::TestConsole::answer(200)}}};

// The daemon with its socket server up, the login manager naming "nobody" (65534) the console
// user, and a receiver of the messages to the user agents running as that user. `prepare` fills
// the root before the daemon starts.
struct UserAgentDaemon {
    explicit UserAgentDaemon(const QVariantMap& consoleScript = kPlainConsole) : daemon(consoleScript) {}
    // The daemon goes before its bus and the login manager.
    ~UserAgentDaemon() { daemon.stop(); }

    bool start(const std::function<bool()>& prepare = {}) {
        // The bus's socket where every user reaches it: the user agents are the console user's.
        const QString busFolder = daemon.root() + "/bus";
        if (!openToEveryone(busFolder, daemon.root()) || !openToEveryone(peerFolder(), daemon.root())) return false;
        bus = std::make_unique<TestSupport::PrivateBus>(busFolder);
        if (!bus->start() || !login1.start(*bus) || !login1.command("session c1 65534 nobody user")) return false;
        const auto receive = TestSupport::asUser(
            65534, TestSupport::binaryDir() + "/tests/peers/useragent-probe/kelvora_useragent_probe", {"receive", bus->address()});
        if (!receiver.startUntilLine(receive.first, receive.second, "ready")) return false;
        if (!daemon.console().ok()) return false;
        daemon.writeSettings([](AgentSettings& settings) {
            settings.setAuthToken(QString("auth-e2e-user-agent"));
            settings.setAuthTokenExpire(QDateTime::currentDateTimeUtc().addDays(60));
            settings.setLogLevel(LogLevelDebug);
        });
        if (prepare && !prepare()) return false;
        daemon.setSystemBusAddress(bus->address());
        if (!daemon.start() || !daemon.waitForLine("UserAgentController: Socket server has started.", 30000)) return false;
        return openToEveryone(installFolder(), daemon.root());
    }
    // A user agent of the console user, connected: true once the daemon has taken it in.
    bool connectAgent(UserAgentClient& agent) {
        const qsizetype before = daemon.linesWith(kConnectedLine).size();
        return agent.connect(socketPath(), 65534, peerFolder()) &&
               waitUntil([&] { return daemon.linesWith(kConnectedLine).size() > before; });
    }
    QString installFolder() const { return daemon.path(kInstallFolder); }
    QString socketPath() const { return installFolder() + "/commsocket"; }
    QString peerFolder() const { return daemon.root() + "/peer"; }

    DaemonHarness daemon;
    std::unique_ptr<TestSupport::PrivateBus> bus;
    TestSupport::FakeLogin1 login1;
    PeerProcess receiver;
};

}  // namespace

TEST(DaemonUserAgent, TheConsoleUsersAgentIsAnsweredAndOthersAreTurnedAway) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    if (QStandardPaths::findExecutable("setpriv").isEmpty()) GTEST_SKIP() << "peers of other users need setpriv";
    UserAgentDaemon d;
    ASSERT_TRUE(d.start()) << d.daemon.lines().join('\n').toStdString();
    DaemonHarness& daemon = d.daemon;
    PeerProcess& receiver = d.receiver;
    TestSupport::FakeLogin1& login1 = d.login1;
    const QString socketPath = d.socketPath();
    const QString peerFolder = d.peerFolder();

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

    // Restart now, with no restart pending: the machine is not restarted.
    ASSERT_TRUE(agent.send(kRestartNow));
    ASSERT_TRUE(agent.send(kRestartNow));
    ASSERT_TRUE(waitUntil([&] { return daemon.linesWith("Kelvora: No restart is pending; the machine is not restarted.").size() == 2; }))
        << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(login1.calls("Reboot").isEmpty());

    // Quit: the process ends at once, without the shutdown steps.
    ASSERT_TRUE(agent.send(menuCommand(9300)));
    ASSERT_TRUE(daemon.waitForExit());
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_TRUE(daemon.linesWith("Kelvora: Endpoint stopping....").isEmpty());
}

TEST(DaemonUserAgent, AFloodOfRefusedConnectionsNeitherFillsTheLogNorHoldsTheConsoleUser) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    if (QStandardPaths::findExecutable("setpriv").isEmpty()) GTEST_SKIP() << "peers of other users need setpriv";
    UserAgentDaemon d;
    ASSERT_TRUE(d.start()) << d.daemon.lines().join('\n').toStdString();
    UserAgentClient agent;
    ASSERT_TRUE(agent.connect(d.socketPath(), 65534, d.peerFolder()));
    ASSERT_TRUE(d.daemon.waitForLine("Kelvora: UserAgent instance connected to socket."));

    // Another user makes 1,000 connections; the console user's command goes in meanwhile.
    const QString copy = d.peerFolder() + "/ua_flood.py";
    ASSERT_TRUE(QFile::copy(TestSupport::sourceDir() + "/tests/peers/ua_client.py", copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    PeerProcess flood;
    const auto command = TestSupport::asUser(4242, PeerProcess::python3(), {copy, "many", d.socketPath(), "1000", "close"});
    ASSERT_TRUE(flood.startUntilLine(command.first, command.second, R"({"event": "started"})"));
    QElapsedTimer sinceCommand;
    sinceCommand.start();
    ASSERT_TRUE(agent.send(menuCommand(9250)));
    ASSERT_TRUE(waitUntil([&] { return seqOf(d.receiver, "testDaemonCommunication").has_value(); }));
    EXPECT_LT(sinceCommand.elapsed(), TestSupport::scaledMs(1000));
    ASSERT_TRUE(flood.waitForLines([](const QStringList& lines) { return lines.contains("ready"); }, 30000));

    // The listening queue is served in order: once a later connection of that user is closed, the
    // flood has been dealt with.
    UserAgentClient stranger;
    ASSERT_TRUE(stranger.connect(d.socketPath(), 4242, d.peerFolder()));
    EXPECT_TRUE(stranger.waitClosed());
    EXPECT_LE(d.daemon.linesWith("CommSocketServer: Refused").size(), 2) << d.daemon.linesWith("CommSocketServer: Refused").join('\n').toStdString();
    EXPECT_EQ(d.daemon.linesWith("Kelvora: UserAgent instance connected to socket.").size(), 1);
    EXPECT_TRUE(d.daemon.isRunning());
}

namespace {

const QString kFixtureCommand = QStringLiteral("command.fixture.run");

QVariantMap jsonAnswer(const QVariantMap& body) {
    return TestSupport::TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)));
}

// A fixture plugin that runs kFixtureCommand, enabled by the stored policy of etag "etag-test".
bool installFixturePlugin(DaemonHarness& daemon) {
    daemon.writeSettings([](AgentSettings& settings) { settings.setPolicyETAG(QString("etag-test")); });
    PolicyFile policy;
    const QVariantMap document = TestSupport::pluginPolicyDocument({{"alpha", TestSupport::fixtureCommands({kFixtureCommand})}});
    if (!policy.parsePolicyJSONDictionary(document)) return false;
    policy.setPolicyJSONDictionary(document);
    policy.save();
    const QString plugIns = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns);
    return QDir().mkpath(plugIns) &&
           !Utility::copyDirectory(TestSupport::fixturePluginBundle("alpha"), plugIns + "/alpha.plugin").has_value();
}

}  // namespace

TEST(DaemonUserAgent, RestartNowRestartsAPendingRestartOnce) {
    SKIP_UNLESS_USER_AGENTS_CAN_RUN();
    // The first sync brings a job whose plugin asks for a restart in an hour.
    const QVariantMap plain{{"policy_etag", "etag-test"}};
    const QVariantMap restartJob{
        {"policy_etag", "etag-test"},
        {"jobs", QVariantList{QVariantMap{{"command", kFixtureCommand}, {"data", "restart 3600"}, {"id", "job-restart"}}}}};
    UserAgentDaemon d({{"GET /api/v1/machine/sync", QVariantList{jsonAnswer(restartJob), jsonAnswer(plain)}},
                       {"POST /api/v1/machine/results", QVariantList{TestSupport::TestConsole::answer(200)}}});
    ASSERT_TRUE(d.start([&] { return installFixturePlugin(d.daemon); })) << d.daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(d.daemon.waitForLine("Kelvora: Setting system restart: ", 30000)) << d.daemon.lines().join('\n').toStdString();

    UserAgentClient agent;
    ASSERT_TRUE(d.connectAgent(agent));
    ASSERT_TRUE(agent.send(kRestartNow));
    ASSERT_TRUE(d.login1.waitForCalls("Reboot", 1, 10000)) << d.daemon.lines().join('\n').toStdString();
    // A second answer while the restart is under way asks nothing more.
    ASSERT_TRUE(agent.send(kRestartNow));
    ASSERT_TRUE(waitUntil([&] { return d.daemon.linesWith("Kelvora: Incoming command from user agent").size() == 2; }));
    EXPECT_EQ(d.login1.calls("Reboot").size(), 1);
    EXPECT_EQ(d.login1.calls("Reboot").first().value("interactive"), false);
    EXPECT_EQ(d.daemon.linesWith("Kelvora: Rebooting system now.").size(), 1);
}

// 30,000 messages of the console user's own program: test commands and status requests, which are
// answered, requests of a kind the daemon does not know, carrying a long text, and bytes that are
// no message. Every one is handled; the log grows by a few lines.
TEST(DaemonUserAgent, TheConsoleUsersFloodOfMessagesCannotFillTheLog) {
    SKIP_UNLESS_USER_AGENTS_CAN_RUN();
    UserAgentDaemon d;
    ASSERT_TRUE(d.start()) << d.daemon.lines().join('\n').toStdString();
    UserAgentClient agent;
    ASSERT_TRUE(d.connectAgent(agent));
    ASSERT_TRUE(waitUntil([&] { return seqOf(d.receiver, "setIconState").has_value(); }));
    const qsizetype before = d.daemon.standardError().size();

    const QByteArray longText(2000, 'z');
    const QByteArray parts = "[{\"archive\":" + menuCommand(9250) + "},"
                             R"({"archive":{"command":"getEndpointStatus","data":{}}},)"
                             R"({"archive":{"command":"userAgentCommand","data":{"commandType":")" + longText + R"("}}},)"
                             R"({"raw":")" + QByteArray("no message here").toBase64() + "\"}]";
    const int rounds = 7500;
    QElapsedTimer sending;
    sending.start();
    ASSERT_TRUE(agent.sendParts(parts, rounds, 120000));
    const auto answered = [&](const QString& msgType) { return d.receiver.lines().filter(msgType).size(); };
    ASSERT_TRUE(waitUntil([&] { return answered("testDaemonCommunication") == rounds && answered("showScanStatus") == rounds; },
                          120000))
        << answered("testDaemonCommunication") << " " << answered("showScanStatus");
    const qint64 handledMs = sending.elapsed();
    const qsizetype growth = d.daemon.standardError().size() - before;
    EXPECT_LE(growth, 1024 * 1024) << "handled in " << handledMs << " ms";
    // The span's end counts the lines left out.
    EXPECT_TRUE(d.daemon.waitForLine("more lines caused by the peer of uid 65534 were not written.", 20000));
    const QStringList carrying = d.daemon.linesWith("zzzz");
    EXPECT_FALSE(carrying.isEmpty());
    for (const QString& line : carrying) EXPECT_LE(line.size(), 1100);
    EXPECT_TRUE(d.daemon.isRunning());
}

namespace {

// A signed user agent bundle at the path: the launch probe as its executable, which connects to
// the socket once the go file exists.
bool makeConnectingUserAgent(const QString& bundle, const QString& socketPath, const QString& goFile, const QString& tag) {
    const QString executable = bundle + "/Contents/MacOS/UserAgent";
    return FileSystemCalls::makeFolders(QFileInfo(executable).path(), 0755) &&
           TestSupport::writeFile(bundle + "/Contents/Info.plist",
                                  TestSupport::infoPlist("<key>CFBundleExecutable</key><string>UserAgent</string>"
                                                         "<key>CFBundleIdentifier</key><string>com.example.trial." + tag + "</string>"
                                                         "<key>CFBundleName</key><string>Trial " + tag + "</string>")) &&
           QFile::copy(TestSupport::binaryDir() + "/tests/helpers/kelvora_launch_probe", executable) &&
           QFile::setPermissions(executable, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                 QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther) &&
           TestSupport::writeFile(executable + ".connect", (socketPath + "\n" + goFile + "\n").toUtf8()) &&
           QFile::setPermissions(executable + ".connect", QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                              QFileDevice::ReadGroup | QFileDevice::ReadOther) &&
           TestSupport::signWithTestKey(bundle);
}

}  // namespace

// An update of the user agent on trial: the daemon starts the new version at its start-up. A
// program of the console user that is not that user agent connects first and confirms nothing;
// the user agent's own connection confirms the update.
TEST(DaemonUserAgent, OnlyTheUserAgentTheDaemonStartedConfirmsItsUpdate) {
    SKIP_UNLESS_USER_AGENTS_CAN_RUN();
    UserAgentDaemon d;
    const QString bundle = d.installFolder() + "/UserAgent.app";
    const QString goFile = d.peerFolder() + "/go";
    const QString tag = QFileInfo(d.daemon.root()).fileName();
    const auto agentProcesses = [&] {
        QList<ProcessRecord> found;
        for (const ProcessRecord& record : ProcessTable::current().processes().value_or(QList<ProcessRecord>()))
            if (record.executablePath == bundle + "/Contents/MacOS/UserAgent") found.append(record);
        return found;
    };
    struct EndAgents {
        std::function<QList<ProcessRecord>()> find;
        ~EndAgents() {
            for (const ProcessRecord& record : find()) ::kill(record.pid, SIGKILL);
        }
    } endAgents{agentProcesses};
    ASSERT_TRUE(d.start([&] {
        // Version 1.0.0 was replaced by 2.0.0, whose trial begins.
        UserAgentUpdateTrial trial(bundle);
        const QString source = d.daemon.root() + "/source/UserAgent.app";
        QString error;
        if (!openToEveryone(d.installFolder(), d.daemon.root()) || !makeConnectingUserAgent(bundle, d.socketPath(), goFile, tag) ||
            !makeConnectingUserAgent(source, d.socketPath(), goFile, tag))
            return false;
        trial.clearKept();
        if (!PackageInstall::replaceBundle(source, bundle, &error, trial.keptPath())) return false;
        trial.beginTrial("2.0.0", "1.0.0");
        return trial.onTrial();
    })) << d.daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(d.daemon.waitForLine("UserAgentUpdater: The user agent's update is on trial: starting the user agent.", 30000));
    ASSERT_TRUE(waitUntil([&] { return agentProcesses().size() == 1; })) << d.daemon.lines().join('\n').toStdString();
    EXPECT_EQ(agentProcesses().first().effectiveUid, uid_t(65534));

    UserAgentClient other;
    ASSERT_TRUE(other.connect(d.socketPath(), 65534, d.peerFolder()));
    ASSERT_TRUE(d.daemon.waitForLine("UserAgentUpdater: A program other than the user agent connected"))
        << d.daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(UserAgentUpdateTrial(bundle).onTrial());

    ASSERT_TRUE(TestSupport::writeFile(goFile, "go"));
    ASSERT_TRUE(d.daemon.waitForLine("UserAgentUpdater: User agent version 2.0.0 completed its start-up: the update is confirmed.",
                                     30000))
        << d.daemon.lines().join('\n').toStdString();
    EXPECT_FALSE(UserAgentUpdateTrial(bundle).onTrial());
    EXPECT_EQ(d.daemon.linesWith(kConnectedLine).size(), 2);
}

// The console user's program floods the daemon with diagnostics and asset-refresh requests: each
// work runs once, the rest are answered as under way with a line or two, and a console diagnostics
// job that the next sync brings meanwhile waits for the run under way and then succeeds on time.
TEST(DaemonUserAgent, AFloodOfDiagnosticsAndRefreshRequestsStartsAFewRunsAndAConsoleJobIsAnsweredOnTime) {
    SKIP_UNLESS_USER_AGENTS_CAN_RUN();
    // The upload address is the storage's; the first upload takes a while, so that the console's
    // job comes while the user's run is under way.
    TestSupport::TestConsole storage({{"PUT /upload", QVariantList{[] {
                                                          QVariantMap slow = TestSupport::TestConsole::answer(201);
                                                          slow.insert("delay", 15);
                                                          return slow;
                                                      }(),
                                                      TestSupport::TestConsole::answer(201)}}});
    ASSERT_TRUE(storage.ok());
    // The console polls every 10 s; its second answer brings the job.
    const qint64 polling = 10;
    const QVariantMap plain{{"polling_interval_seconds", polling}};
    QVariantMap diagJob = plain;
    diagJob.insert("jobs", QVariantList{QVariantMap{{"command", "command.service.diag"}, {"id", "job-diag-flood"}}});
    UserAgentDaemon d({{"GET /api/v1/machine/sync", QVariantList{jsonAnswer(plain), jsonAnswer(diagJob), jsonAnswer(plain)}},
                       {"GET /api/v1/machine/diagnostics_url", QVariantList{jsonAnswer({{"url", storage.url("/upload")}})}},
                       {"POST /api/v1/machine/results", QVariantList{TestSupport::TestConsole::answer(200)}}});
    ASSERT_TRUE(d.start()) << d.daemon.lines().join('\n').toStdString();
    UserAgentClient agent;
    ASSERT_TRUE(d.connectAgent(agent));

    const int rounds = 500;
    const QByteArray parts = "[{\"archive\":" + menuCommand(9172) + "},{\"archive\":" + menuCommand(9150) + "}]";
    ASSERT_TRUE(agent.sendParts(parts, rounds, 60000));
    ASSERT_TRUE(waitUntil([&] { return storage.countOf("PUT", "/upload") == 1; }, 30000)) << d.daemon.lines().join('\n').toStdString();

    // The next sync brings the console's job, which waits for the user's run.
    ASSERT_TRUE(waitUntil([&] { return d.daemon.console().countOf("GET", "/api/v1/machine/sync") >= 2; }, (polling + 15) * 1000))
        << d.daemon.lines().join('\n').toStdString();
    QElapsedTimer sinceJob;
    sinceJob.start();
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const DaemonHarness::PostedEvent& event : d.daemon.postedEvents())
                if (event.jobId == "job-diag-flood" && event.name != "event.command.received") return true;
            return false;
        },
        TestSupport::scaledMs(60000)))
        << d.daemon.lines().join('\n').toStdString();
    EXPECT_LE(sinceJob.elapsed(), 15000 + TestSupport::scaledMs(15000));
    QStringList jobEvents;
    for (const DaemonHarness::PostedEvent& event : d.daemon.postedEvents())
        if (event.jobId == "job-diag-flood") jobEvents.append(event.name);
    EXPECT_EQ(jobEvents, (QStringList{"event.command.received", "event.command.success"}));
    EXPECT_FALSE(d.daemon.linesWith("Kelvora: A diagnostics run is under way: this one starts when it has ended.").isEmpty())
        << d.daemon.lines().join('\n').toStdString();

    // One user's run and the console's: two packages asked for and uploaded, none lost.
    EXPECT_EQ(d.daemon.console().countOf("GET", "/api/v1/machine/diagnostics_url"), 2);
    EXPECT_EQ(storage.countOf("PUT", "/upload"), 2);
    EXPECT_TRUE(d.daemon.linesWith("Could not load file data for upload").isEmpty());
    // No plugin runs the asset refresh: the one started waits in the queue, and no other starts.
    int refreshes = 0;
    for (const DaemonHarness::PostedEvent& event : d.daemon.postedEvents())
        refreshes += event.jobId.isEmpty() && event.name == "event.command.received";
    EXPECT_EQ(refreshes, 1);
    // The requests not started are answered with a line per span, within the peer's budget.
    EXPECT_LE(d.daemon.linesWith("is under way or ended less than 30 s ago").size(), 4);
    EXPECT_TRUE(d.daemon.isRunning());
}

// After a flood that spends the console user's line budget, a refused restart and a quit each
// leave their line, and the quit the line counting what the budget left out, before the process
// ends.
TEST(DaemonUserAgent, ARefusedRestartAndAQuitAfterAFloodLeaveTheirLines) {
    SKIP_UNLESS_USER_AGENTS_CAN_RUN();
    UserAgentDaemon d;
    ASSERT_TRUE(d.start()) << d.daemon.lines().join('\n').toStdString();
    UserAgentClient agent;
    ASSERT_TRUE(d.connectAgent(agent));
    ASSERT_TRUE(agent.sendParts("[{\"archive\":" + menuCommand(9250) + "}]", 1000, 60000));
    ASSERT_TRUE(waitUntil([&] { return d.receiver.lines().filter("testDaemonCommunication").size() == 1000; }, 60000));

    ASSERT_TRUE(agent.send(kRestartNow));
    ASSERT_TRUE(d.daemon.waitForLine("Kelvora: No restart is pending; the machine is not restarted."))
        << d.daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(d.daemon.linesWith("\"commandId\":8600").isEmpty()) << "the request's other lines are held";
    EXPECT_TRUE(d.login1.calls("Reboot").isEmpty());

    ASSERT_TRUE(agent.send(menuCommand(9300)));
    ASSERT_TRUE(d.daemon.waitForExit());
    EXPECT_EQ(d.daemon.exitCode(), 0);
    const QStringList lines = d.daemon.lines();
    EXPECT_TRUE(TestSupport::inOrder(lines, {"Kelvora: User nobody asked the daemon to quit: exiting.",
                                             "more lines caused by the peer of uid 65534 were not written."}))
        << lines.mid(std::max<qsizetype>(0, lines.size() - 20)).join('\n').toStdString();
}

// The console user's program floods the daemon with threat-scan requests of both kinds, which the
// policy lets users start and no plugin runs: the first is dispatched (and fails for want of a
// plugin), the rest are answered as under way, so the flood leaves a post or two; the scan of a
// console job that the next sync brings meanwhile is not held and is answered on time.
TEST(DaemonUserAgent, AFloodOfScanRequestsPostsAFewEventsAndAConsoleJobIsAnsweredOnTime) {
    SKIP_UNLESS_USER_AGENTS_CAN_RUN();
    const qint64 polling = 10;
    const QVariantMap plain{{"policy_etag", "etag-test"}, {"polling_interval_seconds", polling}};
    QVariantMap scanJob = plain;
    scanJob.insert("jobs", QVariantList{QVariantMap{{"command", "command.threat.scan"}, {"id", "job-scan-flood"}}});
    UserAgentDaemon d({{"GET /api/v1/machine/sync", QVariantList{jsonAnswer(plain), jsonAnswer(scanJob), jsonAnswer(plain)}},
                       {"POST /api/v1/machine/results", QVariantList{TestSupport::TestConsole::answer(200)}}});
    ASSERT_TRUE(d.start([&] {
        // The stored policy, of the etag every sync names, lets users start scans.
        d.daemon.writeSettings([](AgentSettings& settings) { settings.setPolicyETAG(QString("etag-test")); });
        const QVariantMap options{{"allow_run_threat_scan", true}};
        const QVariantMap document{{"name", "Test"},
                                   {"etag", "etag-test"},
                                   {"contents", QVariantMap{{"status", "active"},
                                                            {"policy", QVariantMap{{"endpoint_interface_options", options}}},
                                                            {"packages", QVariantList{}}}}};
        PolicyFile policy;
        if (!policy.parsePolicyJSONDictionary(document)) return false;
        policy.setPolicyJSONDictionary(document);
        policy.save();
        return true;
    })) << d.daemon.lines().join('\n').toStdString();
    UserAgentClient agent;
    ASSERT_TRUE(d.connectAgent(agent));
    const auto menuEvents = [&] {
        QStringList names;
        for (const DaemonHarness::PostedEvent& event : d.daemon.postedEvents())
            if (event.jobId.isEmpty() && event.name.startsWith("event.command.")) names.append(event.name);
        return names;
    };

    const int rounds = 2500;
    const QByteArray parts = "[{\"archive\":" + menuCommand(9100) + "},{\"archive\":" + menuCommand(9101) + "}]";
    ASSERT_TRUE(agent.sendParts(parts, rounds, 60000));
    // The socket's requests are handled in order: once the test command is answered, so is the flood.
    ASSERT_TRUE(agent.send(menuCommand(9250)));
    ASSERT_TRUE(waitUntil([&] { return seqOf(d.receiver, "testDaemonCommunication").has_value(); }, 60000))
        << d.daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return menuEvents().size() >= 2; }, 30000)) << d.daemon.lines().join('\n').toStdString();
    EXPECT_EQ(menuEvents().mid(0, 2), (QStringList{"event.command.received", "event.command.failure"}));

    // The next sync brings the console's scan, which the users' gate does not hold.
    ASSERT_TRUE(waitUntil([&] { return d.daemon.console().countOf("GET", "/api/v1/machine/sync") >= 2; }, (polling + 15) * 1000))
        << d.daemon.lines().join('\n').toStdString();
    QElapsedTimer sinceJob;
    sinceJob.start();
    const auto jobEvents = [&] {
        QStringList names;
        for (const DaemonHarness::PostedEvent& event : d.daemon.postedEvents())
            if (event.jobId == "job-scan-flood") names.append(event.name);
        return names;
    };
    ASSERT_TRUE(waitUntil([&] { return jobEvents().size() >= 2; }, TestSupport::scaledMs(60000)))
        << d.daemon.lines().join('\n').toStdString();
    EXPECT_LE(sinceJob.elapsed(), TestSupport::scaledMs(15000));
    EXPECT_EQ(jobEvents(), (QStringList{"event.command.received", "event.command.failure"}));

    // Five thousand requests: a scan dispatched once per span at most, and a line per span.
    EXPECT_LE(menuEvents().size(), 4) << menuEvents().join('\n').toStdString();
    EXPECT_LE(d.daemon.linesWith("Kelvora: A threat scan is under way or ended less than 30 s ago").size(), 4);
    EXPECT_LE(d.daemon.linesWith("Kelvora: Starting user initiated threat scan").size(), 2);
    EXPECT_TRUE(d.daemon.isRunning());
}

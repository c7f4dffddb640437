// The controller's answers to the user agent's requests, through a real socket server in a
// temporary root and the python3 user agent, with fake neighbours and a manual clock.
#include <gtest/gtest.h>

#include <QDir>
#include <unistd.h>

#include "UserAgentPeer.h"
#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/DateExtensions.h"
#include "foundation/JSONSerialization.h"
#include "foundation/LogLineLimit.h"
#include "foundation/ManualClock.h"
#include "support/FakeAgentServices.h"
#include "support/FakeConsoleUser.h"
#include "support/LogCapture.h"
#include "support/ProcessTie.h"
#include "support/RecordingAgent.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"
#include "useragent/UserAgentController.h"

using TestSupport::RecordingAgent;
using UserAgentPeers::archivePart;
using UserAgentPeers::UserAgentPeer;

namespace {

// A status request: its answer's first step ("userAgent.setProtectionName") marks the end of what
// came before it.
const QByteArray kMarker = R"({"command":"getEndpointStatus","data":{}})";
// One such call in the fakes' log stands for one handled marker. The open parenthesis keeps a
// longer method name from matching.
const QString kMarkerCall = QStringLiteral("userAgent.setProtectionName(");
// send() reports a call only if it starts with one of these, so a new kind of call stays invisible
// to the tests until its prefix is added. The entries that end in a dot take in whatever is called
// on that service.
const QStringList kCallsOfInterest = {"pluginManager.execCommand", "pluginManager.setRTPEnabled",
                                      "pluginManager.setAppBlockEnabled", "agentUpdater.checkForUpdate",
                                      "diagnostics.", "userAgent.setUsernameStartedThreatScan", "userAgent.setLogLevel",
                                      "process.exit", "restartController.", "event event.machine.reboot"};

// The user is inserted as raw JSON, so it brings its own quotes: "42" gives a number where a name
// is expected, and an empty array leaves the key out altogether.
QByteArray menuRequest(qint64 tag, const QByteArray& userJson = R"("alice")") {
    QByteArray data = R"({"commandType":"execMenuCommand","tag":)" + QByteArray::number(tag);
    if (!userJson.isEmpty()) data += R"(,"currentUser":)" + userJson;
    return R"({"command":"userAgentCommand","data":)" + data + "}}";
}

// The fields are JSON members without braces, such as "commandId":8800,"delay":600, and they
// follow the fixed user alice. An empty array would leave a trailing comma.
QByteArray systemRequest(const QByteArray& fields) {
    return R"({"command":"userAgentCommand","data":{"commandType":"systemCommand","currentUser":"alice",)" + fields + "}}";
}

// A real UserAgentController on a socket in a temporary root, joined to an agent whose services
// are fakes that log their calls. A test connects the peer, sends JSON requests through send(),
// and compares the calls and messages that came of them. Work that takes time ends when the test
// posts its completion, and spans pass when it advances the clock.
class OrvestaAgentUserAgentRequests : public ::testing::Test {
protected:
    OrvestaAgentUserAgentRequests() {
        QDir().mkpath(socketFolder);
        // The peer usually runs as the test's own user, which must be at the console to be let in
        // where the tests do not run as root.
        console.fake->setUser(ConsoleUser::User{::geteuid(), "tester"});
        agent->sendUserAgentNotices();
        // Names the plugin that carries out each command. A test that removes an entry gets the
        // case of a command with no plugin for it.
        fakes.pluginManager->commandPlugins.insert("command.threat.scan", "alpha");
        fakes.pluginManager->commandPlugins.insert("command.asset.refresh", "alpha");
        fakes.pluginManager->friendlyName = "Shield";
        // The agent is set before the start, so that the first connection already has someone to
        // report to.
        controller.setOrvestaAgentInstance(agent.get());
        controller.start();
    }
    // Stops the controller while the agent and the fakes still exist; the members are destroyed
    // after this body has run.
    ~OrvestaAgentUserAgentRequests() override { controller.stop(); }

    // Without a uid the peer runs as the test's own user. With one, the folders are first opened
    // to that user and the peer gets a folder of its own. The result is false if the peer could
    // not connect or nothing was posted to it.
    bool connectPeer(std::optional<uid_t> uid = std::nullopt) {
        if (uid) {
            const QString peerFolder = root.path() + "/peer";
            if (!UserAgentPeers::openToEveryone(socketFolder, root.path()) ||
                !UserAgentPeers::openToEveryone(peerFolder, root.path()) || !peer.connect(socketPath, uid, peerFolder))
                return false;
        } else if (!peer.connect(socketPath)) {
            return false;
        }
        // A connection makes the agent post the icon state. Waiting for that message keeps it out
        // of what send() later counts as the request's own.
        return TestSupport::waitUntil([&] { return !fakes.userAgentLink->messages.isEmpty(); });
    }
    // Sends the request and then the marker; the calls of interest the request made, with the
    // message types it posted ("message <msgType>").
    QStringList send(const QByteArray& request) {
        // Each call starts with an empty capture, so a later logged() speaks of the latest request
        // and its marker, not of the rows before.
        capture.clear();
        // The call log and the message list keep growing through a test. These positions separate
        // what this request adds from what was there before.
        const int before = int(fakes.log->calls().size());
        const int messagesBefore = int(fakes.userAgentLink->messages.size());
        const int marks = markerCount();
        // Both parts go over one connection and are handled in order. When another marker call
        // appears, the request before it has been handled, even if it made no call at all.
        if (!peer.send({archivePart(request), archivePart(kMarker)})) return {"not sent"};
        // The failure texts equal no expected list, so a lost request cannot pass for one that
        // rightly did nothing.
        if (!TestSupport::waitUntil([&] { return markerCount() > marks; })) return {"no marker"};
        // Some menu tags set the log level, and a higher threshold would hide the lines that later
        // rows look for.
        SystemLogger::instance().setLogLevel(LogLevelDebug);
        QStringList calls = fakes.log->calls().mid(before);
        calls = calls.mid(0, calls.lastIndexOf(QRegularExpression("^" + QRegularExpression::escape(kMarkerCall))));
        QStringList interesting;
        for (const QString& call : calls) {
            for (const QString& prefix : kCallsOfInterest) {
                if (call.startsWith(prefix)) {
                    interesting.append(call);
                    // One match is enough; without the break a call that fits two prefixes would
                    // be listed twice.
                    break;
                }
            }
        }
        // Messages come after the calls whatever their real order was, so an expected list says
        // nothing about the order between the two kinds.
        for (const QVariantMap& message : fakes.userAgentLink->messages.mid(messagesBefore))
            interesting.append("message " + message.value("msgType").toString());
        return interesting;
    }
    int markerCount() const {
        int count = 0;
        for (const QString& call : fakes.log->calls()) count += call.startsWith(kMarkerCall);
        return count;
    }
    bool logged(const QString& text) const { return !capture.linesWith(text).isEmpty(); }

    TestSupport::ScopedRoot root;
    TestSupport::ScopedConsoleUser console;
    // The handler's DEBUG lines must reach the capture, since a test checks them too.
    TestSupport::ScopedLogLevel debug{LogLevelDebug};
    TestSupport::LogCapture capture;
    // Shared with the agent: the gates' spans and the delayed status answer pass as a test
    // advances it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    // Built from the fakes, clock, settings, queue and web service, which is why these are
    // declared above it. The controller and the peer come last and are destroyed first.
    std::shared_ptr<RecordingAgent> agent =
        RecordingAgent::create(fakes.services(), fakes.log, clock, settings, queue, webService);
    const QString socketFolder = root.path() + "/socket";
    const QString socketPath = socketFolder + "/commsocket";
    UserAgentController controller{socketPath};
    UserAgentPeer peer;
};

}  // namespace

TEST_F(OrvestaAgentUserAgentRequests, AConnectedUserAgentLearnsTheIconStateFirst) {
    // Set before the peer connects, since the state is posted as part of the connection.
    fakes.userAgentLink->menuIcon = true;
    ASSERT_TRUE(connectPeer());
    const QVariantMap first = fakes.userAgentLink->messages.first();
    EXPECT_EQ(first, (QVariantMap{{"msgType", "setIconState"}, {"show", true}}));
    EXPECT_TRUE(logged("INFO    Kelvora: UserAgent instance connected to socket."));
    EXPECT_TRUE(logged("Kelvora: Setting User Agent icon state: 1"));
}

TEST_F(OrvestaAgentUserAgentRequests, MenuCommands) {
    ASSERT_TRUE(connectPeer());
    const QString scan = "pluginManager.execCommand(command.threat.scan,";
    // Tag 9100 scans and reports; 9101 adds the type and "remove" for quarantine. Without a user
    // 9100 has nothing left to pass and gives nil, while 9101 still passes its two settings. Tags
    // 9999 and 0 stand for those without an action: they make no call of interest.
    const struct {
        qint64 tag;
        QByteArray user;  // JSON; empty: no "currentUser"
        QStringList calls;
        QString line;
    } rows[] = {
        {9100, R"("alice")",
         {"userAgent.setUsernameStartedThreatScan(alice)", scan + R"({"scan_settings":{"username":"alice"}}))"},
         "Kelvora: Starting user initiated threat scan + report for user: alice"},
        {9101, R"("alice")",
         {"userAgent.setUsernameStartedThreatScan(alice)",
          scan + R"({"scan_settings":{"username":"alice","type":"ThreatScan","remove":true}}))"},
         "Kelvora: Starting user initiated threat scan + quarantine for user: alice"},
        {9100, "", {"userAgent.setUsernameStartedThreatScan()", scan + "nil)"}, {}},
        {9101, "", {"userAgent.setUsernameStartedThreatScan()", scan + R"({"scan_settings":{"type":"ThreatScan","remove":true}}))"}, {}},
        {9150, R"("alice")", {"pluginManager.execCommand(command.asset.refresh,nil)"}, {}},
        {9151, R"("alice")", {"pluginManager.setRTPEnabled(1)"}, {}},
        {9152, R"("alice")", {"pluginManager.setRTPEnabled(0)"}, {}},
        {9153, R"("alice")", {"pluginManager.setAppBlockEnabled(1)"}, {}},
        {9164, R"("alice")", {"pluginManager.setAppBlockEnabled(0)"}, {}},
        {9171, R"("alice")", {"agentUpdater.checkForUpdate"}, {}},
        {9172, R"("alice")", {"diagnostics.startDiagnostics(alice)"}, "Kelvora: Generating diagnostics..."},
        {9215, R"("alice")", {"userAgent.setLogLevel(4)"}, {}},
        {9216, R"("alice")", {"userAgent.setLogLevel(3)"}, {}},
        {9217, R"("alice")", {"userAgent.setLogLevel(2)"}, {}},
        {9218, R"("alice")", {"userAgent.setLogLevel(1)"}, {}},
        {9220, R"("alice")", {"userAgent.setLogLevel(4)"}, {}},
        {9221, R"("alice")", {"userAgent.setLogLevel(3)"}, {}},
        {9250, R"("alice")", {"message testDaemonCommunication"}, {}},
        {9300, R"("alice")", {"process.exit(0)"}, {}},
        {9999, R"("alice")", {}, {}},
        {0, R"("alice")", {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tag);
        QStringList calls = send(menuRequest(row.tag, row.user));
        // An update pass asks the agent updater with the versions: only the call counts.
        calls.replaceInStrings(QRegularExpression(R"(^(agentUpdater\.checkForUpdate)\(.*$)"), "\\1");
        EXPECT_EQ(calls, row.calls);
        if (!row.line.isEmpty()) {
            EXPECT_TRUE(logged(row.line)) << capture.lines().join('\n').toStdString();
        }
        // This matters most for tag 9300: the quit goes straight to process.exit(0). The fake only
        // records the exit, so the remaining rows still run.
        EXPECT_FALSE(logged("Kelvora: Endpoint stopping")) << "no shutdown steps";
        // The scans share a gate: each ends, and its span passes, before the next row.
        if (row.tag == 9100 || row.tag == 9101) agent->postPluginComplete("alpha", "command.threat.scan", true);
        clock->advance(MenuRequestGate::kSpanSecs);
    }
}

TEST_F(OrvestaAgentUserAgentRequests, TheMenuShowsItsDebugPopupOnlyWhileDebugNotificationsAreOn) {
    ASSERT_TRUE(connectPeer());
    // Tag 9999 starts nothing, so the popup asserted below is not mixed with the calls of a
    // command.
    EXPECT_EQ(send(menuRequest(9999)), QStringList{});
    settings.setDebugNotifications(true);
    EXPECT_EQ(send(menuRequest(9999)), QStringList{"message showPopupMessage"});
    EXPECT_EQ(fakes.userAgentLink->messages.last(),
              (QVariantMap{{"msgType", "showPopupMessage"}, {"type", 2}, {"title", "Quelvane"}, {"subtitle", ""},
                           {"message", "Processing user menu command"}}));
}

TEST(OrvestaAgentUserAgentScanData, TheNameIsAJsonStringThatParsesBack) {
    // The names hold what JSON has to escape or may garble: a quote, a backslash, a line break and
    // a letter outside ASCII. The empty name must survive as well.
    for (const QString& name : {QString("al\"i\\ce"), QString("b\u00f6b\n"), QString("")}) {
        for (bool remove : {false, true}) {
            const std::optional<QString> data = OrvestaAgent::threatScanData(name, remove);
            ASSERT_TRUE(data);
            const std::optional<QVariant> parsed = JSONSerialization::JSONObjectWithData(data->toUtf8());
            ASSERT_TRUE(parsed) << data->toStdString();
            const QVariantMap settings = parsed->toMap().value("scan_settings").toMap();
            EXPECT_EQ(settings.value("username"), QVariant(name));
            // The key is left out for a plain scan instead of being written as false.
            EXPECT_EQ(settings.contains("remove"), remove);
        }
    }
}

TEST_F(OrvestaAgentUserAgentRequests, SystemCommands) {
    ASSERT_TRUE(connectPeer());
    auto& restart = *fakes.restartController;
    // One row sets the state of the fake restart controller, sends one system command, and lists
    // the calls and the line it must give. An empty line means that no line is checked.
    struct Row {
        const char* name;
        QByteArray fields;
        bool pending;     // a prompt or restart timer is set
        bool restarting;
        bool allowPostpone;
        bool postpones;   // postponeRestart's answer
        QStringList calls;
        QString line;
    };
    // Command 8600 needs a pending restart and does nothing while one is running; 8700 accepts
    // either state and sets an hour. Command 8800 leaves the permission to postponeRestart() and
    // posts its event only on a yes, whereas 8801 checks the permission itself and makes no call
    // without it. Minutes are whole ones rounded down: 5400 s gives 90, and 119 s gives 1.
    const Row rows[] = {
        {"restart now", R"("commandId":8600)", true, false, true, true, {"restartController.restartSystem"},
         "INFO    Kelvora: Rebooting system now."},
        {"restart now, nothing pending", R"("commandId":8600)", false, false, true, true, {},
         "INFO    Kelvora: No restart is pending; the machine is not restarted."},
        {"restart now while restarting", R"("commandId":8600)", true, true, true, true, {}, {}},
        {"remind later", R"("commandId":8700)", true, false, true, true,
         {"restartController.setUserRestartReminderDelay(3600)"}, {}},
        {"remind later while restarting", R"("commandId":8700)", false, true, true, true,
         {"restartController.setUserRestartReminderDelay(3600)"}, {}},
        {"remind later, nothing pending", R"("commandId":8700)", false, false, true, true, {},
         "INFO    Kelvora: No restart is pending; no reminder is set."},
        {"postpone 5400 s", R"("commandId":8800,"delay":5400)", true, false, true, true,
         {"restartController.postponeRestart(5400)", "event event.machine.reboot.postponed job=nil"},
         "INFO    Kelvora: User alice is postponing restart by 90 minutes."},
        {"postpone 119 s", R"("commandId":8800,"delay":119)", true, false, true, true,
         {"restartController.postponeRestart(119)", "event event.machine.reboot.postponed job=nil"},
         "Kelvora: User alice is postponing restart by 1 minutes."},
        {"postpone, nothing pending", R"("commandId":8800,"delay":600)", false, false, true, false, {},
         "INFO    Kelvora: No restart is pending; nothing is postponed."},
        {"postpone, not allowed", R"("commandId":8800,"delay":600)", true, false, false, false,
         {"restartController.postponeRestart(600)"}, {}},
        {"restart delay", R"("commandId":8801,"delay":900)", true, false, true, true,
         {"restartController.setSystemRestart(900)"}, {}},
        {"restart delay, nothing pending", R"("commandId":8801,"delay":900)", false, false, true, true, {},
         "INFO    Kelvora: No restart that may be delayed is pending; the delay is not set."},
        {"restart delay, not allowed", R"("commandId":8801,"delay":900)", true, false, false, true, {},
         "INFO    Kelvora: No restart that may be delayed is pending; the delay is not set."},
        {"unknown command", R"("commandId":1234)", true, false, true, true, {}, "ERROR   Kelvora: Unknown command: 1234"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All four values are set for each row, so none carries over from the row before.
        restart.systemRestartPending = row.pending;
        restart.restarting = row.restarting;
        restart.allowPostpone = row.allowPostpone;
        restart.postpones = row.postpones;
        EXPECT_EQ(send(systemRequest(row.fields)), row.calls);
        if (!row.line.isEmpty()) {
            EXPECT_TRUE(logged(row.line)) << capture.lines().join('\n').toStdString();
        }
    }
    const QList<RecordingAgent::Event> events = agent->events();
    // Two of the rows postpone with success, those of 5400 s and 119 s; the refused and the
    // pointless ones post no event.
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].details.value("message"), "Reboot Postponed by alice for 90 minutes.");
    EXPECT_EQ(events[1].details.value("message"), "Reboot Postponed by alice for 1 minutes.");

    // An unknown command type, or none.
    EXPECT_EQ(send(R"({"command":"userAgentCommand","data":{"commandType":"other","commandId":8600}})"), QStringList{});
    EXPECT_TRUE(logged("ERROR   Kelvora: Unknown command type: other"));
    EXPECT_EQ(send(R"({"command":"userAgentCommand","data":{"commandId":8600}})"), QStringList{});
    // With no type in the request the line ends after the colon. It is this request's line, since
    // send() emptied the capture.
    EXPECT_TRUE(logged("ERROR   Kelvora: Unknown command type: "));
}

TEST_F(OrvestaAgentUserAgentRequests, APostponementCarriesTheRestartControllersIdsOnly) {
    ASSERT_TRUE(connectPeer());
    auto& restart = *fakes.restartController;
    restart.systemRestartPending = true;
    const QDateTime stamp = QDateTime(QDate(2024, 3, 5), QTime(14, 30, 15), Qt::UTC);
    // The archive counts dates in seconds from the start of 2001. For this stamp that is 8464 days
    // and 52215 seconds, or 731341815.
    const QByteArray seconds = QByteArray::number(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).secsTo(stamp));
    // The request brings a job id and a schedule id of its own. A peer must not be able to attach
    // its postponement to a job of its choice, so neither may turn up in an event.
    const QByteArray request = systemRequest(R"("commandId":8800,"delay":1800,"timeStamp":{"$date":)" + seconds +
                                             R"(},"job_id":"REQ-JOB","schedule_id":"req-schedule")");

    // The controller's ids: the job id lowered in the details, kept in the context.
    restart.jobId = "JOB-ABC-1";
    // The capital letter shows that the schedule id, unlike the job id, keeps its case.
    restart.scheduleId = "Schedule-9";
    send(request);
    // Then none: the request's own ids are not used either.
    restart.jobId.reset();
    restart.scheduleId.reset();
    send(request);

    const QList<RecordingAgent::Event> events = agent->events();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].name, "event.machine.reboot.postponed");
    EXPECT_EQ(events[0].jobId, std::optional<QString>("JOB-ABC-1"));
    EXPECT_EQ(events[0].details.value("job_id"), "job-abc-1");
    EXPECT_EQ(events[0].details.value("schedule_id"), "Schedule-9");
    EXPECT_EQ(events[0].details.value("message"), "Reboot Postponed by alice for 30 minutes.");
    const QString postponedAt = events[0].details.value("postponed_at").toString();
    // Parsed back and compared as a moment, not as text, so the check holds in whatever time zone
    // the agent writes the date.
    EXPECT_EQ(DateExtensions::dateFromString(postponedAt, "yyyy'-'MM'-'dd'T'HH':'mm':'ssZZZZZ"), std::optional(stamp))
        << postponedAt.toStdString();
    // Accepts a missing id as well as an empty one; either means that the event belongs to no job.
    EXPECT_FALSE(events[1].jobId.has_value() && !events[1].jobId->isEmpty());
    EXPECT_FALSE(events[1].details.contains("job_id"));
    EXPECT_FALSE(events[1].details.contains("schedule_id"));
}

TEST_F(OrvestaAgentUserAgentRequests, CancellingAScanCancelsTheBusyPlugin) {
    ASSERT_TRUE(connectPeer());
    // At first no plugin is busy with a scan: the request is logged and nothing is cancelled.
    const QByteArray request = systemRequest(R"("commandId":8900)");
    EXPECT_EQ(send(request), QStringList{});
    EXPECT_TRUE(logged("ERROR   Kelvora: User is cancelling threat scan: alice"));

    auto module = std::make_shared<TestSupport::FakePluginModule>();
    // The plugin to cancel is looked up by the command it is busy with, so the entry is keyed by
    // the scan's command.
    fakes.pluginManager->busyModules.insert("command.threat.scan", module);
    send(request);
    EXPECT_EQ(module->cancels, 1);
}

TEST_F(OrvestaAgentUserAgentRequests, ValuesOfTheWrongKind) {
    ASSERT_TRUE(connectPeer());
    // With a restart pending, the first row's id 8600 would restart the machine if a command that
    // is not a text were accepted.
    fakes.restartController->systemRestartPending = true;
    // A text gives its leading number, so "9151abc" is 9151. A real loses its fraction: 9151.7
    // must become 9151, since rounding it to 9152 would turn protection off instead of on. NaN, a
    // list and a dictionary count as 0, which is no known tag or command but is taken as a delay
    // of 0 seconds. A user name that is not a text counts as none.
    const struct {
        const char* name;
        QByteArray request;
        QStringList calls;
        QString line;  // "" for none to check
    } rows[] = {
        {"a command that is not a text", R"({"command":5,"data":{"commandType":"systemCommand","commandId":8600}})", {}, {}},
        {"data that is no dictionary", R"({"command":"userAgentCommand","data":[1]})", {}, {}},
        {"a command type that is not a text", R"({"command":"userAgentCommand","data":{"commandType":7}})", {},
         "ERROR   Kelvora: Unknown command type: 7"},
        {"a tag in a text", menuRequest(0).replace("\"tag\":0", R"("tag":"9151abc")"), {"pluginManager.setRTPEnabled(1)"}, {}},
        {"a real tag", menuRequest(0).replace("\"tag\":0", R"("tag":{"$real":9151.7})"), {"pluginManager.setRTPEnabled(1)"}, {}},
        {"a tag in a list", menuRequest(0).replace("\"tag\":0", R"("tag":[9151])"), {}, {}},
        {"a command id of NaN", systemRequest(R"("commandId":{"$real":NaN})"), {}, "ERROR   Kelvora: Unknown command: 0"},
        {"a delay in a text", systemRequest(R"("commandId":8800,"delay":"5400")"),
         {"restartController.postponeRestart(5400)", "event event.machine.reboot.postponed job=nil"}, "by 90 minutes."},
        {"a delay of NaN", systemRequest(R"("commandId":8800,"delay":{"$real":NaN})"),
         {"restartController.postponeRestart(0)", "event event.machine.reboot.postponed job=nil"}, "by 0 minutes."},
        {"a delay in a dictionary", systemRequest(R"("commandId":8801,"delay":{"s":60})"),
         {"restartController.setSystemRestart(0)"}, {}},
        {"a user name that is not a text", menuRequest(9100, "42"),
         {"userAgent.setUsernameStartedThreatScan()", "pluginManager.execCommand(command.threat.scan,nil)"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(send(row.request), row.calls);
        // Even the malformed requests come this far: each is handed to the command handler, and it
        // is the handler that sorts them out.
        EXPECT_TRUE(logged("DEBUG   Kelvora: handleSocketServerMsgCommand: "));
        if (!row.line.isEmpty()) {
            EXPECT_TRUE(logged(row.line)) << capture.lines().join('\n').toStdString();
        }
    }
    // A time stamp that is not a date leaves "postponed_at" out.
    send(systemRequest(R"("commandId":8800,"delay":60,"timeStamp":"2024-01-01T00:00:00Z")"));
    // The postponement itself still happens and posts its event; only the detail is missing.
    ASSERT_FALSE(agent->events().isEmpty());
    EXPECT_FALSE(agent->events().last().details.contains("postponed_at"));
}

TEST_F(OrvestaAgentUserAgentRequests, TheStatusIsAnsweredHalfASecondLaterAndTheNameSaved) {
    ASSERT_TRUE(connectPeer());
    fakes.policy->trayIcon = true;
    const int before = int(fakes.userAgentLink->messages.size());
    // The marker that send() adds is a status request too, so two answers are due after this call.
    send(R"({"command":"getEndpointStatus","data":{"ignored":1}})");
    EXPECT_EQ(fakes.userAgentLink->protection, "Shield");
    // The name has to be in the settings already when they are saved, so the fake keeps a copy of
    // them from each save.
    ASSERT_FALSE(fakes.userAgentLink->settingsAtSave.isEmpty());
    EXPECT_EQ(fakes.userAgentLink->settingsAtSave.last().value("protection"), "Shield");
    EXPECT_EQ(fakes.userAgentLink->messages.size(), before);  // two requests, no answer yet
    // The two steps, 0.49 s and 0.01 s, close in on the half second from below: nothing may be
    // posted before it, and both answers are due on it.
    clock->advance(0.49);
    EXPECT_EQ(fakes.userAgentLink->messages.size(), before);
    clock->advance(0.01);
    // Each request has its own answer; two that arrive within the half second are not merged into
    // one.
    ASSERT_EQ(fakes.userAgentLink->messages.size(), before + 2);
    const QVariantMap status{{"msgType", "showScanStatus"}, {"protectionName", "Shield"}, {"iconState", true}};
    EXPECT_EQ(fakes.userAgentLink->messages[before], status);
    EXPECT_EQ(fakes.userAgentLink->messages[before + 1], status);
}

TEST_F(OrvestaAgentUserAgentRequests, AUsersAgentActsInItsOwnName) {
    if (!TestSupport::canSwitchUsers()) GTEST_SKIP() << "peers of other users need root and setpriv";
    // The peer's user must be the one at the console, or the server would turn it away before it
    // could ask for anything.
    console.fake->setUser(ConsoleUser::User{65534, "nobody"});
    ASSERT_TRUE(connectPeer(65534));

    // The name in the request is only a claim. For a peer of an ordinary user the name belonging
    // to its connection takes its place, and a line records the difference.
    EXPECT_EQ(send(menuRequest(9172, R"("alice")")), QStringList{"diagnostics.startDiagnostics(nobody)"});
    EXPECT_TRUE(logged("INFO    Kelvora: The user agent of nobody named the user alice; its own user is used."));
    // A request that names nobody is given the same user, so diagnostics are not started without a
    // name.
    EXPECT_EQ(send(menuRequest(9172, "")), QStringList{"diagnostics.startDiagnostics(nobody)"});

    // Scans only while the policy lets users run them.
    fakes.policy->runThreatScan = false;
    // With the popups on, an empty result for the two refused scans shows that the refusal comes
    // before them.
    settings.setDebugNotifications(true);
    EXPECT_EQ(send(menuRequest(9100, R"("nobody")")), QStringList{});
    EXPECT_TRUE(logged("INFO    Kelvora: The policy does not let users start a threat scan; the request of nobody is ignored."));
    EXPECT_EQ(send(menuRequest(9101, R"("nobody")")), QStringList{});
    fakes.policy->runThreatScan = true;
    // No clock step is needed here: the two refused requests started nothing and left the gate
    // free.
    EXPECT_EQ(send(menuRequest(9100, R"("nobody")")),
              (QStringList{"userAgent.setUsernameStartedThreatScan(nobody)",
                           R"(pluginManager.execCommand(command.threat.scan,{"scan_settings":{"username":"nobody"}}))",
                           "message showPopupMessage", "message showPopupMessage"}));

    // Postponements too are in its own name.
    fakes.restartController->systemRestartPending = true;
    // 120 seconds make the 2 minutes in the message. systemRequest() names alice, yet the event
    // has to name nobody.
    send(systemRequest(R"("commandId":8800,"delay":120)"));
    ASSERT_FALSE(agent->events().isEmpty());
    EXPECT_EQ(agent->events().last().name, "event.machine.reboot.postponed");
    EXPECT_EQ(agent->events().last().details.value("message"), "Reboot Postponed by nobody for 2 minutes.");
}

TEST_F(OrvestaAgentUserAgentRequests, RootsUserAgentNamesTheUserAndMayAlwaysScan) {
    ASSERT_TRUE(connectPeer());
    // The same switch that stops a user's own agent has no effect here, and the name in the
    // request is passed on as it stands.
    fakes.policy->runThreatScan = false;
    EXPECT_EQ(send(menuRequest(9100, R"("carol")")),
              (QStringList{"userAgent.setUsernameStartedThreatScan(carol)",
                           R"(pluginManager.execCommand(command.threat.scan,{"scan_settings":{"username":"carol"}}))"}));
    EXPECT_TRUE(capture.linesWith("its own user is used").isEmpty());
}

// A threat scan, diagnostics, an asset refresh and an update check start their work once: while it
// is under way, and for a span after it ended, the same request is answered as under way with one
// line per span.
TEST_F(OrvestaAgentUserAgentRequests, AMenuRequestStartsItsWorkOnceAtATime) {
    ASSERT_TRUE(connectPeer());
    // The fake run counts as started and stays under way until diagnosticCmdResult() reports its
    // result.
    fakes.diagnostics->starts = true;
    const auto scanEnds = [&] { agent->postPluginComplete("alpha", "command.threat.scan", true); };
    // A row holds the calls that start the work, the words used for it in the log line, and the
    // function that reports its end the way the service would.
    const struct {
        qint64 tag;
        QStringList start;  // the calls that start the work
        QString work;
        std::function<void()> end;
    } rows[] = {
        {9100,
         {"userAgent.setUsernameStartedThreatScan(alice)",
          R"(pluginManager.execCommand(command.threat.scan,{"scan_settings":{"username":"alice"}}))"},
         "A threat scan", scanEnds},
        {9101,
         {"userAgent.setUsernameStartedThreatScan(alice)",
          R"(pluginManager.execCommand(command.threat.scan,{"scan_settings":{"username":"alice","type":"ThreatScan","remove":true}}))"},
         "A threat scan", scanEnds},
        {9172, {"diagnostics.startDiagnostics(alice)"}, "A diagnostics run",
         [&] { agent->diagnosticCmdResult(true, QString("alice"), QString("/d/p.zip")); }},
        {9150, {"pluginManager.execCommand(command.asset.refresh,nil)"}, "An asset refresh",
         [&] { agent->postPluginComplete("alpha", "command.asset.refresh", true); }},
        {9171, {"agentUpdater.checkForUpdate"}, "An update check",
         [&] {
             // The check covers three kinds of package, and a result is reported for each of them
             // before the work is taken as ended.
             for (const int32_t type : {PackageTypeAgentDaemon, PackageTypePlugin, PackageTypeUserAgent})
                 agent->packageUpdateCheckComplete(&fakes.updater(type), type, false);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tag);
        const auto sent = [&] {
            QStringList calls = send(menuRequest(row.tag));
            return calls.replaceInStrings(QRegularExpression(R"(^(agentUpdater\.checkForUpdate)\(.*$)"), "\\1");
        };
        const QString line = "INFO    Kelvora: " + row.work +
                             " is under way or ended less than 30 s ago; the request of alice is not started again.";
        // With a span of 30 s: the request starts at 0 s and its repeat is held and logged. At 29
        // s it is held without a line. The work then ends, and at 58 s it is held and logged
        // again, the first line being more than a span old. At 59 s, 30 s after the end, it
        // starts.
        EXPECT_EQ(sent(), row.start);
        EXPECT_EQ(sent(), QStringList{});
        EXPECT_TRUE(logged(line)) << capture.lines().join('\n').toStdString();
        clock->advance(MenuRequestGate::kSpanSecs - 1);
        EXPECT_EQ(sent(), QStringList{});
        // The capture was emptied by the latest send(), so this looks at the second repeat alone.
        EXPECT_FALSE(logged(line)) << "one line per span";
        // Ended, it is not started again within the span after its end.
        row.end();
        clock->advance(MenuRequestGate::kSpanSecs - 1);
        EXPECT_EQ(sent(), QStringList{});
        EXPECT_TRUE(logged(line));
        clock->advance(1);
        EXPECT_EQ(sent(), row.start);
        // Ends the work that was started a moment ago, so that the next row does not find it under
        // way.
        row.end();
        // Both scans share a gate: the next row starts after this one's span.
        clock->advance(MenuRequestGate::kSpanSecs);
    }
}

// A refresh the plugin fails at once leaves nothing under way: the next request after the span
// tries again; one queued for a plugin that is not loaded is under way until a refresh completes.
TEST_F(OrvestaAgentUserAgentRequests, AnAssetRefreshIsUnderWayWhileItRunsOrWaitsInTheQueue) {
    ASSERT_TRUE(connectPeer());
    const QString refresh = "pluginManager.execCommand(command.asset.refresh,nil)";
    // The call reaches the plugin and fails there, so the work ends in the same moment it began.
    fakes.pluginManager->execAnswer = PluginManagerService::PluginExecFailed;
    EXPECT_EQ(send(menuRequest(9150)), QStringList{refresh});
    // Held although nothing is running: the span counts from the failed attempt's end.
    EXPECT_EQ(send(menuRequest(9150)), QStringList{});
    clock->advance(MenuRequestGate::kSpanSecs);
    EXPECT_EQ(send(menuRequest(9150)), QStringList{refresh});

    clock->advance(MenuRequestGate::kSpanSecs);
    // For a plugin that is not loaded the command goes to the queue and execCommand is not called,
    // which is why the next request lists no call.
    fakes.pluginManager->unloadedCommands.append("command.asset.refresh");
    EXPECT_EQ(send(menuRequest(9150)), QStringList{});
    ASSERT_TRUE(queue.nextCommandForName("command.asset.refresh", CommandStatePending));
    // Ten spans are 300 s. Waiting in the queue has no time limit after which the gate would open
    // by itself.
    clock->advance(10 * MenuRequestGate::kSpanSecs);
    EXPECT_EQ(send(menuRequest(9150)), QStringList{});
    // Still a single entry: the held request did not queue a second refresh.
    EXPECT_EQ(queue.countForState(CommandStatePending), 1);
}

// Either scan holds both: a user-started scan is under way, so a scan of the other kind is not
// started either. A console job's scan is not held, and its start leaves the user's scan under way.
TEST_F(OrvestaAgentUserAgentRequests, BothScansShareOneGateThatHoldsNoConsoleScan) {
    ASSERT_TRUE(connectPeer());
    // The two calls are the user's name and the scan itself. No completion is posted, so this scan
    // stays under way to the end of the test.
    ASSERT_EQ(send(menuRequest(9100)).size(), 2);
    EXPECT_EQ(send(menuRequest(9101)), QStringList{});
    EXPECT_TRUE(logged("INFO    Kelvora: A threat scan is under way or ended less than 30 s ago; the request of alice is not "
                       "started again."));

    // A context with a job id, handed straight to the agent, stands for work ordered by the
    // console. It does not pass through the menu and so not through its gate.
    auto context = std::make_shared<CommandContext>();
    context->setJobId(QString("job-scan"));
    const qsizetype before = fakes.log->callsOf("pluginManager.execCommand").size();
    agent->execCommand("command.threat.scan", context, QString("{}"));
    EXPECT_EQ(fakes.log->callsOf("pluginManager.execCommand").mid(before),
              QStringList{"pluginManager.execCommand(command.threat.scan,{})"});
    clock->advance(10 * MenuRequestGate::kSpanSecs);
    // Neither the 300 s nor the console's scan has ended the user's scan. If the second start had
    // taken over the gate's state, this request could have gone through.
    EXPECT_EQ(send(menuRequest(9100)), QStringList{});
}

// However a user's scan is dispatched, a flood of scan requests reaches the dispatch once per span
// at most: a scan that queued nothing (no plugin for it, or its plugin refused it) ends at once;
// one waiting for its busy plugin is queued once and is under way until it leaves the queue.
TEST_F(OrvestaAgentUserAgentRequests, AFloodOfScanRequestsReachesTheDispatchOncePerSpan) {
    ASSERT_TRUE(connectPeer());
    auto& plugins = *fakes.pluginManager;
    // Shared by all rows, as the functions below refer to it. A row that makes it busy must free
    // it again.
    auto module = std::make_shared<TestSupport::FakePluginModule>();
    // Each row arranges one way a scan can be dispatched. The first two leave nothing in the queue
    // and so end at once; the third waits there until its end function lets the plugin run it.
    const struct {
        const char* name;
        std::function<void()> arrange;
        QStringList events;  // what the flood posts
        bool queued;         // the scan waits in the queue
        std::function<void()> end;  // for a queued scan: what takes it out of the queue
    } rows[] = {
        {"no plugin", [&] { plugins.commandPlugins.remove("command.threat.scan"); },
         {"event.command.received", "event.command.failure"}, false, {}},
        {"refused by its plugin", [&] { plugins.execAnswer = PluginManagerService::PluginExecFailed; },
         {"event.command.received"}, false, {}},
        {"its plugin busy",
         [&] {
             module->busy = true;
             plugins.busyCommands.append("command.threat.scan");
             plugins.modules.insert("command.threat.scan", module);
             plugins.namedModules.insert("alpha", module);
         },
         {"event.command.received"}, true,
         [&] {
             // Free again, the plugin runs it from the queue; it is under way until it completes.
             module->busy = false;
             plugins.busyCommands.clear();
             agent->postPluginAvailable("alpha");
             ASSERT_EQ(queue.countForState(CommandStateProcessing), 1);
             // Having left the pending state is not enough to open the gate: while the scan is
             // being processed a new request is still held.
             EXPECT_EQ(send(menuRequest(9100)), QStringList{});
             agent->postPluginComplete("alpha", "command.threat.scan", true);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        plugins.commandPlugins.insert("command.threat.scan", "alpha");
        plugins.execAnswer = PluginManagerService::PluginExecStarted;
        row.arrange();
        const qsizetype eventsBefore = agent->events().size();
        // Shorter than the span of 30 s, so a second dispatch cannot fall due during the flood.
        // Both tags are sent in each second, 40 requests in all.
        const int floodSecs = 20;
        for (int i = 0; i < floodSecs; ++i) {
            send(menuRequest(9100));
            send(menuRequest(9101));
            clock->advance(1);
        }
        QStringList events;
        for (const RecordingAgent::Event& event : agent->events().mid(eventsBefore)) events.append(event.name);
        EXPECT_EQ(events, row.events) << "two requests a second for 20 s";
        // The queue is counted in all its states, so a second copy would be noticed in whichever
        // state it was.
        EXPECT_EQ(queue.count(), row.queued ? 1 : 0);
        // A scan that queued nothing ended as the flood began.
        double sinceEnd = floodSecs;
        if (row.queued) {
            clock->advance(10 * MenuRequestGate::kSpanSecs);
            EXPECT_EQ(send(menuRequest(9101)), QStringList{});
            row.end();
            EXPECT_EQ(queue.count(), 0);
            sinceEnd = 0;
        }
        // Ended, the next scan starts after the span.
        clock->advance(MenuRequestGate::kSpanSecs - 1 - sinceEnd);
        EXPECT_EQ(send(menuRequest(9101)), QStringList{});
        clock->advance(1);
        // Compares the first call only, because the row without a plugin sets the name but makes
        // no execCommand call. value(0) gives an empty text if there were no calls.
        EXPECT_EQ(send(menuRequest(9101)).value(0), "userAgent.setUsernameStartedThreatScan(alice)");
        // That scan's end, and a span after it, before the next row.
        plugins.busyCommands.clear();
        // Puts back the plugin that the first row removed. Whatever the scan above did, started,
        // failed or queued, it is then run to its end and the queue checked to be empty.
        plugins.commandPlugins.insert("command.threat.scan", "alpha");
        module->busy = false;
        agent->postPluginAvailable("alpha");
        agent->postPluginComplete("alpha", "command.threat.scan", true);
        EXPECT_EQ(queue.count(), 0);
        clock->advance(MenuRequestGate::kSpanSecs);
    }
}

// A menu's refresh or scan queued for a plugin that is not loaded ends when it leaves the queue
// however it leaves it: refused by its plugin once loaded, or run again with no plugin for it.
TEST_F(OrvestaAgentUserAgentRequests, QueuedMenuWorkEndsWhenItLeavesTheQueueUnfinished) {
    ASSERT_TRUE(connectPeer());
    auto& plugins = *fakes.pluginManager;
    // Two ways to leave the queue without completing. The first loads the plugin, announces it as
    // available and has it refuse the command; the second hands the queued entry itself back to
    // execCommand() after its plugin is gone, which also posts a failure.
    const struct {
        const char* name;
        std::function<void(const QString& command)> leave;
        QString event;  // the event that leaving posts, besides its "received"
    } ends[] = {
        {"refused by its plugin once loaded",
         [&](const QString&) {
             plugins.unloadedCommands.clear();
             plugins.namedModules.insert("alpha", std::make_shared<TestSupport::FakePluginModule>());
             plugins.execAnswer = PluginManagerService::PluginExecFailed;
             agent->postPluginAvailable("alpha");
         },
         {}},
        {"run again with no plugin for it",
         [&](const QString& command) {
             plugins.unloadedCommands.clear();
             plugins.commandPlugins.remove(command);
             agent->execCommand(command, nullptr, std::nullopt, queue.nextCommandForName(command, CommandStatePending));
         },
         "event.command.failure"},
    };
    // Both commands go through both ways of leaving, four cases in all, so the refresh and the
    // scan keep to the same rule.
    for (const auto& [tag, command] : {std::pair<qint64, QString>{9150, "command.asset.refresh"},
                                      std::pair<qint64, QString>{9100, "command.threat.scan"}}) {
        // The lines that follow undo what the case before changed: the plugin's entry, its module
        // and its answer. With the command marked as not loaded again, the request is queued.
        for (const auto& end : ends) {
            SCOPED_TRACE(QString("%1, %2").arg(command, end.name).toStdString());
            plugins.commandPlugins.insert(command, "alpha");
            plugins.namedModules.clear();
            plugins.execAnswer = PluginManagerService::PluginExecStarted;
            plugins.unloadedCommands.append(command);
            send(menuRequest(tag));
            ASSERT_EQ(queue.countForState(CommandStatePending), 1);
            clock->advance(10 * MenuRequestGate::kSpanSecs);
            EXPECT_EQ(send(menuRequest(tag)), QStringList{}) << "under way while it waits";

            // Taken after the held request, so the list below holds just what leaving the queue
            // posts.
            const qsizetype eventsBefore = agent->events().size();
            end.leave(command);
            EXPECT_EQ(queue.count(), 0);
            QStringList events;
            for (const RecordingAgent::Event& event : agent->events().mid(eventsBefore)) events.append(event.name);
            const QStringList expected = end.event.isEmpty() ? QStringList{"event.command.received"}
                                                             : QStringList{"event.command.received", end.event};
            EXPECT_EQ(events, expected);

            // Its end is the gate's: held for the span after it, then started again.
            clock->advance(MenuRequestGate::kSpanSecs - 1);
            EXPECT_EQ(send(menuRequest(tag)), QStringList{});
            clock->advance(1);
            // The restart at the end must reach the plugin, so its entry is put back. The plugin
            // fails the command, which ends the work at once: no completion has to be posted, and
            // one span later the gate is free for the next case.
            plugins.commandPlugins.insert(command, "alpha");
            plugins.execAnswer = PluginManagerService::PluginExecFailed;
            // A scan also makes a call that sets the user's name, so the list is searched for the
            // command's own call.
            EXPECT_FALSE(send(menuRequest(tag)).filter("pluginManager.execCommand(" + command).isEmpty());
            clock->advance(MenuRequestGate::kSpanSecs);
        }
    }
}

// The outcome of a request that changes the machine or the daemon is written once the peer's
// budget is spent (the requests run here in the scope of a peer's budget, as the socket server
// runs them); a quit writes its line and then the budgets' count lines before the process ends.
TEST_F(OrvestaAgentUserAgentRequests, OutcomesAreWrittenWhateverThePeersBudget) {
    QStringList counts;
    // Builds a budget of 2 lines for a span of 10 s that reports what it held back as a line of
    // its own. The kind is captured by value because the callback is used after this function has
    // returned.
    const auto limit = [&](const QString& kind) {
        return std::make_shared<LogLineLimit>(clock, 2, 10, [&counts, kind](qint64 uid, int more) {
            SystemLogger::instance().info(QStringLiteral("%1 of uid %2: %3 not written"), kind, uid, more);
            counts.append(kind);
        });
    };
    const std::shared_ptr<LogLineLimit> lines = limit("lines");
    const std::shared_ptr<LogLineLimit> outcomes = limit("outcomes");
    capture.clear();
    // From here to the end of the test, lines logged in this scope count against uid 65534.
    // Ordinary lines draw on the first budget and outcomes on the second.
    const SystemLogger::LineFilterScope peer(lines->filterFor(65534, outcomes));
    // Calls the agent's handler directly, without the socket and without a client, so the requests
    // run inside the scope above and the name alice is taken from the request.
    const auto request = [&](const QByteArray& json) {
        const QVariantMap message = JSONSerialization::JSONObjectWithData(json).value_or(QVariant()).toMap();
        agent->handleSocketServerMsgCommand(message.value("command").toString(), message.value("data"), nullptr);
    };
    request(menuRequest(9250));
    // Two of these use up both lines of the ordinary budget, so what appears after this can only
    // come from the outcomes' own.
    request(menuRequest(9250));
    ASSERT_EQ(capture.lines().size(), 2) << "the budget is spent: " << capture.lines().join('\n').toStdString();
    capture.clear();

    fakes.restartController->systemRestartPending = false;
    request(systemRequest(R"("commandId":8600)"));
    request(menuRequest(9152));
    // One outcome reports something refused and the other something done. Together they spend the
    // second budget.
    EXPECT_EQ(capture.lines(), (QStringList{"INFO    Kelvora: No restart is pending; the machine is not restarted.",
                                            "INFO    Kelvora: User alice is turning real-time protection off."}));
    // The outcomes too have a budget: a flood of them is held.
    request(menuRequest(9153));
    EXPECT_EQ(capture.lines().size(), 2);
    // The third outcome's line was held back, but its request was carried out: a budget limits the
    // lines and not the work.
    EXPECT_EQ(fakes.log->callsOf("pluginManager.set"),
              (QStringList{"pluginManager.setRTPEnabled(0)", "pluginManager.setAppBlockEnabled(1)"}));

    // A log level's outcome is written before the level that could hide it.
    clock->advance(10);
    capture.clear();
    request(menuRequest(9218));
    EXPECT_TRUE(logged("INFO    Kelvora: User alice is setting the log level to ERROR.")) << capture.lines().join('\n').toStdString();
    // The request raised the threshold to ERROR, which would hide the INFO lines checked below.
    SystemLogger::instance().setLogLevel(LogLevelDebug);

    // A quit: its line whatever the budgets, then their counts, then the exit.
    request(menuRequest(9250));
    // Spends the ordinary budget again, so that there are held lines for the quit to report.
    request(menuRequest(9250));
    // The fake link stands in the place where the agent asks for the budgets' counts before it
    // exits, so the hook has to flush both.
    fakes.userAgentLink->onFlushPeerLines = [&] {
        lines->flush();
        outcomes->flush();
    };
    QStringList linesAtExit;
    // The fake exit returns, so more lines could follow it. The copy holds what had been written
    // at the moment a real process would have ended.
    fakes.process->onExit = [&] { linesAtExit = capture.lines(); };
    capture.clear();
    request(menuRequest(9300));
    EXPECT_EQ(fakes.log->callsOf("process.exit"), QStringList{"process.exit(0)"});
    ASSERT_FALSE(linesAtExit.isEmpty());
    EXPECT_EQ(linesAtExit.first(), "INFO    Kelvora: User alice asked the daemon to quit: exiting.");
    // The quit's own line stands first and the count line after it; a count still held back at the
    // exit would be lost.
    EXPECT_FALSE(linesAtExit.filter("lines of uid 65534: ").isEmpty()) << linesAtExit.join('\n').toStdString();
}

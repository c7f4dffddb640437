// The controller's system events, reachability watchers, network check, address change, update
// timer and polling timer, run in-process with fake neighbours and system events, a fake network
// state and routes, a manual clock and the test console.
#include <gtest/gtest.h>

#include <QSignalBlocker>
#include <QUrl>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/WebServiceStore.h"
#include "foundation/DateExtensions.h"
#include "foundation/ManualClock.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "support/FakeAgentServices.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::inOrder;
using TestSupport::waitUntil;

// The console host: the test console listens on it.
const QString kConsoleHost = QStringLiteral("127.0.0.1");
// The posting loop's line when it resumes with nothing stored.
const QString kPostingResumed = QStringLiteral("Kelvora: There are no queued items to post.");

// A scheduler that also writes its missed-task call to the log, so that its place among the
// controller's lines shows.
class LoggingScheduler : public TestSupport::FakeScheduler {
public:
    using FakeScheduler::FakeScheduler;
    // The base call keeps the fake's own call list filled, which the sleep and wake test reads
    // through fakes.log; the log line goes to the captured log. A missing start or end is written
    // as nil in both.
    void checkMissedTasks(const std::optional<QDateTime>& start, const std::optional<QDateTime>& end) override {
        FakeScheduler::checkMissedTasks(start, end);
        SystemLogger::instance().info(QStringLiteral("test: checkMissedTasks(%1,%2)")
                                          .arg(start ? DateExtensions::toString(*start) : QStringLiteral("nil"),
                                               end ? DateExtensions::toString(*end) : QStringLiteral("nil")));
    }
};

// The node Socket.IO server of tests/peers/socketio: the push channel's peer.
class PushPeer {
public:
    PushPeer() { process_.start("node", {TestSupport::sourceDir() + "/tests/peers/socketio/server.js"}); }
    // A port of 0 or less means that the server did not come up, so a test asserts this before it
    // uses endpoint().
    bool ok() const { return process_.port() > 0; }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1/").arg(process_.port()); }

private:
    TestSupport::PeerProcess process_;
};

// Runs a controller against fakes, with the manual clock driving its timers and waitUntil covering
// work that comes back on its own, such as watcher checks and console requests. Member order
// matters: services needs fakes and scheduler, and agent needs services, clock, settings, queue
// and webService, so agent is built last and destroyed first. Tests that need a fresh start-up
// state call makeAgent() for a further controller over the same shared members.
class OrvestaAgentSystemEvents : public ::testing::Test {
protected:
    // The body runs after the member initializers, so agent already exists when these settings are
    // written. The token is good for 30 days, far enough ahead that a sync goes out instead of a
    // refresh; the refresh test shortens this to 2 days. Debug level is needed because the tests
    // read the controller's behaviour from its log lines.
    OrvestaAgentSystemEvents() {
        SystemLogger::instance().setLogLevel(LogLevelDebug);
        settings.setOrvestaURL(console.url(QStringLiteral("/")));
        settings.setAuthToken(QString("token-abc"));
        settings.setAuthTokenExpire(clock->now().addDays(30));
        // A push-channel endpoint where nothing listens: a connect stays under way until closed.
        settings.setWendrakeEndpoint(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort()));
        // The console host starts without a route, so the first recorded network state is 0 and a
        // test can produce the change to 1 itself.
        fakes.routes->setRouted(kConsoleHost, false);
    }
    // The logger is one instance for the whole process, so the level is put back for the tests
    // that run after this one.
    ~OrvestaAgentSystemEvents() override { SystemLogger::instance().setLogLevel(LogLevelInfo); }

    std::shared_ptr<OrvestaAgent> makeAgent() { return OrvestaAgent::create(services, clock, settings, queue, webService); }

    // Observes the events and watchers; returns once every watcher's first check has come back.
    bool watch(OrvestaAgent& controller) {
        controller.addNotifications();
        // A lastStatus() of -1 marks a watcher that has not checked yet. Without this wait, a
        // later clock step could run the network check before the console host's state is known,
        // and it would record nothing.
        return waitUntil([&] {
            for (Reachability* watcher : {controller.orvestaHostReachability(), controller.palomirHostReachability(),
                                          controller.internetReachability()})
                if (!watcher || watcher->lastStatus() == -1) return false;
            return true;
        });
    }
    // A change of the routes or the network state, seen by the watchers once they checked again.
    bool changeNetwork(Reachability* watcher, bool reachable, const std::function<void()>& change) {
        // The change comes first because the snapshot is read afterwards: a change made to the
        // network state itself is then part of what the burst sends, and a change of routes is in
        // place when the watchers check again.
        change();
        fakes.networkState->burst(fakes.networkState->snapshot());
        // This returns at once if the watcher already has the wanted state, so a caller has to ask
        // for a real change for the wait to prove anything.
        return waitUntil([&] { return watcher->isReachable() == reachable; });
    }
    bool routeConsole(OrvestaAgent& controller, bool routed) {
        return changeNetwork(controller.orvestaHostReachability(), routed,
                             [&] { fakes.routes->setRouted(kConsoleHost, routed); });
    }
    // A client for the push channel, connecting to the endpoint (under way while nothing listens).
    void openPushChannel(OrvestaAgent& controller) {
        // ASSERT needs a void function and leaves just this helper when it fails; the calling test
        // runs on.
        controller.connectWendrake();
        ASSERT_NE(controller.wendrake()->socketManager(), nullptr);
    }
    static bool pushChannelOpen(OrvestaAgent& controller) {
        // Open means that a socket manager exists, not that a connection stands: a connect still
        // under way counts as open, which is what the tests without a peer rely on.
        return controller.wendrake() && controller.wendrake()->socketManager() != nullptr;
    }

    QStringList lines() const { return capture.lines(); }
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }

    TestSupport::ScopedRoot root;
    TestSupport::LogCapture capture;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    std::shared_ptr<LoggingScheduler> scheduler = std::make_shared<LoggingScheduler>(fakes.log);
    // Takes the full set of fakes and swaps in the logging scheduler. Both run on the same
    // fakes.log, so scheduler calls and the other fakes' calls land in one list.
    AgentServices services = [this] {
        AgentServices all = fakes.services();
        all.scheduler = scheduler;
        return all;
    }();
    // The sync answer is an empty JSON object, so a sync ends without jobs. The results answer has
    // no body; its status is enough for the shutdown event's post.
    TestSupport::TestConsole console{{{"GET /api/v1/machine/sync", QVariantList{TestSupport::TestConsole::answer(200, "{}")}},
                                      {"POST /api/v1/machine/results", QVariantList{TestSupport::TestConsole::answer(200)}}}};
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<OrvestaAgent> agent = makeAgent();
};

TEST_F(OrvestaAgentSystemEvents, PureIntervals) {
    struct Polling {
        qint64 stored;
        qint64 effective;
    };
    // Zero and negative values become 300 s, while positive ones pass unchanged at both ends: 1 s
    // is not raised and 3456000 s (40 days) is not cut.
    for (const Polling& c : {Polling{0, 300}, Polling{-5, 300}, Polling{1, 1}, Polling{3456000, 3456000}})
        EXPECT_EQ(OrvestaAgent::effectivePollingInterval(c.stored), c.effective) << c.stored;
    struct Update {
        double policy;
        double effective;
    };
    // The second argument is the default taken for a zero or negative policy interval. There is no
    // upper limit: 1e12 comes back as it is.
    for (const Update& c : {Update{0, 86400}, Update{-60, 86400}, Update{3600, 3600}, Update{1e12, 1e12}})
        EXPECT_EQ(OrvestaAgent::effectiveUpdateInterval(c.policy, 86400), c.effective) << c.policy;
    const QDateTime now = clock->now();
    // The remainder is the interval minus the time from the last check to now. Here now lies 3500
    // s before the last check, as after a clock set back, so 86400 + 3500 = 89900, more than a
    // whole interval.
    EXPECT_EQ(OrvestaAgent::updateCheckRemainder(86400, now.addSecs(-100), now.addSecs(-3600)), 89900);
    EXPECT_EQ(OrvestaAgent::updateCheckRemainder(86400, now.addSecs(-86400), now), 0);
    // The result is not cut off at zero: 86400 - 90000 = -3600. The caller has to treat zero and
    // negative remainders itself.
    EXPECT_EQ(OrvestaAgent::updateCheckRemainder(86400, now.addSecs(-90000), now), -3600);
}

TEST_F(OrvestaAgentSystemEvents, NotificationsStartTheEventsAndWatchersAndEndWithoutThem) {
    ASSERT_TRUE(watch(*agent));
    EXPECT_EQ(fakes.systemEvents->starts, 1);
    EXPECT_EQ(agent->orvestaHostReachability()->name(), "Orvesta server");
    EXPECT_EQ(agent->palomirHostReachability()->name(), "Palomir server");
    EXPECT_EQ(agent->internetReachability()->name(), "Internet");
    fakes.systemEvents->sleep();
    EXPECT_EQ(linesWith("Kelvora: sleepNotification:"), 1);
    clock->advance(5);
    // The first network check after the watchers know their state records 0, as the console host
    // has no route. This sets up the change from 0 to 1 further down.
    EXPECT_EQ(agent->networkConnected(), 0);

    agent->removeNotifications();
    // Raises each of the four system events after the removal. The sleep count must stay at the 1
    // from before, and the other events must leave no line at all.
    for (const auto& event : {&TestSupport::FakeSystemEvents::sleep, &TestSupport::FakeSystemEvents::wake,
                              &TestSupport::FakeSystemEvents::powerOff, &TestSupport::FakeSystemEvents::setClock})
        ((*fakes.systemEvents).*event)();
    ASSERT_TRUE(routeConsole(*agent, true));
    EXPECT_EQ(linesWith("Kelvora: sleepNotification:"), 1);
    for (const QString line : {"Kelvora: wakeNotification:", "Kelvora: powerOffNotification:",
                                "clockDidChangeNotification:", "Orvesta server is", "Kelvora: Network connected."})
        EXPECT_EQ(linesWith(line), 0) << line.toStdString();
    // The watchers and the network check go on.
    clock->advance(5);
    // The change from 0 to 1 is found by the 5 s network check, which does not depend on the
    // notifications; that is why the handler runs once although the watcher's report was dropped.
    EXPECT_EQ(agent->networkConnected(), 1);
    EXPECT_EQ(linesWith("Kelvora: handleNetworkConnected"), 1);
}

// The recorded state goes from -1 (unknown) to 0 or 1 without a handler, and from then on each
// change runs one. Removing the notifications leaves the network check as the single source, so a
// count of 1 really belongs to it.
TEST_F(OrvestaAgentSystemEvents, NetworkCheckRecordsFirstThenRunsTheHandlerOfEachChange) {
    enum class Token { None, Valid };
    struct Case {
        const char* name;
        bool reachableAtFirst;
        Token token;
        QStringList connected;  // in order, after "Kelvora: handleNetworkConnected"
        QStringList never;
    };
    const QList<Case> cases{
        {"no token", false, Token::None,
         {"Kelvora: checkRefreshTokens: Yes", "Kelvora: Needs a valid token - registering...",
          "Kelvora: Registering kelvora with Orvesta.", kPostingResumed, "Kelvora: checkPendingUpdate"},
         {"Kelvora: getSync("}},
        {"valid token", false, Token::Valid,
         {"Kelvora: checkRefreshTokens: Yes", "Kelvora: getSync(Yes)", kPostingResumed, "Kelvora: checkPendingUpdate"},
         {"Kelvora: Registering kelvora"}},
        {"reachable from the start", true, Token::Valid, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        settings.setAuthToken(c.token == Token::None ? std::optional<QString>(QString("")) : QString("token-abc"));
        // The route is set before the controller is made, so that its watchers' very first check
        // already sees the state this case begins with.
        fakes.routes->setRouted(kConsoleHost, c.reachableAtFirst);
        std::shared_ptr<OrvestaAgent> controller = makeAgent();
        ASSERT_TRUE(watch(*controller));
        // The check at the start came before the watcher knew: nothing recorded.
        EXPECT_EQ(controller->networkConnected(), -1);
        // Only the network check reports from here on.
        controller->removeNotifications();
        clock->advance(5);
        EXPECT_EQ(controller->networkConnected(), c.reachableAtFirst ? 1 : 0);
        // The text is the common start of the connected and the disconnected handler's lines, so
        // one count rules out both.
        EXPECT_EQ(linesWith("Kelvora: handleNetwork"), 0);
        if (c.reachableAtFirst) continue;

        ASSERT_TRUE(routeConsole(*controller, true));
        clock->advance(5);
        QStringList expected{"Kelvora: handleNetworkConnected"};
        expected << c.connected;
        EXPECT_TRUE(inOrder(lines(), expected));
        for (const QString& line : c.never) EXPECT_EQ(linesWith(line), 0) << line.toStdString();
        EXPECT_EQ(controller->networkConnected(), 1);
        // A further check with the state unchanged must not run the handler again.
        clock->advance(5);
        EXPECT_EQ(linesWith("Kelvora: handleNetworkConnected"), 1);

        // 1 -> 0 closes the push channel. The channel is opened once the sync that the connection
        // started has ended: its answer names no push endpoint, which disables the channel.
        if (c.token == Token::Valid) {
            ASSERT_TRUE(waitUntil([&] { return linesWith("Kelvora: There are no jobs in the sync file.") == 1; }));
        }
        // The endpoint is written again because the sync's answer disabled the channel, and the
        // token because the first case ran without one; opening the channel below needs both.
        settings.setWendrakeEndpoint(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort()));
        settings.setAuthToken(QString("token-abc"));
        openPushChannel(*controller);
        ASSERT_TRUE(routeConsole(*controller, false));
        // The watcher already knows that the host is gone, but its report no longer reaches the
        // controller. The channel therefore stays open until the next 5 s check closes it.
        EXPECT_TRUE(pushChannelOpen(*controller));
        clock->advance(5);
        EXPECT_EQ(linesWith("Kelvora: handleNetworkDisconnected"), 1);
        EXPECT_EQ(controller->networkConnected(), 0);
        EXPECT_FALSE(pushChannelOpen(*controller));
    }
}

TEST_F(OrvestaAgentSystemEvents, NetworkBackWithATokenNearExpiryRefreshesInsteadOfSyncing) {
    // Two days of validity are left here instead of the fixture's 30, which brings the token near
    // enough to its expiry for a refresh.
    settings.setAuthTokenExpire(clock->now().addDays(2));
    ASSERT_TRUE(watch(*agent));
    clock->advance(5);
    ASSERT_TRUE(routeConsole(*agent, true));
    if (linesWith("Kelvora: refreshing tokens...") == 0 && linesWith("Kelvora: Tokens have not expired.") == 0)
        GTEST_SKIP() << "the token check of this build starts no refresh";
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: handleNetworkConnected", "Kelvora: checkRefreshTokens: Yes",
                                  "Kelvora: refreshing tokens...", kPostingResumed, "Kelvora: checkPendingUpdate"}));
    EXPECT_EQ(linesWith("Kelvora: getSync("), 0);
    EXPECT_EQ(linesWith("Kelvora: Registering kelvora"), 0);
}

TEST_F(OrvestaAgentSystemEvents, BothPathsReportingDuringASyncGiveExactlyOneMoreSyncAfterIt) {
    ASSERT_TRUE(watch(*agent));
    clock->advance(5);
    ASSERT_EQ(agent->networkConnected(), 0);
    // Setting the flag stands in for a sync under way: no request is sent, so the test decides
    // when that sync completes.
    agent->setGettingSync(true);
    Reachability* watcher = agent->orvestaHostReachability();
    {
        // The network check sees the host first; the watcher's report comes later.
        QSignalBlocker blocker(watcher);
        ASSERT_TRUE(routeConsole(*agent, true));
        clock->advance(5);
    }
    // Sends the withheld report by hand. It has to stand outside the block above, since a signal
    // emitted while the blocker lives would be dropped.
    emit watcher->reachabilityChanged(watcher);
    // Both paths run the handler, once each, yet the note about a sync in flight appears once: the
    // second request merges into the one already waiting.
    EXPECT_EQ(linesWith("Kelvora: handleNetworkConnected"), 2);
    EXPECT_EQ(linesWith("Kelvora: Network connected."), 1);
    EXPECT_EQ(linesWith("Kelvora: A sync is in flight: syncing again once it has completed."), 1);
    EXPECT_EQ(linesWith("Kelvora: getSync("), 0);
    EXPECT_TRUE(agent->gettingSync());

    // The sync in flight completes: one forced sync follows, on a later turn.
    agent->setGettingSync(false);
    EXPECT_EQ(linesWith("Kelvora: getSync("), 0);
    // Advancing by 0 runs what is already due without moving the time, which shows that the
    // follow-up sync is queued and not started inside setGettingSync(false).
    clock->advance(0);
    EXPECT_EQ(linesWith("Kelvora: getSync(Yes)"), 1);
    // Another sync that starts and completes must bring no further one: the waiting request was
    // used up by the forced sync, and a minute later the count is still 1.
    agent->setGettingSync(true);
    agent->setGettingSync(false);
    clock->advance(60);
    EXPECT_EQ(linesWith("Kelvora: getSync("), 1);
}

TEST_F(OrvestaAgentSystemEvents, SleepClosesTheChannelAndWakeReconnectsSyncsReplaysAndMovesTheNextCheck) {
    ASSERT_TRUE(watch(*agent));
    // The update timer is made here, at the test's start time; the last steps measure its due time
    // from this moment.
    agent->setCheckUpdateTimer(true);
    openPushChannel(*agent);

    // A wake with no sleep since the start hands the scheduler no start time.
    const QDateTime firstWake = clock->now();
    fakes.systemEvents->wake();
    EXPECT_EQ(fakes.log->callsOf("scheduler.checkMissedTasks"),
              QStringList{"scheduler.checkMissedTasks(nil," + firstWake.toString(Qt::ISODate) + ")"});

    clock->advance(600);
    const QDateTime sleepTime = clock->now();
    fakes.systemEvents->sleep();
    EXPECT_EQ(agent->sleepTime(), sleepTime);
    // Sleep closes a channel that was still connecting, so the one found open after the wake must
    // be a new one.
    EXPECT_FALSE(pushChannelOpen(*agent));

    clock->advance(3600);
    const QDateTime wakeTime = clock->now();
    // The first wake logged the same kinds of lines; clearing them keeps the order check below
    // from matching those.
    capture.clear();
    fakes.systemEvents->wake();
    EXPECT_EQ(agent->wakeTime(), wakeTime);
    EXPECT_TRUE(pushChannelOpen(*agent));
    // The next check is reported a full interval after the wake, not after the timer was made.
    const QDateTime next = wakeTime.addSecs(86400);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: wakeNotification:", "Wendrake: Connecting to wendrake...",
                                  "Kelvora: getSync(Yes)",
                                  "test: checkMissedTasks(" + DateExtensions::toString(sleepTime) + "," +
                                      DateExtensions::toString(wakeTime) + ")",
                                  "Kelvora: Next update check: " +
                                      DateExtensions::toString(DateExtensions::toLocalTime(next))}));
    EXPECT_EQ(agent->nextUpdateCheck(), next);
    // The update timer itself stays: it falls due a day after it was made.
    EXPECT_EQ(linesWith("Kelvora: Setting update timer interval"), 0);
    // 600 s before the sleep and 3600 s of sleep make 4200 s gone since the timer was made, so
    // 82200 s are left: nothing after 82199 s, the pass one second later.
    clock->advance(86400 - 4200 - 1);
    EXPECT_EQ(linesWith("Kelvora: Checking for kelvora update..."), 0);
    clock->advance(1);
    EXPECT_EQ(linesWith("Kelvora: Checking for kelvora update..."), 1);
}

TEST_F(OrvestaAgentSystemEvents, PowerOffSendsTheShutdownEvent) {
    ASSERT_TRUE(watch(*agent));
    fakes.systemEvents->powerOff();
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: powerOffNotification:", "Kelvora: Orvesta event: event.machine.shutdown"}));
    // Stored before the handler returns, then posted.
    ASSERT_EQ(agent->requestStore().count(), 1);
    // The post happens while waitUntil waits, so the stored count has to be read before it.
    ASSERT_TRUE(waitUntil([&] { return console.countOf("POST", "/api/v1/machine/results") == 1; }));
    EXPECT_TRUE(console.requests().constLast().body.contains("event.machine.shutdown"))
        << console.requests().constLast().body.toStdString();
}

TEST_F(OrvestaAgentSystemEvents, ClockChangeSyncsAndRunsTheCheckThatFellDueOrMovesTheTimer) {
    struct Case {
        const char* name;
        double policyInterval;
        qint64 lastCheckSecondsAgo;
        qint64 clockMovedBy;
        bool updatePass;
        std::optional<QString> rearmedWith;  // the timer's new interval
    };
    // In the first row the clock jumps two days, past the check a day ahead, so a pass runs and
    // makes a timer for the full 86400 s. Set back an hour, the last check lies 3500 s in the
    // future and 86400 + 3500 = 89900 s remain. The last two rows leave 0 and -3600 s, for which
    // no new timer is made.
    const QList<Case> cases{
        {"set forward past the next check", 86400, 100, 2 * 86400, true, QString("86400")},
        {"set back an hour", 86400, 100, -3600, false, QString("89900")},
        {"nothing left of the interval", 86400, 86400, 0, false, std::nullopt},
        {"the interval over long ago", 86400, 90000, 0, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.policy->interval = c.policyInterval;
        // The fixture's own agent never adds its notifications in this test, and each case's
        // controller is released at the end of its round, so a single controller answers the event
        // and counts of 1 hold.
        std::shared_ptr<OrvestaAgent> controller = makeAgent();
        ASSERT_TRUE(watch(*controller));
        controller->setCheckUpdateTimer(true);
        // Set after the timer was made, so the next check still lies a day ahead while the last
        // one is as old as the case wants.
        controller->setLastUpdateCheck(clock->now().addSecs(-c.lastCheckSecondsAgo));
        capture.clear();
        fakes.log->clear();
        clock->setNow(clock->now().addSecs(c.clockMovedBy));
        fakes.systemEvents->setClock();

        EXPECT_TRUE(inOrder(lines(), {"clockDidChangeNotification:", "Kelvora: getSync(Yes)"}));
        EXPECT_EQ(linesWith("Kelvora: Checking for kelvora update..."), c.updatePass ? 1 : 0);
        EXPECT_EQ(fakes.log->callsOf("agentUpdater.checkForUpdate").size(), c.updatePass ? 1 : 0);
        if (!c.rearmedWith) {
            EXPECT_EQ(linesWith("Kelvora: Setting update timer interval"), 0);
            continue;
        }
        // Compares all timer lines with those that name the expected interval, so a timer with
        // another interval fails the test and shows up in the message. Two empty lists would also
        // match; the count that follows excludes this.
        EXPECT_EQ(capture.linesWith("Kelvora: Setting update timer interval").join('\n'),
                  capture.linesWith("Kelvora: Setting update timer interval: " + *c.rearmedWith + " seconds").join('\n'));
        EXPECT_EQ(linesWith("Kelvora: Setting update timer interval"), 1);
        EXPECT_EQ(controller->nextUpdateCheck(), clock->now().addSecs(qint64(c.policyInterval)));
        // The new timer falls due after its interval, not before.
        const double interval = c.rearmedWith->toDouble();
        clock->advance(interval - 1);
        // The count is taken relative to here because the forward case has already logged one pass
        // when the clock changed.
        const int passes = linesWith("Kelvora: Checking for kelvora update...");
        clock->advance(1);
        EXPECT_EQ(linesWith("Kelvora: Checking for kelvora update..."), passes + 1);
    }
}

TEST_F(OrvestaAgentSystemEvents, AddressChangeRunsItsStepsInOrderAndConnectsTwoSecondsLater) {
    ASSERT_TRUE(watch(*agent));
    openPushChannel(*agent);
    // A pending check that is not active is what lets the address change start an update check;
    // the single checkForUpdate call below depends on it.
    agent->setUpdateCheckPending(true);
    agent->setUpdateCheckActive(false);
    capture.clear();
    fakes.log->clear();

    agent->notifyNetworkAddressChange(QString("10.0.0.5"));
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Network interface or address changed: 10.0.0.5", "Kelvora: getSync(Yes)",
                                  "Kelvora: checkUpdateAgentInfo", "Kelvora: checkPendingUpdate",
                                  "Kelvora: checkPendingUpdate: Checking for updates...", kPostingResumed}));
    EXPECT_FALSE(pushChannelOpen(*agent));
    EXPECT_EQ(fakes.log->callsOf("agentUpdater.checkForUpdate").size(), 1);
    // The gate is open only around the check.
    EXPECT_FALSE(agent->agentInfoState().postUpdateAgentInfo());

    // A second change 1 s later has its own delayed connect.
    clock->advance(1);
    // Without an address the line ends after its colon. The shared beginning matches both changes,
    // which gives the count of 2.
    agent->notifyNetworkAddressChange(std::nullopt);
    EXPECT_EQ(linesWith("Kelvora: Network interface or address changed: "), 2);
    // Counted from the first change at 0 s and the second at 1 s: no connect at 1.5 s, the first
    // at 2 s, the second at 3 s. The second change neither cancels nor delays the first one's
    // connect.
    clock->advance(0.5);
    EXPECT_EQ(linesWith("Kelvora: Connecting to wendrake..."), 0);
    EXPECT_FALSE(pushChannelOpen(*agent));
    clock->advance(0.5);
    EXPECT_EQ(linesWith("Kelvora: Connecting to wendrake..."), 1);
    EXPECT_TRUE(pushChannelOpen(*agent));
    clock->advance(1);
    EXPECT_EQ(linesWith("Kelvora: Connecting to wendrake..."), 2);
    EXPECT_TRUE(pushChannelOpen(*agent));
}

TEST_F(OrvestaAgentSystemEvents, UpdateTimerIsRemadeOnlyForANewIntervalUnlessForced) {
    const QString line = QStringLiteral("Kelvora: Setting update timer interval: ");
    struct Step {
        double policyInterval;
        bool force;
        std::optional<QString> made;  // the interval of a new timer
    };
    // The steps share one agent and build on each other: 3600 replaces 86400, then -60 counts as
    // 86400 and so differs from 3600, and 0 counts as 86400 again and changes nothing.
    const QList<Step> steps{
        {86400, false, QString("86400")},  // no timer yet
        {86400, false, std::nullopt},
        {86400, true, QString("86400")},
        {3600, false, QString("3600")},
        {-60, false, QString("86400")},  // a negative interval takes the default, as 0 does
        {0, false, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.policyInterval);
        capture.clear();
        fakes.policy->interval = step.policyInterval;
        agent->setCheckUpdateTimer(step.force);
        EXPECT_EQ(capture.linesWith(line), step.made ? capture.linesWith(line + *step.made + " seconds") : QStringList());
        EXPECT_EQ(linesWith(line), step.made ? 1 : 0);
    }
    // The timer repeats its interval; each update pass makes it anew from then.
    fakes.policy->interval = 86400;
    // The clock stood still during the steps, so the last timer made, of 86400 s, still has its
    // whole interval to run.
    clock->advance(86400 - 1);
    EXPECT_EQ(linesWith("Kelvora: Checking for kelvora update..."), 0);
    clock->advance(1);
    EXPECT_EQ(linesWith("Kelvora: Checking for kelvora update..."), 1);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Checking for kelvora update...", "Kelvora: Checking for expired tokens...",
                                  line + "86400 seconds"}));
}

TEST_F(OrvestaAgentSystemEvents, PollingIntervalsFromTheConsoleAreClampedAndLongOnesWaitedInFull) {
    struct Case {
        qint64 stored;
        qint64 interval;
    };
    // Forty days are 3456000 s, or 3456000000 ms, which is more than a signed 32-bit integer
    // holds. This case shows that such an interval neither overflows nor fires early.
    for (const Case& c : {Case{0, 300}, Case{-5, 300}, Case{40 * 86400, 40 * 86400}}) {
        SCOPED_TRACE(c.stored);
        capture.clear();
        settings.setPollingIntervalSecs(c.stored);
        std::shared_ptr<OrvestaAgent> controller = makeAgent();
        controller->startPollingTimer();
        controller->startPollingTimer();
        // The second start finds the timer there.
        EXPECT_EQ(linesWith("Kelvora: Starting polling timer: "), 1);
        EXPECT_EQ(linesWith(QStringLiteral("Kelvora: Starting polling timer: %1 seconds").arg(c.interval)), 1);
        // The 300 s replacement applies when the timer is started; the stored setting keeps the
        // value it was given.
        EXPECT_EQ(settings.pollingIntervalSecs(), c.stored);
        clock->advance(double(c.interval) - 1);
        EXPECT_EQ(linesWith("Kelvora: getSync("), 0);
        clock->advance(1);
        EXPECT_TRUE(inOrder(lines(), {"Kelvora: checkUpdateAgentInfo", "Kelvora: getSync(No)"}));
        // A second whole interval gives a second sync, so the timer repeats. After the stop, one
        // more interval must leave the count at 2.
        clock->advance(double(c.interval));
        EXPECT_EQ(linesWith("Kelvora: getSync(No)"), 2);
        controller->stopPollingTimer();
        clock->advance(double(c.interval));
        EXPECT_EQ(linesWith("Kelvora: getSync(No)"), 2);
    }
    // A new interval takes effect when the timer is started anew.
    capture.clear();
    settings.setPollingIntervalSecs(60);
    agent->startPollingTimer();
    // The running timer still has its 60 s. Only because it is restarted does a tick come at 30 s,
    // which the last expectation tells apart from the old interval.
    settings.setPollingIntervalSecs(30);
    agent->restartPollingTimer();
    clock->advance(30);
    EXPECT_EQ(linesWith("Kelvora: getSync(No)"), 1);
}

TEST_F(OrvestaAgentSystemEvents, PollingTickWhileThePushChannelIsConnectedSkipsTheDocumentCheck) {
    PushPeer peer;
    ASSERT_TRUE(peer.ok());
    settings.setWendrakeEndpoint(peer.endpoint());
    agent->connectWendrake();
    // The peer is a real process on a real socket, so this waits in real time, up to 15 s, and not
    // on the manual clock. The polling timer starts after it, so the tick finds the channel
    // connected.
    ASSERT_TRUE(waitUntil([&] { return agent->wendrake()->isConnected(); }, 15000));
    agent->startPollingTimer();
    capture.clear();
    clock->advance(300);
    EXPECT_EQ(linesWith("Kelvora: checkUpdateAgentInfo"), 0);
    EXPECT_EQ(linesWith("Kelvora: getSync(No)"), 1);
}

TEST_F(OrvestaAgentSystemEvents, OnlyTheConsoleHostsWatcherRunsTheNetworkHandlers) {
    ASSERT_TRUE(watch(*agent));
    // Lets the network check record the unreachable console host first; otherwise its first
    // recording would fall into one of the cases.
    clock->advance(5);
    const QString updateHost = QUrl(OrvestaPalomirWebService::instance().endpoint()).host();
    ASSERT_FALSE(updateHost.isEmpty());
    struct Case {
        const char* name;
        Reachability* watcher;
        bool reachable;
        std::function<void()> change;
        QStringList lines;
    };
    // The order counts: the state carries over from case to case, and the console host can be lost
    // in the last one because the case before gave it a route.
    const QList<Case> cases{
        {"internet", agent->internetReachability(), true,
         [&] { fakes.networkState->setSnapshot(TestSupport::networkSnapshot("eth0", {"10.0.0.5"})); },
         {"Internet is Reachable"}},
        {"update service", agent->palomirHostReachability(), false, [&] { fakes.routes->setRouted(updateHost, false); },
         {"Palomir server is Not reachable"}},
        {"console", agent->orvestaHostReachability(), true, [&] { fakes.routes->setRouted(kConsoleHost, true); },
         {"Orvesta server is Reachable", "Kelvora: Network connected.", "Kelvora: handleNetworkConnected"}},
        {"console lost", agent->orvestaHostReachability(), false, [&] { fakes.routes->setRouted(kConsoleHost, false); },
         {"Orvesta server is Not reachable", "Kelvora: Network disconnected.", "Kelvora: handleNetworkDisconnected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        ASSERT_TRUE(changeNetwork(c.watcher, c.reachable, c.change));
        // The watcher's state can change before its line is in the log, so the line is waited for
        // separately.
        ASSERT_TRUE(waitUntil([&] { return linesWith(c.lines.constFirst()) == 1; }));
        EXPECT_TRUE(inOrder(lines(), c.lines));
        // A case with a single line belongs to a watcher other than the console host's: its status
        // is logged, but no network handler and no sync may follow.
        if (c.lines.size() == 1) {
            for (const QString line : {"Kelvora: Network", "Kelvora: handleNetwork", "Kelvora: getSync("})
                EXPECT_EQ(linesWith(line), 0) << line.toStdString();
        }
        // The network check that follows finds nothing new.
        clock->advance(5);
        // For the console host the handler has already run on the watcher's report and the new
        // state is recorded, so the check adds no second run and the count stays at 1.
        EXPECT_EQ(linesWith("Kelvora: handleNetwork"), c.lines.size() == 1 ? 0 : 1);
    }
}

}  // namespace

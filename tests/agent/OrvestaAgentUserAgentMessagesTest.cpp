// The messages the controller sends the user agent, with what each changes in the user agent's
// settings before and after it goes out. In-process, with fake neighbours whose channel records
// each message with the settings as they stood when it was posted.
#include <gtest/gtest.h>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "agent/shared/RestartOptions.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/DateExtensions.h"
#include "foundation/ManualClock.h"
#include "support/FakeAgentServices.h"
#include "support/LogCapture.h"
#include "support/RecordingAgent.h"
#include "support/TestSupport.h"

using TestSupport::RecordingAgent;

namespace {

// "key:kind" of every entry, in key order.
QStringList kinds(const QVariantMap& message) {
    // A QVariantMap iterates in ascending key order, whatever order the sender inserted its
    // entries in, so the expected lists in the tests must be written alphabetically. The type name
    // also tells an int from a qlonglong, which a comparison of values alone would let pass.
    QStringList found;
    for (auto it = message.begin(); it != message.end(); ++it) found.append(it.key() + ":" + it.value().typeName());
    return found;
}

// GoogleTest builds a new fixture for each test, so messages, settings and call counts start over
// there. Within one test they accumulate unless the test clears them, which is why several tests
// take a baseline first.
class OrvestaAgentUserAgentMessages : public ::testing::Test {
protected:
    OrvestaAgentUserAgentMessages() {
        agent->sendUserAgentNotices();
        // These are the starting values the expectations rest on: no scan owner, state 0, and
        // "Shield" as the name that popups of types 3 to 5 must show as their subtitle.
        fakes.userAgentLink->username = "";
        fakes.userAgentLink->protection = "Shield";
        fakes.userAgentLink->state = 0;
        // The expected lastScan values are built from this same moment. It has no fraction of a
        // second, so it also survives the trip through the whole-second text of date_detected
        // unchanged.
        clock->setNow(QDateTime(QDate(2024, 6, 1), QTime(10, 0), Qt::UTC));
    }

    QList<QVariantMap>& messages() { return fakes.userAgentLink->messages; }
    // With nothing posted yet this gives an empty map, so a lookup in it yields an invalid
    // QVariant and the expectation fails instead of the test crashing.
    QVariantMap lastMessage() { return messages().isEmpty() ? QVariantMap() : messages().last(); }
    // Call this only after a post: last() on an empty list is invalid. It returns the snapshot
    // taken at posting time, not the current settings.
    QVariantMap settingsAtLastPost() { return fakes.userAgentLink->settingsAtPost.last(); }
    QVariantMap userAgentSettings() { return fakes.userAgentLink->settings(); }
    // The count runs from the construction of the fixture, so compare it with an earlier count
    // rather than with a fixed number.
    int saves() const { return fakes.log->count("userAgent.saveSettings"); }

    // Members are initialised in the order they are declared. The agent must stay last because it
    // is created from fakes, clock, settings, queue and webService, and webService has to follow
    // settings, which it is built from.
    TestSupport::ScopedRoot root;
    TestSupport::LogCapture capture;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<RecordingAgent> agent =
        RecordingAgent::create(fakes.services(), fakes.log, clock, settings, queue, webService);
};

}  // namespace

TEST_F(OrvestaAgentUserAgentMessages, OneRowPerMessageTypeWithItsKeysAndKinds) {
    // With this off a real-time detection posts nothing to the user agent, and the
    // rtpThreatDetected row would fail on the message count.
    fakes.policy->rtpNotifications = true;
    auto options = std::make_shared<RestartOptions>();
    options->setTimeUntilRestart(600);
    // Optional arguments decide which keys appear. The first setScanningState row passes a user
    // and an item and expects both keys; the second passes std::nullopt for them and expects the
    // keys to be absent, not empty. The order of the rows matters too, because the checks after
    // the loop pick messages by row index.
    const struct {
        const char* msgType;
        std::function<void(OrvestaAgent&)> send;
        QStringList kinds;
    } rows[] = {
        {"showPopupMessage", [](OrvestaAgent& a) { a.showUserAgentPopupMessage(QString("T"), 1, QString("M")); },
         {"message:QString", "msgType:QString", "subtitle:QString", "title:QString", "type:int"}},
        {"showScanStatus", [](OrvestaAgent& a) { a.showUserAgentScanning(true); }, {"msgType:QString", "status:bool"}},
        {"showScanStatus", [](OrvestaAgent& a) { a.showUserAgentScanning(false, QString("disk gone")); },
         {"error:QString", "msgType:QString", "status:bool"}},
        {"setScanningState", [](OrvestaAgent& a) { a.showUserAgentScanningState(2, true, QString("alice"), QString("/a"), 10, 1); },
         {"currentItemScanningName:QString", "currentUser:QString", "itemScannedCount:qlonglong", "msgType:QString",
          "scanState:int", "show:bool", "threatsDetectedCount:qlonglong"}},
        {"setScanningState", [](OrvestaAgent& a) { a.showUserAgentScanningState(2, false, std::nullopt, std::nullopt, 0, 0); },
         {"itemScannedCount:qlonglong", "msgType:QString", "scanState:int", "show:bool", "threatsDetectedCount:qlonglong"}},
        {"showScanProgress", [](OrvestaAgent& a) { a.showUserAgentScanProgress(0.25, QString("Eicar")); },
         {"currentUser:QString", "msgType:QString", "progress:double", "threatName:QString"}},
        {"showThreatDetected", [](OrvestaAgent& a) { a.showUserAgentScanThreatDetected(QString("Eicar")); },
         {"msgType:QString", "threatName:QString"}},
        {"setIconState", [](OrvestaAgent& a) { a.setUserAgentIconState(true); }, {"msgType:QString", "show:bool"}},
        {"notifyPromptRestart", [options](OrvestaAgent& a) { a.showUserAgentNotifyPromptRestart(options); },
         {"msgType:QString", "restartOptions:QVariantMap"}},
        {"remindUserRestart", [](OrvestaAgent& a) { a.showUserAgentNotifyRemindUserRestart(); }, {"msgType:QString"}},
        {"rtpThreatDetected",
         [](OrvestaAgent& a) {
             // The category "virus" and the id "d-1" do not travel in this message; they belong to
             // the result posted to the console. The action text "Quarantine" goes out as a
             // number.
             a.notifyRealtimeProtectionThreatDetected(QString("Eicar"), QString("/tmp/e"), 3, QString("virus"),
                                                      QString("d-1"), QString("Quarantine"));
         },
         {"cleanAction:int", "msgType:QString", "path:QString", "threatName:QString", "type:int"}},
        {"rtpEnableStatusChange", [](OrvestaAgent& a) { a.notifyRealtimeProtectionChanged(true); },
         {"enabled:bool", "msgType:QString"}},
        {"appBlockEnableStatusChange", [](OrvestaAgent& a) { a.notifyAppBlockProtectionChanged(false); },
         {"enabled:bool", "msgType:QString"}},
        {"generatingDiagnosticLogs", [](OrvestaAgent& a) { a.notifyGenerateDiagnosticsLogStarted("alice"); },
         {"currentUser:QString", "msgType:QString"}},
        {"diagnosticLogsComplete", [](OrvestaAgent& a) { a.notifyGenerateDiagnosticsLogCompleted("alice", true, QString("/p.zip")); },
         {"currentUser:QString", "msgType:QString", "path:QString", "status:bool"}},
        {"testDaemonCommunication", [](OrvestaAgent& a) { a.replyUserAgentTestCommand(); }, {"msgType:QString"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.msgType);
        const qsizetype before = messages().size();
        row.send(*agent);
        // Exactly one message per call is required before going on. Without it lastMessage() could
        // still be the previous row's, and the indexes used after the loop would no longer match
        // the rows.
        ASSERT_EQ(messages().size(), before + 1);
        EXPECT_EQ(lastMessage().value("msgType"), row.msgType);
        EXPECT_EQ(kinds(lastMessage()), row.kinds);
    }
    // The list began empty and grew by one per row, so index 0 is the popup, 8 the restart prompt
    // and 10 the real-time detection. A row inserted above any of these shifts the numbers.
    EXPECT_EQ(messages()[0].value("subtitle"), "");
    EXPECT_EQ(messages()[8].value("restartOptions"), QVariant(options->dictionary()));
    // "Quarantine" is sent as 1, while the threat type 3 passes through unchanged.
    EXPECT_EQ(messages()[10].value("cleanAction"), 1);
    EXPECT_EQ(messages()[10].value("type"), 3);
    EXPECT_EQ(capture.linesWith("INFO    Kelvora: Setting User Agent icon state: 1").size(), 1);
}

TEST_F(OrvestaAgentUserAgentMessages, PopupsOfTheProtectionCarryItsName) {
    fakes.policy->rtpNotifications = true;
    for (int32_t type : {1, 2, 3, 4, 5, 6}) {
        agent->showUserAgentPopupMessage(QString("T"), type, QString("M"));
        // Types 3, 4 and 5 take the protection's name as subtitle. For 1, 2 and 6 the key is still
        // sent, with an empty text.
        EXPECT_EQ(lastMessage().value("subtitle"), type >= 3 && type <= 5 ? "Shield" : "") << type;
        EXPECT_EQ(lastMessage().value("type"), type);
    }
    // A missing title or message drops its key, but the subtitle stays in the message even then.
    agent->showUserAgentPopupMessage(std::nullopt, 1, std::nullopt);
    EXPECT_EQ(kinds(lastMessage()), (QStringList{"msgType:QString", "subtitle:QString", "type:int"}));
}

// Each row is checked at two moments, because some settings change before the message is posted
// and others after it. With alice's scan and state -1, the message goes out with state 0 and
// username "alice"; once the call returns the state is 7 and the username is empty.
TEST_F(OrvestaAgentUserAgentMessages, ChangesBeforeAndAfterSending) {
    struct Row {
        const char* name;
        QString scanOwner;  // usernameStartedThreatScan before
        std::function<void(OrvestaAgent&)> send;
        QVariantMap atPost;  // settings fields as the message goes out
        // Fields once the call has returned. Keys left out of either map are not compared, so an
        // empty map here leaves the later moment to the check on saving.
        QVariantMap after;
    };
    const QDateTime now = QDateTime(QDate(2024, 6, 1), QTime(10, 0), Qt::UTC);
    // The scan owner picks the outcome in several pairs: scan state 3 ends in state 4 when alice
    // started the scan and stays at 0 when nobody did. The progress row must stay ninth, as its
    // message is looked up by index at the end.
    const Row rows[] = {
        {"scan status yes, no user scan", "", [](OrvestaAgent& a) { a.showUserAgentScanning(true); },
         {{"lastScan", now}, {"state", 0}}, {{"state", 0}}},
        {"scan status yes, a user's scan", "alice", [](OrvestaAgent& a) { a.showUserAgentScanning(true); },
         {{"lastScan", now}, {"state", 4}}, {{"state", 4}}},
        {"scan status no", "alice", [](OrvestaAgent& a) { a.showUserAgentScanning(false); }, {{"state", 7}}, {{"state", 7}}},
        {"scan state -1 ends a user's scan", "alice",
         [](OrvestaAgent& a) { a.showUserAgentScanningState(-1, true, QString("alice"), std::nullopt, 5, 0); },
         {{"state", 0}, {"username", "alice"}}, {{"state", 7}, {"username", ""}}},
        {"scan state 4", "alice", [](OrvestaAgent& a) { a.showUserAgentScanningState(4, true, std::nullopt, std::nullopt, 5, 0); },
         {{"state", 0}}, {{"state", 7}, {"username", ""}}},
        {"scan state 3 with a user's scan", "alice",
         [](OrvestaAgent& a) { a.showUserAgentScanningState(3, true, std::nullopt, std::nullopt, 5, 0); }, {{"state", 0}},
         {{"state", 4}, {"username", "alice"}}},
        {"scan state 3 without", "", [](OrvestaAgent& a) { a.showUserAgentScanningState(3, true, std::nullopt, std::nullopt, 5, 0); },
         {{"state", 0}}, {{"state", 0}}},
        {"scan state 2", "alice", [](OrvestaAgent& a) { a.showUserAgentScanningState(2, true, std::nullopt, std::nullopt, 5, 0); },
         {{"state", 0}}, {{"state", 0}, {"username", "alice"}}},
        {"progress", "", [](OrvestaAgent& a) { a.showUserAgentScanProgress(0.5, std::nullopt); }, {{"lastScan", now}}, {}},
        {"real-time protection on", "", [](OrvestaAgent& a) { a.notifyRealtimeProtectionChanged(true); }, {{"rtp", true}}, {}},
        {"application blocking on", "", [](OrvestaAgent& a) { a.notifyAppBlockProtectionChanged(true); }, {{"appBlock", true}}, {}},
        {"diagnostics started", "", [](OrvestaAgent& a) { a.notifyGenerateDiagnosticsLogStarted("bob"); }, {{"state", 0}}, {{"state", 8}}},
        {"diagnostics done", "", [](OrvestaAgent& a) { a.notifyGenerateDiagnosticsLogCompleted("bob", false, std::nullopt); },
         {{"state", 0}}, {{"state", 9}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::FakeUserAgentLink& link = *fakes.userAgentLink;
        // Every row starts from the same settings, so the rows don't depend on each other's
        // results. The message list is deliberately left to grow, since the last check indexes
        // into it.
        link.username = row.scanOwner;
        link.state = 0;
        link.lastScan.reset();
        link.rtp = link.appBlock = false;
        // Emptied so that the checks on saving see only what this row's call saved.
        link.settingsAtSave.clear();
        // Taken after the reset above; taken earlier, it would count the reset itself as a change
        // made by the agent.
        const QVariantMap before = userAgentSettings();
        row.send(*agent);
        const QVariantMap atPost = settingsAtLastPost();
        for (auto it = row.atPost.begin(); it != row.atPost.end(); ++it) EXPECT_EQ(atPost.value(it.key()), it.value()) << it.key().toStdString();
        for (auto it = row.after.begin(); it != row.after.end(); ++it)
            EXPECT_EQ(userAgentSettings().value(it.key()), it.value()) << it.key().toStdString();
        // Every change is saved.
        if (userAgentSettings() != before) {
            // The last save must match the final settings, so a field changed after that save
            // would be caught. The assertion comes first because last() needs a non-empty list.
            ASSERT_FALSE(link.settingsAtSave.isEmpty());
            EXPECT_EQ(link.settingsAtSave.last(), userAgentSettings());
        } else {
            // The reverse holds as well: a call that leaves the settings as they were, such as
            // scan state 2, must not save.
            EXPECT_TRUE(link.settingsAtSave.isEmpty());
        }
    }
    // The progress of a scan nobody started from the menu names nobody.
    EXPECT_EQ(fakes.userAgentLink->messages[8].value("currentUser"), "");
}

// The popup of type 3 is held back by the notification policy and the debug text by its own
// setting. The other two calls post no message here either. None of the four may touch or save the
// settings.
TEST_F(OrvestaAgentUserAgentMessages, MessagesThatAreNotSentChangeNothing) {
    fakes.policy->rtpNotifications = false;
    settings.setDebugNotifications(false);
    const QVariantMap before = userAgentSettings();
    const int savesBefore = saves();
    agent->showUserAgentPopupMessage(QString("Threat"), 3, QString("blocked"));
    agent->showDebugNotification("hello");
    agent->showUserAgentActiveState(true);
    agent->notifyScanComplete(1, true, 3);
    EXPECT_TRUE(messages().isEmpty());
    EXPECT_EQ(userAgentSettings(), before);
    EXPECT_EQ(saves(), savesBefore);

    settings.setDebugNotifications(true);
    agent->showDebugNotification("hello");
    // The whole map is compared, so an additional key would fail too. The popup has type 2 and
    // therefore an empty subtitle.
    EXPECT_EQ(lastMessage(), (QVariantMap{{"msgType", "showPopupMessage"}, {"type", 2}, {"title", "Quelvane"},
                                          {"subtitle", ""}, {"message", "hello"}}));
}

TEST_F(OrvestaAgentUserAgentMessages, ARealTimeDetectionIsPostedToTheConsoleInEveryCase) {
    const struct {
        bool notices;
        std::optional<QString> cleanAction;
        // The number expected in the user agent's message, looked at only when notices are on.
        // "quarantine" gives 1 in lower case as well; an unknown action such as "Burn" and a
        // missing one both give -1.
        int32_t code;
    } rows[] = {{false, QString("quarantine"), 1}, {true, QString("quarantine"), 1}, {true, QString("Burn"), -1},
                {true, std::nullopt, -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cleanAction.value_or("nil").toStdString());
        fakes.policy->rtpNotifications = row.notices;
        // Cleared so that the count below is 0 or 1 for this row alone. Results are not cleared,
        // hence the baseline taken next.
        messages().clear();
        const qsizetype results = agent->results().size();
        agent->notifyRealtimeProtectionThreatDetected(QString("Eicar"), QString("/home/a/e.com"), 7, QString("virus"),
                                                      QString("det-9"), row.cleanAction);
        EXPECT_EQ(messages().size(), row.notices ? 1 : 0);
        if (row.notices) {
            EXPECT_EQ(lastMessage().value("cleanAction"), row.code);
        }
        ASSERT_EQ(agent->results().size(), results + 1);
        const RecordingAgent::Result result = agent->results().last();
        // This 8 is the type of the posted result and is unrelated to the threat type 7 passed in.
        // The document's own "type" holds the text "virus".
        EXPECT_EQ(result.type, 8);
        EXPECT_EQ(result.document.value("detection_id"), "det-9");
        EXPECT_EQ(result.document.value("source"), "rtp");
        EXPECT_EQ(result.document.value("type"), "virus");
        EXPECT_EQ(result.document.value("threat_name"), "Eicar");
        EXPECT_EQ(result.document.value("location"), "/home/a/e.com");
        // Without an action the key is left out altogether. An unknown action is still passed on
        // word for word, so "Burn" reaches the console although the user agent gets -1.
        EXPECT_EQ(result.document.contains("status"), row.cleanAction.has_value());
        if (row.cleanAction) {
            EXPECT_EQ(result.document.value("status"), *row.cleanAction);
        }
        EXPECT_EQ(DateExtensions::dateFromString(result.document.value("date_detected").toString(),
                                                 "yyyy-MM-dd'T'HH:mm:ssZZZZZ"),
                  std::optional(clock->now()));
    }
    // Four rows give four lines, including the row whose notice was suppressed, so logging does
    // not depend on the policy.
    EXPECT_EQ(capture.linesWith("INFO    Kelvora: Realtime threat detected: Eicar").size(), 4);
    EXPECT_EQ(capture.linesWith("INFO    Kelvora: Realtime threat path: /home/a/e.com").size(), 4);
}

// The first notice is saved at once and opens a five-second window; later notices in it change
// only the value in memory, and the end of the window writes the latest one.
TEST_F(OrvestaAgentUserAgentMessages, ScanProgressSavesAtMostOncePerFiveSeconds) {
    const int before = saves();
    const QDateTime start = clock->now();
    QDateTime lastNotice;
    for (int i = 0; i < 100; ++i) {
        // Notices come 10 ms apart, the last at 990 ms. Advancing by 0.01 s after each lets timers
        // run, so the loop takes one second in all.
        lastNotice = start.addMSecs(10 * i);
        clock->setNow(lastNotice);
        agent->showUserAgentScanProgress(i / 100.0, std::nullopt);
        clock->advance(0.01);
    }
    EXPECT_EQ(messages().size(), 100);
    EXPECT_EQ(saves(), before + 1);
    EXPECT_EQ(fakes.userAgentLink->lastScan, std::optional(lastNotice));  // memory is current
    // One second has passed, so this reaches 4.9 s, just short of the window's end. The next step
    // reaches 5.1 s and triggers the save.
    clock->advance(3.9);
    EXPECT_EQ(saves(), before + 1);
    clock->advance(0.2);
    EXPECT_EQ(saves(), before + 2);
    EXPECT_EQ(fakes.userAgentLink->settingsAtSave.last().value("lastScan"), QVariant(lastNotice));
    clock->advance(10);
    // The save at the end of the window must not start a further one when no new notice has come.
    EXPECT_EQ(saves(), before + 2);
    // A later scan saves its first notice at once.
    agent->showUserAgentScanProgress(0.1, std::nullopt);
    EXPECT_EQ(saves(), before + 3);
}

/*
 * Follows the daemon's messages from a post to its receiver, first inside the process and then
 * over a real bus. The simpler tests install a fake notification center, which records the posts
 * and hands them to registered delegates at once. The last test starts a private bus and lets
 * probe programs listen as different users; they print what they receive as lines of JSON, each
 * value tagged with its D-Bus type. The faked console user decides there who should receive a
 * message. That test needs the right to switch users and is skipped without it.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <pwd.h>
#include <thread>
#include <vector>

#include "UserAgentPeer.h"
#include "platform/LinuxDistributedNotificationCenter.h"
#include "support/FakeConsoleUser.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/PrivateBus.h"
#include "support/ProcessTie.h"
#include "support/RecordingNotificationCenter.h"
#include "support/TestSupport.h"
#include "useragent/UserAgent.h"

using TestSupport::LogCapture;
using TestSupport::PeerProcess;

namespace {

// The system bus's own default policy, as its configuration ships it.
const char kSystemBusPolicy[] = R"(  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <include>%1</include>)";

// Keeps each dictionary in the order of arrival. It has to outlive the agent it is registered
// with.
class RecordingDelegate : public UserAgentDelegate {
public:
    void userAgentIncomingMessageDict(const QVariantMap& dict) override { received.append(dict); }
    QList<QVariantMap> received;
};

QString probeProgram() { return TestSupport::binaryDir() + "/tests/peers/useragent-probe/kelvora_useragent_probe"; }

// The messages a receiving probe printed, by their "msgType".
QMap<QString, QVariantMap> probeMessages(PeerProcess& probe) {
    // Built anew from all the output so far, so it can be polled. A later message with the same
    // "msgType" replaces the earlier one, which is why the posts below each use a name of their
    // own.
    QMap<QString, QVariantMap> messages;
    for (const QVariantMap& line : probe.jsonLines()) {
        const QVariantMap message = line.value("message").toMap();
        // Values are tagged by type, as in {"msgType":{"s":"after"}}, so the name is found one
        // level down under "s". Lines without a message are skipped.
        if (!message.isEmpty()) messages.insert(message.value("msgType").toMap().value("s").toString(), message);
    }
    return messages;
}

}  // namespace

TEST(UserAgent, MessagesAreNumberedInTheOrderTheyArePosted) {
    TestSupport::ScopedNotificationCenter center;
    UserAgent agent;
    LogCapture log;
    agent.postMessageDictNotification({{"msgType", "first"}});
    // The caller's own "seq" of 99 is overwritten: the agent's count decides, and this message
    // gets 1.
    agent.postMessageDictNotification({{"msgType", "second"}, {"seq", qint64(99)}});
    const auto posts = center.fake->posts();
    ASSERT_EQ(posts.size(), 2);
    EXPECT_EQ(posts[0].first, "userAgentMessageNotification");
    EXPECT_EQ(posts[0].second, QVariantMap({{"msgType", "first"}, {"seq", qint64(0)}}));
    EXPECT_EQ(posts[1].second, QVariantMap({{"msgType", "second"}, {"seq", qint64(1)}}));
    // The logged dictionary already contains the number, so a line in the log can be matched to
    // the message sent.
    EXPECT_EQ(log.lines().first(), "INFO    UserAgent: Posting message data to clients: " +
                                       LogFormat::text(QVariantMap{{"msgType", "first"}, {"seq", qint64(0)}}));

    // Messages posted at once from several threads get distinct numbers.
    std::vector<std::thread> threads;
    // Eight threads with 100 posts each add 800 to the two above. The set drops duplicates, so its
    // size is 802 only if no number was given out twice; counting from 0, the last is 801.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) agent.postMessageDictNotification({{"msgType", "busy"}});
        });
    }
    for (std::thread& thread : threads) thread.join();
    QSet<qint64> numbers;
    for (const auto& post : center.fake->posts()) numbers.insert(post.second.value("seq").toLongLong());
    EXPECT_EQ(numbers.size(), 802);
    EXPECT_TRUE(numbers.contains(801));
}

TEST(UserAgent, StateDescriptions) {
    // 4 and 6 share one text. 7, and the values outside 0 to 8, give an empty text.
    const QMap<qint64, QString> expected = {
        {0, "Initializing"}, {1, "Not connected"},      {2, "Ready"}, {3, "User initiated scan"},
        {4, "Scan in progress"}, {5, "Posted scan cancel"}, {6, "Scan in progress"}, {7, ""},
        {8, "Generate diagnostic logs"}, {9, ""}, {-1, ""}, {10, ""},
    };
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        EXPECT_EQ(UserAgent::userAgentStateDescription(it.key()), it.value()) << it.key();
}

TEST(UserAgent, ARegisteredDelegateHearsEachMessage) {
    TestSupport::ScopedNotificationCenter center;
    RecordingDelegate delegate;
    {
        UserAgent receiving;
        // The delegate is declared outside the block, so it is still there to be checked once this
        // agent is gone.
        receiving.registerNotifications(&delegate);
        // A different agent does the posting, and its message has number 0: each UserAgent counts
        // for itself.
        UserAgent().postMessageDictNotification({{"msgType", "hello"}});
        ASSERT_EQ(delegate.received.size(), 1);
        EXPECT_EQ(delegate.received[0], QVariantMap({{"msgType", "hello"}, {"seq", qint64(0)}}));
    }
    // A channel that is gone hears nothing more.
    UserAgent().postMessageDictNotification({{"msgType", "later"}});
    EXPECT_EQ(delegate.received.size(), 1);
}

// The console user (65534) receives the daemon's messages, and only the daemon's; another user
// neither receives them nor reads them in passing.
TEST(UserAgent, OnlyTheDaemonsMessagesReachOnlyTheConsoleUsersAgent) {
    if (!TestSupport::canSwitchUsers()) GTEST_SKIP() << "a receiver of another user needs root and setpriv";
    TestSupport::ScopedRoot root;
    TestSupport::ScopedConsoleUser console;
    console.fake->setUser(ConsoleUser::User{65534, "nobody"});
    const QString busFolder = root.path() + "/bus";
    // The probes run as other users and must reach the socket inside this folder, so every folder
    // on the way down from the root is opened.
    ASSERT_TRUE(UserAgentPeers::openToEveryone(busFolder, root.path()));
    TestSupport::PrivateBus bus(busFolder);
    // The policy with the daemon's own configuration included in place of %1. The path goes into
    // XML, hence the escaping.
    bus.setPolicy(QString::fromLatin1(kSystemBusPolicy)
                      .arg(TestSupport::sourceDir().toHtmlEscaped() + "/packaging/com.quelvane.Kelvora.conf"));
    const QString address = "unix:path=" + busFolder + "/bus";
    // Made before the bus runs, so the address has to be settled in advance; once the bus is up,
    // the test checks that it really uses this one.
    const auto center = std::make_shared<LinuxDistributedNotificationCenter>(address);
    DistributedNotificationCenter::setCurrentForTesting(center);
    // Puts the notification center back even when an ASSERT leaves the test early. The agent is
    // declared after it and so is destroyed before that happens.
    struct Restore {
        ~Restore() { DistributedNotificationCenter::setCurrentForTesting(nullptr); }
    } restore;
    UserAgent agent;

    // Without a bus the message is lost, without a line of its own.
    LogCapture log;
    // Lost, yet it uses up number 0, so the next message carries 1.
    agent.postMessageDictNotification({{"msgType", "lost"}});
    // Posting finishes in the background; without this wait the bus could come up in time to
    // deliver the message after all.
    center->waitForPosted();
    // The one line is the agent's usual line about posting.
    EXPECT_EQ(log.lines().size(), 1);
    ASSERT_TRUE(bus.start());
    ASSERT_EQ(bus.address(), address);

    PeerProcess receiver;
    const auto receive = TestSupport::asUser(65534, probeProgram(), {"receive", address});
    // Waits for "ready" because a bus doesn't keep signals for those who subscribe later.
    ASSERT_TRUE(receiver.startUntilLine(receive.first, receive.second, "ready"));
    // Another user's agent, and a program of that user trying to read the bus's traffic. The bus
    // lets only users it knows connect: a system account stands for them.
    const passwd* other = ::getpwnam("daemon");
    ASSERT_NE(other, nullptr);
    PeerProcess stranger;
    const auto strange = TestSupport::asUser(other->pw_uid, probeProgram(), {"receive", address});
    ASSERT_TRUE(stranger.startUntilLine(strange.first, strange.second, "ready"));
    PeerProcess eavesdropper;
    const auto eavesdrop = TestSupport::asUser(other->pw_uid, probeProgram(), {"eavesdrop", address});
    ASSERT_TRUE(eavesdropper.startUntilLine(eavesdrop.first, eavesdrop.second, "ready"));

    // The next post connects again; every kind of value arrives as its own type.
    agent.postMessageDictNotification({{"msgType", "everyKind"},
                                       {"text", QString::fromUtf8("Grüße")},
                                       {"flag", true},
                                       {"int32", int(-5)},
                                       {"int64", qint64(1) << 40},
                                       {"real", 2.5},
                                       {"dict", QVariantMap{{"inner", int(7)}, {"deeper", QVariantMap{{"t", "u"}}}}},
                                       {"list", QVariantList{"a", qint64(2), QVariantList{false}}},
                                       {"date", QDateTime::currentDateTimeUtc()}});
    ASSERT_TRUE(TestSupport::waitUntil([&] { return probeMessages(receiver).contains("everyKind"); }));
    const QVariantMap typed = probeMessages(receiver).value("everyKind");
    // The probe's form of a value: its D-Bus signature as the key, so an int ("i") and a qint64
    // ("x") stay distinguishable.
    const auto tagged = [](const char* type, const QVariant& value) { return QVariantMap{{type, value}}; };
    // The whole message is compared. The date that was posted is not among the expected values: it
    // is left out, while the rest of the message arrives. 1 << 40 doesn't fit into 32 bits, so a
    // shortened integer would show.
    EXPECT_EQ(typed, QVariantMap({
                         {"msgType", tagged("s", "everyKind")},
                         {"seq", tagged("x", qint64(1))},
                         {"text", tagged("s", QString::fromUtf8("Grüße"))},
                         {"flag", tagged("b", true)},
                         {"int32", tagged("i", qint64(-5))},
                         {"int64", tagged("x", qint64(1) << 40)},
                         {"real", tagged("d", 2.5)},
                         {"dict", tagged("a{sv}", QVariantMap{{"inner", tagged("i", qint64(7))},
                                                              {"deeper", tagged("a{sv}", QVariantMap{{"t", tagged("s", "u")}})}})},
                         {"list", tagged("av", QVariantList{tagged("s", "a"), tagged("x", qint64(2)),
                                                            tagged("av", QVariantList{tagged("b", false)})})},
                     }));

    // The same user can neither own the daemon's name nor reach the receiver with a look-alike.
    PeerProcess forger;
    // Runs as the console user, the same as the receiver, so a difference of users can't be what
    // stops it.
    const auto forge = TestSupport::asUser(65534, probeProgram(), {"forge", address});
    ASSERT_TRUE(forger.startUntilLine(forge.first, forge.second, R"({"own":false})"));
    ASSERT_TRUE(forger.waitForLines([](const QStringList& lines) { return lines.contains(R"({"forged":true})"); }));
    // Posted once the forger has reported its attempt. When this message has arrived, the receiver
    // should hold it and "everyKind" and nothing from the forger.
    agent.postMessageDictNotification({{"msgType", "after"}});
    ASSERT_TRUE(TestSupport::waitUntil([&] { return probeMessages(receiver).contains("after"); }));
    EXPECT_EQ(probeMessages(receiver).keys(), QStringList({"after", "everyKind"}));
    EXPECT_EQ(probeMessages(receiver).value("after").value("seq"), tagged("x", qint64(2)));

    // Nobody at the console: nobody receives.
    console.fake->setUser(std::nullopt);
    agent.postMessageDictNotification({{"msgType", "nobody"}});
    // The post must be finished before the console user is set back, or it might still be sent to
    // that user.
    center->waitForPosted();
    console.fake->setUser(ConsoleUser::User{65534, "nobody"});
    // Its arrival marks the point at which "nobody" would have come through too, so the absence
    // checked below means something.
    agent.postMessageDictNotification({{"msgType", "back"}});
    ASSERT_TRUE(TestSupport::waitUntil([&] { return probeMessages(receiver).contains("back"); }));
    EXPECT_FALSE(probeMessages(receiver).contains("nobody"));

    // The other user, listening since before the first message, has none by the time the console
    // user has the fourth.
    EXPECT_TRUE(probeMessages(stranger).isEmpty());
    // On a failure, everything the eavesdropper printed is shown, to tell what it got hold of.
    EXPECT_TRUE(probeMessages(eavesdropper).isEmpty()) << eavesdropper.lines().join('\n').toStdString();
}

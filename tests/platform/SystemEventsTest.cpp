// The machine's power events on Linux, against a private bus and the fake login manager.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <atomic>

#include "platform/LinuxSystemEvents.h"
#include "support/FakeLogin1.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

using TestSupport::waitUntil;

namespace {

const QString kNoLoginManagerLine = QStringLiteral("Kelvora: No login manager on the system bus");

// A bus connection of its own for one test, closed at the end.
class OwnConnection {
public:
    explicit OwnConnection(const QString& address) : name_(QStringLiteral("system-events-%1").arg(++count_)) {
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, name_));
    }
    ~OwnConnection() {
        connection_.reset();
        QDBusConnection::disconnectFromBus(name_);
    }
    const QDBusConnection& get() const { return *connection_; }

private:
    static inline std::atomic<int> count_{0};
    QString name_;
    std::unique_ptr<QDBusConnection> connection_;
};

// What the events reported, in order; each event notes whether the inhibitor of its kind was
// still held while its receivers ran.
struct Recorder {
    explicit Recorder(LinuxSystemEvents& events) {
        QObject::connect(&events, &SystemEvents::willSleep, &context, [this, &events] {
            reports << QStringLiteral("willSleep held=%1").arg(events.holdsSleepInhibitor());
        });
        QObject::connect(&events, &SystemEvents::didWake, &context, [this] { reports << QStringLiteral("didWake"); });
        QObject::connect(&events, &SystemEvents::willPowerOff, &context, [this, &events] {
            reports << QStringLiteral("willPowerOff held=%1").arg(events.holdsShutdownInhibitor());
        });
        QObject::connect(&events, &SystemEvents::clockChanged, &context, [this] { reports << QStringLiteral("clockChanged"); });
    }

    QObject context;
    QStringList reports;
};

// The fake login manager's Inhibit calls of one kind.
QList<QVariantMap> inhibitCalls(TestSupport::FakeLogin1& login1, const QString& what) {
    QList<QVariantMap> found;
    for (const QVariantMap& call : login1.calls("Inhibit"))
        if (call.value("what").toString() == what) found.append(call);
    return found;
}

bool inhibitorClosed(TestSupport::FakeLogin1& login1, int id) {
    for (const QVariantMap& record : login1.records())
        if (record.value("event") == "inhibitorClosed" && record.value("id").toInt() == id) return true;
    return false;
}

bool holdsBoth(const LinuxSystemEvents& events) { return events.holdsSleepInhibitor() && events.holdsShutdownInhibitor(); }

// A private bus with the fake login manager on it, and the events watched over a connection of
// their own.
struct WatchedLoginManager {
    // True once the events hold both inhibitors.
    bool start() {
        if (!bus.start() || !login1.start(bus)) return false;
        connection = std::make_unique<OwnConnection>(bus.address());
        events = std::make_unique<LinuxSystemEvents>(connection->get());
        recorder = std::make_unique<Recorder>(*events);
        events->start();
        return waitUntil([&] { return holdsBoth(*events); });
    }

    TestSupport::PrivateBus bus;
    TestSupport::FakeLogin1 login1;
    std::unique_ptr<OwnConnection> connection;
    std::unique_ptr<LinuxSystemEvents> events;
    std::unique_ptr<Recorder> recorder;
};

}  // namespace

TEST(SystemEvents, PowerEventsComeWithTheirInhibitorHeldWhichIsReleasedAfterTheReceiversAndTakenAgain) {
    WatchedLoginManager watched;
    ASSERT_TRUE(watched.start());
    TestSupport::FakeLogin1& login1 = watched.login1;
    LinuxSystemEvents& events = *watched.events;
    Recorder& recorder = *watched.recorder;
    for (const QString what : {"sleep", "shutdown"}) {
        const QList<QVariantMap> calls = inhibitCalls(login1, what);
        ASSERT_EQ(calls.size(), 1) << what.toStdString();
        EXPECT_EQ(calls[0].value("mode"), "delay");
        EXPECT_EQ(calls[0].value("sender"), watched.connection->get().baseService());
        EXPECT_FALSE(calls[0].value("who").toString().isEmpty());
    }

    struct Case {
        QByteArray begin;
        QByteArray end;
        QString what;
        QStringList reportsAfterBegin;
        QStringList reportsAfterEnd;
    };
    const QList<Case> cases{
        {"sleep true", "sleep false", "sleep", {"willSleep held=1"}, {"willSleep held=1", "didWake"}},
        // A cancelled shutdown reports nothing; the machine just stays up.
        {"shutdown true", "shutdown false", "shutdown", {"willPowerOff held=1"}, {"willPowerOff held=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what.toStdString());
        recorder.reports.clear();
        const int first = inhibitCalls(login1, c.what).constLast().value("id").toInt();
        ASSERT_TRUE(login1.command(c.begin));
        ASSERT_TRUE(waitUntil([&] { return inhibitorClosed(login1, first); }));
        EXPECT_EQ(recorder.reports, c.reportsAfterBegin);
        // The other kind's inhibitor stays.
        EXPECT_EQ(events.holdsSleepInhibitor(), c.what != "sleep");
        EXPECT_EQ(events.holdsShutdownInhibitor(), c.what != "shutdown");

        ASSERT_TRUE(login1.command(c.end));
        ASSERT_TRUE(waitUntil([&] { return inhibitCalls(login1, c.what).size() == 2 && holdsBoth(events); }));
        EXPECT_EQ(recorder.reports, c.reportsAfterEnd);
        EXPECT_EQ(inhibitCalls(login1, c.what).constLast().value("mode"), "delay");
    }
}

TEST(SystemEvents, TheLoginManagersSignalsFromAnyoneElseAreIgnored) {
    WatchedLoginManager watched;
    ASSERT_TRUE(watched.start());
    LinuxSystemEvents& events = *watched.events;
    Recorder& recorder = *watched.recorder;

    // The same signals, from another connection on the bus.
    QDBusConnection forger = watched.bus.connection();
    for (const QString name : {"PrepareForSleep", "PrepareForShutdown"}) {
        QDBusMessage forged = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", name);
        forged << true;
        ASSERT_TRUE(forger.send(forged));
    }
    // A round trip through the bus: the forged signals have reached it before the real one.
    ASSERT_EQ(forger.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId"))
                  .type(),
              QDBusMessage::ReplyMessage);
    ASSERT_TRUE(watched.login1.command("shutdown true"));
    ASSERT_TRUE(waitUntil([&] { return !recorder.reports.isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return !events.holdsShutdownInhibitor(); }));
    EXPECT_EQ(recorder.reports, QStringList{"willPowerOff held=1"});
    EXPECT_TRUE(events.holdsSleepInhibitor());
}

TEST(SystemEvents, WithoutABusOrLoginManagerOneLineAndNoEventsUntilOneAppears) {
    TestSupport::LogCapture capture;
    {
        OwnConnection connection(QStringLiteral("unix:path=/nonexistent/kelvora-no-bus"));
        ASSERT_FALSE(connection.get().isConnected());
        LinuxSystemEvents events(connection.get());
        Recorder recorder(events);
        events.start();
        events.start();
        EXPECT_EQ(capture.linesWith(kNoLoginManagerLine).size(), 1);
        EXPECT_FALSE(events.holdsSleepInhibitor());
        EXPECT_TRUE(recorder.reports.isEmpty());
    }

    capture.clear();
    TestSupport::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    OwnConnection connection(bus.address());
    LinuxSystemEvents events(connection.get());
    Recorder recorder(events);
    events.start();
    ASSERT_TRUE(waitUntil([&] { return !capture.linesWith(kNoLoginManagerLine).isEmpty(); }));

    // A login manager that appears later gets both inhibitors; so does the next owner of its name,
    // whose signals are the ones that count from then on.
    for (int owner = 1; owner <= 2; ++owner) {
        SCOPED_TRACE(owner);
        recorder.reports.clear();
        TestSupport::FakeLogin1 login1;
        ASSERT_TRUE(login1.start(bus));
        ASSERT_TRUE(login1.waitForCalls("Inhibit", 2));
        ASSERT_TRUE(waitUntil([&] { return holdsBoth(events); }));
        ASSERT_TRUE(login1.command("sleep true"));
        ASSERT_TRUE(login1.command("sleep false"));
        ASSERT_TRUE(waitUntil([&] { return recorder.reports.size() == 2 && holdsBoth(events); }));
        EXPECT_EQ(recorder.reports, QStringList({"willSleep held=1", "didWake"}));
        login1.stop();
        ASSERT_TRUE(waitUntil([&] { return !events.holdsSleepInhibitor() && !events.holdsShutdownInhibitor(); }));
    }
    EXPECT_EQ(capture.linesWith(kNoLoginManagerLine).size(), 1);
}

// The notify protocol: the socket named in NOTIFY_SOCKET (a path or an abstract name) gets one
// datagram per message; the variable leaves the environment; without it nothing is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "platform/ServiceNotifier.h"
#include "support/NotifyReceiver.h"
#include "support/TestSupport.h"


TEST(ServiceNotifier, SendsToThePathOrAbstractNameAndTakesTheVariableAway) {
    const TestSupport::ScopedRoot root;
    const QByteArray abstractName = "@kelvora-notify-test-" + QByteArray::number(qint64(::getpid()));
    for (const QByteArray& name : {root.under("/notify").toUtf8(), abstractName}) {
        SCOPED_TRACE(name.constData());
        TestSupport::NotifyReceiver receiver(name);
        ASSERT_TRUE(receiver.bound());
        ::setenv("NOTIFY_SOCKET", name.constData(), 1);
        ServiceNotifier::takeSocketFromEnvironment();
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << "programs the daemon starts do not get it";
        EXPECT_TRUE(ServiceNotifier::active());
        ServiceNotifier::ready();
        ServiceNotifier::status(QStringLiteral("Enrolled;\nforged=1"));
        ServiceNotifier::stopping();
        EXPECT_EQ(receiver.messages(),
                  QList<QByteArray>({"READY=1", "STATUS=Enrolled; forged=1", "STOPPING=1"}));
    }

    // Without the variable: silent.
    ServiceNotifier::takeSocketFromEnvironment();
    EXPECT_FALSE(ServiceNotifier::active());
    EXPECT_FALSE(ServiceNotifier::send("READY=1"));
    // A name that is neither a path nor abstract is no socket.
    ::setenv("NOTIFY_SOCKET", "relative/notify", 1);
    ServiceNotifier::takeSocketFromEnvironment();
    EXPECT_FALSE(ServiceNotifier::active());
}

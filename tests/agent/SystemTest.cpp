/*
 * Checks what System::restart() reports when the login manager accepts, refuses or is absent. Each
 * test builds a PrivateLogin, which starts a private bus and installs a restart object on its
 * connection for the whole process; tests that need an answer then start the fake login manager on
 * that bus.
 */
#include <gtest/gtest.h>

#include "agent/System.h"
#include "platform/LinuxSystemRestart.h"
#include "support/FakeLogin1.h"
#include "support/PrivateBus.h"

namespace {

// The login manager's restart on a private bus, in place of the machine's own, for one test.
struct PrivateLogin {
    PrivateLogin() {
        started = bus.start();
        if (started) SystemRestart::setCurrentForTesting(std::make_shared<LinuxSystemRestart>(bus.connection()));
    }
    // This body runs before the members are destroyed, so the restart object is replaced while its
    // bus still exists, even when a failed ASSERT ends the test early.
    ~PrivateLogin() { SystemRestart::setCurrentForTesting(nullptr); }

    TestSupport::PrivateBus bus;
    TestSupport::FakeLogin1 login1;
    bool started = false;
};

}  // namespace

TEST(System, RestartAsksTheLoginManagerOnceWithoutInteraction) {
    PrivateLogin login;
    ASSERT_TRUE(login.started);
    ASSERT_TRUE(login.login1.start(login.bus));
    EXPECT_TRUE(System::restart());
    ASSERT_TRUE(login.login1.waitForCalls("Reboot", 1));
    const QList<QVariantMap> calls = login.login1.calls("Reboot");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].value("interactive"), QVariant(false));
}

TEST(System, RestartRefusedByTheLoginManagerIsNo) {
    PrivateLogin login;
    ASSERT_TRUE(login.started);
    ASSERT_TRUE(login.login1.start(login.bus));
    ASSERT_TRUE(login.login1.command("reboot-error org.freedesktop.DBus.Error.AccessDenied"));
    EXPECT_FALSE(System::restart());
    ASSERT_TRUE(login.login1.waitForCalls("Reboot", 1));
    // The request did arrive, so the false comes from the error reply, and a refusal is not
    // followed by a second try.
    EXPECT_EQ(login.login1.calls("Reboot").size(), 1);
}

TEST(System, RestartWithoutALoginManagerOrBusIsNo) {
    PrivateLogin login;
    ASSERT_TRUE(login.started);
    // The bus is up, but login1 was not started on it.
    EXPECT_FALSE(System::restart());
    // The login manager's own restart on the system bus, which no test reaches.
    SystemRestart::setCurrentForTesting(nullptr);
    EXPECT_FALSE(System::restart());
}

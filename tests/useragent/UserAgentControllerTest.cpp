// The user agents' socket server of the daemon: made once, started once, stopped in place.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <unistd.h>

#include "RecordingSocketDelegate.h"
#include "UserAgentPeer.h"
#include "support/FakeConsoleUser.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "useragent/CommSocketServer.h"
#include "useragent/UserAgentController.h"

namespace {

// What a first start() logs before its outcome; the tests append the line for success or failure.
const QStringList kStartLines = {"UserAgentController: Starting...", "UserAgentController: Starting socket server"};

QStringList controllerLines(const TestSupport::LogCapture& capture) {
    QStringList lines;
    // Cuts whatever stands before the tag, so the comparisons don't depend on the log level.
    for (const QString& line : capture.linesWith("UserAgentController: ")) lines.append(line.mid(line.indexOf("UserAgentController: ")));
    return lines;
}

// Everything a controller needs, under a temporary root. The console user gets this process's
// effective uid, which is also the one the peer connects with. The agent's folder is only named
// here, not made, so that a test can choose whether start() finds it.
struct ControllerFixture {
    ControllerFixture() {
        console.fake->setUser(ConsoleUser::User{::geteuid(), "tester"});
        controller.setOrvestaAgentInstance(&delegate);
    }

    TestSupport::ScopedRoot root;
    TestSupport::ScopedConsoleUser console;
    TestSupport::LogCapture capture;
    RecordingServerDelegate delegate;
    const QString folder = root.path() + "/agent";
    const QString path = folder + "/commsocket";
    // Declared last because it uses `path`, and so destroyed first, while the delegate it was
    // given still exists.
    UserAgentController controller{path};
};

}  // namespace

TEST(UserAgentController, StartsOnceServesItsDelegateAndStopsInPlace) {
    ControllerFixture f;
    // The socket's folder has to exist before start(); the next test shows the outcome without it.
    ASSERT_TRUE(QDir().mkpath(f.folder));
    EXPECT_EQ(f.controller.socketServer(), nullptr);
    f.controller.start();
    EXPECT_EQ(controllerLines(f.capture), kStartLines + QStringList{"UserAgentController: Socket server has started."});
    CommSocketServer* server = f.controller.socketServer();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->delegate(), &f.delegate);
    EXPECT_TRUE(QFileInfo::exists(f.path));

    // The agent controller hears the user agent's connection and requests.
    UserAgentPeers::UserAgentPeer peer;
    ASSERT_TRUE(peer.connect(f.path));
    ASSERT_TRUE(peer.send(UserAgentPeers::archivePart(R"({"command":"getEndpointStatus","data":{}})")));
    // The peer is another process, so the request arrives some time after send() returns and has
    // to be waited for.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return f.delegate.count("command") == 1; }));
    EXPECT_EQ(f.delegate.operations().first(), "connect");

    f.capture.clear();
    // A second start on a running server logs nothing and keeps the same server object.
    f.controller.start();
    EXPECT_TRUE(controllerLines(f.capture).isEmpty());
    EXPECT_EQ(f.controller.socketServer(), server);

    f.controller.stop();
    EXPECT_EQ(controllerLines(f.capture), QStringList{"UserAgentController: Stopping socket server."});
    EXPECT_FALSE(QFileInfo::exists(f.path));
    // stop() removes the socket file but keeps the server object, so the pointer taken earlier can
    // still be asked for its status.
    EXPECT_EQ(f.controller.socketServer(), server);
    EXPECT_EQ(server->sockStatus(), SockStatusStopped);
    EXPECT_TRUE(peer.waitClosed());

    // A stopped server is not started again.
    f.capture.clear();
    f.controller.start();
    EXPECT_TRUE(controllerLines(f.capture).isEmpty());
    // The folder still exists, so a start that had tried again could have made the file.
    EXPECT_FALSE(QFileInfo::exists(f.path));
}

TEST(UserAgentController, AFailedStartStaysFailed) {
    ControllerFixture f;
    f.controller.start();  // the folder is missing
    EXPECT_EQ(controllerLines(f.capture), kStartLines + QStringList{"UserAgentController: Socket server failed to start."});
    ASSERT_NE(f.controller.socketServer(), nullptr);
    EXPECT_EQ(f.controller.socketServer()->sockStatus(), SockStatusStopped);
    // The delegate hears of the failure as a single "stopped", with no connection before it.
    EXPECT_EQ(f.delegate.operations(), QStringList{"stopped"});

    // With the cause of the failure gone, the silence of the next start() shows that the failed
    // server is kept and not tried again.
    ASSERT_TRUE(QDir().mkpath(f.folder));
    f.capture.clear();
    f.controller.start();
    EXPECT_TRUE(controllerLines(f.capture).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(f.path));
}

// Before any start() there is no server, and stop() neither makes one nor logs.
TEST(UserAgentController, StopWithoutAServerDoesNothing) {
    ControllerFixture f;
    f.controller.stop();
    EXPECT_TRUE(controllerLines(f.capture).isEmpty());
    EXPECT_EQ(f.controller.socketServer(), nullptr);
}

TEST(UserAgentController, TheDaemonsSocketIsInTheInstallFolder) {
    TestSupport::ScopedRoot root;
    EXPECT_EQ(UserAgentController::socketPath(), root.path() + "/Library/Application Support/Quelvane/Quelvane Kelvora/commsocket");
}

// Shared main of every test program: a QCoreApplication on the main thread (the system's main
// run loop), a temporary root folder for the whole run, then GoogleTest.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/ProcessExit.h"
#include "support/TestSupport.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    umask(077);
    // Every absolute path of the system resolves under this folder; nothing of the machine's own
    // is touched. It is set before the first use of FolderPaths.
    QTemporaryDir root(QDir::tempPath() + "/kelvora-test-root-XXXXXX");
    if (!root.isValid()) return 1;
    qputenv("KELVORA_ROOT", root.path().toUtf8());
    // No test reaches the machine's system bus (its login manager could restart the machine): a
    // test that needs a bus starts a private one.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.path() + "/no-system-bus").toUtf8());
    QCoreApplication app(argc, argv);
    TestSupport::setRunRoot(root.path());
    const int status = RUN_ALL_TESTS();
    // Watches and workers that tests started may still run: end the way the daemon ends.
    TestSupport::removeTree(root.path());
    root.remove();
    ProcessExit::exitProcess(status);
}

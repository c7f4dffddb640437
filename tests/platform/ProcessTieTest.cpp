// Helper processes of the tests end with the test program that started them, also when it aborts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "support/ProcessTie.h"
#include "support/TestSupport.h"

namespace {

// The children of every thread of the process.
QList<qint64> childrenOf(qint64 pid) {
    QList<qint64> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks + "/" + task + "/children");
        if (!file.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& child : file.readAll().simplified().split(' '))
            if (!child.isEmpty()) children.append(child.toLongLong());
    }
    return children;
}

// Gone, or ended and waiting only to be reaped.
bool hasEnded(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

TEST(ProcessTie, AHelperEndsWhenItsTestAborts) {
    for (const char* kind : {"bus", "peer", "nobody-peer"}) {
        SCOPED_TRACE(kind);
        // Needs root; its change of user clears the death signal, which the helper must get back.
        if (QByteArray(kind) == "nobody-peer" && !TestSupport::canSwitchUsers()) continue;
        QTemporaryDir folder(QDir::tempPath() + "/kelvora-tie-XXXXXX");
        QProcess test;
        test.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        test.start(TestSupport::binaryDir() + "/tests/helpers/kelvora_aborting_test", {kind, folder.path()});
        ASSERT_TRUE(test.waitForStarted());
        QByteArray printed;
        ASSERT_TRUE(TestSupport::waitUntil(
            [&] {
                printed += test.readAllStandardOutput();
                return printed.contains("started\n") || test.state() == QProcess::NotRunning;
            },
            15000));
        ASSERT_TRUE(printed.contains("started\n")) << "the helper did not start";
        const QList<qint64> helpers = childrenOf(test.processId());
        ASSERT_EQ(helpers.size(), 1);

        test.write("abort\n");
        ASSERT_TRUE(test.waitForFinished(10000));
        EXPECT_EQ(test.exitStatus(), QProcess::CrashExit);
        EXPECT_TRUE(TestSupport::waitUntil([&] { return hasEnded(helpers.first()); }, 10000));
    }
}

}  // namespace

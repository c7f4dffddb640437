/*
 * Reads back what a Logger wrote and checks it entry by entry. The first test gives a logger a
 * path of its own under a scoped root, in a fixed time zone. The second goes through the shared
 * logger and the class functions, so it works on Logger.log in the run's log folder. Both split
 * the file at newlines, so n entries give n + 1 parts with an empty last one.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include "foundation/FolderPaths.h"
#include "foundation/Logger.h"
#include "support/TestSupport.h"

namespace {

// Group 1 is the stamp and group 2 the message. The stamp has a fixed width, so a further " : "
// inside the message stays in group 2.
const QRegularExpression kEntry(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) : (.*)$"));

}  // namespace

TEST(Logger, CreatesFolderAndFileAndAppendsLocalTimeEntries) {
    TestSupport::ScopedRoot root;
    TestSupport::ScopedTimeZone zone("Asia/Kolkata");  // +05:30, never the machine's by chance
    const QString path = root.under("/var/log/new/folder/Upgrade.log");
    Logger logger;
    logger.setLogFilePath(path);
    logger.writeLog(QStringLiteral("first"));
    logger.writeLogFormat(QStringLiteral("%1 of %2"), QStringLiteral("second"), 2);
    // Written raw, the newline in this argument would start a second line that kEntry accepts as
    // an entry. The check below expects a backslash and a letter instead, so one call stays one
    // line.
    logger.writeLogFormat(QStringLiteral("moved: %1"), QStringLiteral("a\n2026-01-01 00:00:00 : forged\r"));

    const QList<QByteArray> lines = TestSupport::readFile(path).split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[3].isEmpty()) << "every entry ends with a newline";
    EXPECT_EQ(kEntry.match(QString::fromUtf8(lines[2])).captured(2), "moved: a\\n2026-01-01 00:00:00 : forged\\r");
    const QRegularExpressionMatch first = kEntry.match(QString::fromUtf8(lines[0]));
    ASSERT_TRUE(first.hasMatch()) << lines[0].constData();
    EXPECT_EQ(first.captured(2), "first");
    EXPECT_EQ(kEntry.match(QString::fromUtf8(lines[1])).captured(2), "second of 2");

    QDateTime local = QDateTime::fromString(first.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // This keeps the clock reading and changes only its zone: 17:30 becomes 17:30 at +05:30, which
    // is 12:00 UTC. A stamp written in UTC would be 19800 seconds off.
    local.setTimeZone(QTimeZone("Asia/Kolkata"));
    EXPECT_LE(std::abs(local.secsTo(QDateTime::currentDateTimeUtc())), 5) << "the stamp is local time";

    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}$"))
                    .match(Logger::dateTimeStampMilliseconds())
                    .hasMatch())
        << Logger::dateTimeStampMilliseconds().toStdString();
}

TEST(Logger, SharedLoggerAndUnsetPathWriteLoggerLog) {
    // The shared logger keeps the path it was made with: this test uses the run's root.
    const QString logs = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentLogs);
    EXPECT_EQ(Logger::classLogFilePath(), logs + "/");
    EXPECT_EQ(Logger::instance().logFilePath(), logs + "/Logger.log");
    // Entries left from earlier in the run would upset the line count below.
    QFile::remove(logs + "/Logger.log");

    Logger unset;
    EXPECT_EQ(unset.logFilePath(), std::nullopt);
    unset.writeLog(QStringLiteral("from a logger without a path"));
    Logger::classWriteLog(QStringLiteral("from the class"));
    const QList<QByteArray> lines = TestSupport::readFile(logs + "/Logger.log").split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(" : from a logger without a path"));
    EXPECT_TRUE(lines[1].endsWith(" : from the class"));

    // A path where no file can be made (a folder): nothing is written anywhere, nothing fails.
    const QStringList entriesBefore = QDir(logs).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The folder listing would not show a line that went to the existing Logger.log instead, so
    // its content is compared too.
    const QByteArray sharedBefore = TestSupport::readFile(logs + "/Logger.log");
    Logger blocked;
    blocked.setLogFilePath(logs);
    blocked.writeLog(QStringLiteral("lost"));
    EXPECT_TRUE(QFileInfo(logs).isDir());
    EXPECT_EQ(QDir(logs).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), entriesBefore);
    EXPECT_EQ(TestSupport::readFile(logs + "/Logger.log"), sharedBefore);
}

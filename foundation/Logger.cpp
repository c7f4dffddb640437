#include "foundation/Logger.h"

#include <QDateTime>
#include <QFileInfo>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/DateExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/Utility.h"

namespace {

const QString kSharedLogFileName = QStringLiteral("Logger.log");

QString sharedLogFile() { return Logger::classLogFilePath() + kSharedLogFileName; }

// The whole entry goes out in one write where the kernel allows; O_APPEND puts it at the end.
void appendEntry(const QString& path, const QByteArray& entry) {
    const QByteArray name = PathCodec::encode(path);
    // O_NONBLOCK: a named pipe without a reader at the path must not hold the writer.
    const FileSystemCalls::Descriptor fd(
        ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
    if (fd.get() >= 0) FileSystemCalls::writeAll(fd.get(), entry);
}

}  // namespace

Logger& Logger::instance() {
    static Logger* logger = [] {
        auto* shared = new Logger;
        shared->setLogFilePath(sharedLogFile());
        return shared;
    }();
    return *logger;
}

void Logger::writeLog(const QString& text) {
    std::lock_guard lock(writeMutex_);
    const QString stamp = dateTimeStamp();
    const QString path = logFilePath().value_or(sharedLogFile());
    if (path.isEmpty()) return;
    Utility::ensureFolderPathExists(QFileInfo(path).absolutePath());
    appendEntry(path, QStringLiteral("%1 : %2\n").arg(stamp, text).toUtf8());
}

std::optional<QString> Logger::logFilePath() const {
    std::lock_guard lock(pathMutex_);
    return logFilePath_;
}

void Logger::setLogFilePath(const std::optional<QString>& path) {
    std::lock_guard lock(pathMutex_);
    logFilePath_ = path;
}

QString Logger::classLogFilePath() {
    QString folder = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentLogs);
    if (!folder.endsWith(QLatin1Char('/'))) folder.append(QLatin1Char('/'));
    return folder;
}

void Logger::classWriteLog(const QString& text) { instance().writeLog(text); }

QString Logger::dateTimeStamp() {
    return DateExtensions::formatDate(QDateTime::currentDateTimeUtc(), QStringLiteral("yyyy'-'MM'-'dd' 'HH':'mm':'ss"));
}

QString Logger::dateTimeStampMilliseconds() {
    return DateExtensions::formatDate(QDateTime::currentDateTimeUtc(),
                                      QStringLiteral("yyyy'-'MM'-'dd' 'HH':'mm':'ss.SSSS'"));
}

void Logger::openLogFile() {}

void Logger::revealLogFile() {}

#include "foundation/SystemLogger.h"

#include <QMutex>
#include <QMutexLocker>
#include <unistd.h>

#include "foundation/FolderPaths.h"

namespace {

QMutex& sinkMutex() {
    static auto* mutex = new QMutex;
    return *mutex;
}

SystemLogger::Sink& sinkStorage() {
    static auto* sink = new SystemLogger::Sink;
    return *sink;
}

void writeToStandardError(const QString& line) {
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        left -= written;
    }
}

}  // namespace

SystemLogger::SystemLogger() = default;

SystemLogger& SystemLogger::instance() {
    static SystemLogger* logger = new SystemLogger;
    return *logger;
}

QString SystemLogger::getLogLevelName(qint64 level) {
    switch (level) {
    case LogLevelError: return QStringLiteral("ERROR  ");
    case LogLevelWarning: return QStringLiteral("WARNING");
    case LogLevelInfo: return QStringLiteral("INFO   ");
    case LogLevelDebug: return QStringLiteral("DEBUG  ");
    default: return QString();
    }
}

qint64 SystemLogger::logLevelForStringValue(const QString& value) {
    static const char* const names[] = {"LogLevelNone", "LogLevelError", "LogLevelWarning",
                                        "LogLevelInfo", "LogLevelDebug", "LogLevelTrace"};
    for (qint64 level = 0; level < 6; ++level) {
        if (value.compare(QLatin1String(names[level]), Qt::CaseInsensitive) == 0) return level;
    }
    return -1;
}

QString SystemLogger::systemLogFilePath() { return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentLogs); }

QString SystemLogger::formatLogText(qint64 level, const QString& text) const {
    return QStringLiteral("%1 %2").arg(getLogLevelName(level), text);
}

bool SystemLogger::isLogLevelAvailable(qint64 level) const {
    const qint64 current = logLevel();
    return enable() && current != 0 && current >= level;
}

void SystemLogger::logOutput(const QString& line) {
    QMutexLocker lock(&sinkMutex());
    Sink& sink = sinkStorage();
    if (sink) {
        sink(line);
    } else {
        writeToStandardError(line);
    }
}

void SystemLogger::flush() {}

void SystemLogger::setSinkForTesting(Sink sink) {
    QMutexLocker lock(&sinkMutex());
    sinkStorage() = std::move(sink);
}

#include "foundation/SystemLogger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "foundation/FileManagerExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/Redaction.h"
#include "foundation/Utility.h"

namespace {

// The daemon's standard error, appended to this file by the service manager. Every writer must
// open it with O_APPEND (the unit's "append:", a shell's ">>"): the file is cut in place, and a
// writer at a fixed offset would leave a hole the size of the cut.
const QString kKelvoraSystemLogFile = QStringLiteral("/var/log/com.quelvane.Kelvora.log");

// The framework's loggers: the system-log logger, and file loggers whose files are
// "KelvoraDaemon_<yyyy-MM-dd>.log" (one a day) in their folder.
const std::string kSystemLogLoggerName = "KelvoraSystemLog";
const QString kFileLoggerBaseName = QStringLiteral("KelvoraDaemon");
constexpr int kFileLoggerMaxFiles = 7;

// The file logger's files in a folder, newest (the current one) first.
QStringList fileLoggerFiles(const QString& folder) {
    static const QRegularExpression name(QStringLiteral("^%1_\\d{4}-\\d{2}-\\d{2}\\.log$").arg(kFileLoggerBaseName));
    QStringList files;
    const QStringList entries = QDir(folder).entryList({kFileLoggerBaseName + QStringLiteral("_*.log")},
                                                       QDir::Files | QDir::Hidden, QDir::Name | QDir::Reversed);
    for (const QString& entry : entries) {
        if (name.match(entry).hasMatch()) files.append(QDir(folder).filePath(entry));
    }
    return files;
}

std::mutex& sinkMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

SystemLogger::Sink& sinkStorage() {
    static auto* sink = new SystemLogger::Sink;
    return *sink;
}

// Qt's own messages, as lines of the program's log: through the level gate, with credentials
// redacted. The message QString::arg prints for a missing placeholder ends with the argument
// itself, which may be anything: it is cut before it.
void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    static const QString kArgumentMissing = QStringLiteral("QString::arg: Argument missing");
    qint64 level = LogLevelError;
    switch (type) {
    case QtDebugMsg: level = LogLevelDebug; break;
    case QtInfoMsg: level = LogLevelInfo; break;
    case QtWarningMsg: level = LogLevelWarning; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = LogLevelError; break;
    }
    const QString text = message.startsWith(kArgumentMissing) ? kArgumentMissing : Redaction::redactText(message);
    SystemLogger::instance().writeLog(level, QStringLiteral("Qt: ") + text);
}

qint64 currentMsecsSinceEpoch() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The filter of the lines this thread writes now.
std::shared_ptr<SystemLogger::LineFilter>& threadLineFilter() {
    thread_local std::shared_ptr<SystemLogger::LineFilter> filter;
    return filter;
}

// Whether the lines this thread writes now tell a request's outcome.
bool& threadWritesOutcome() {
    thread_local bool outcome = false;
    return outcome;
}

}  // namespace

SystemLogger::SystemLogger() { initialize(); }

SystemLogger& SystemLogger::instance() {
    static SystemLogger* logger = [] {
        auto* made = new SystemLogger;
        qInstallMessageHandler(qtMessage);
        return made;
    }();
    return *logger;
}

void SystemLogger::initialize() {
    try {
        if (!spdlog::get(kSystemLogLoggerName)) spdlog::stderr_logger_mt(kSystemLogLoggerName);
    } catch (const std::exception&) {
        // The framework's loggers are optional: the program's own lines never pass through them.
    }
    const QString folder = systemLogFilePath();
    if (makeFileLogger(folder, kFileLoggerMaxFiles)) {
        // The file logger deletes old files only when it rolls over while writing, and no line
        // passes through it: the limit is kept here, at each start.
        const QStringList files = fileLoggerFiles(folder);
        for (qsizetype i = kFileLoggerMaxFiles; i < files.size(); ++i) QFile::remove(files.at(i));
    }
    setLogLevel(LogLevelInfo);
    setEnable(true);
}

void SystemLogger::initializeLogPath(const QString& folder) {
    makeFileLogger(folder, 0);
    setLogLevel(LogLevelInfo);
    setEnable(true);
}

bool SystemLogger::makeFileLogger(const QString& folder, int maxFiles) {
    if (folder.isEmpty()) return false;
    Utility::ensureFolderPathExists(folder);
    const std::string base =
        PathCodec::encode(QDir(folder).filePath(kFileLoggerBaseName + QStringLiteral(".log"))).toStdString();
    try {
        // One framework logger per file: the registry refuses a second of the same name.
        std::shared_ptr<spdlog::logger> logger = spdlog::get(base);
        if (!logger) {
            auto sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>(base, 0, 0, false,
                                                                            static_cast<uint16_t>(maxFiles));
            logger = std::make_shared<spdlog::logger>(base, std::move(sink));
            spdlog::register_logger(logger);
        }
        std::lock_guard lock(fileLoggerMutex_);
        fileLogger_ = std::move(logger);
        fileLoggerFolder_ = folder;
        return true;
    } catch (const std::exception&) {
        return false;
    }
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

QString SystemLogger::timeStamp(qint64 msecsSinceEpoch) {
    qint64 seconds = msecsSinceEpoch / 1000;
    qint64 millis = msecsSinceEpoch % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const time_t t = time_t(seconds);
    tm utc {};
    if (!::gmtime_r(&t, &utc)) return QStringLiteral("0000-00-00T00:00:00.000Z");
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(millis));
    return QString::fromLatin1(text);
}

QString SystemLogger::outputLine(qint64 msecsSinceEpoch, const QString& text) {
    return timeStamp(msecsSinceEpoch) + QLatin1Char(' ') + escapeControlCharacters(text);
}

void SystemLogger::logOutput(const QString& text) {
    // A file name that is not UTF-8 shows U+FFFD in place of each byte that is not.
    QString message = escapeControlCharacters(PathCodec::display(text));
    if (LineFilter* filter = threadLineFilter().get()) {
        if (!(threadWritesOutcome() ? filter->admitOutcome(message) : filter->admit(message))) return;
    }
    qint64 written = 0;
    {
        std::lock_guard lock(sinkMutex());
        // Stamped under the lock, so that the lines' times never go back.
        const QString line = timeStamp(currentMsecsSinceEpoch()) + QLatin1Char(' ') + message;
        QByteArray bytes = line.toUtf8();
        bytes.append('\n');
        written = bytes.size();
        Sink& sink = sinkStorage();
        if (sink) {
            sink(line);
        } else {
            FileSystemCalls::writeAll(STDERR_FILENO, bytes);
        }
    }
    countWritten(written);
}

void SystemLogger::countWritten(qint64 bytes) {
    const qint64 before = writtenBytes_.fetch_add(bytes, std::memory_order_relaxed);
    if (before / kSizeCheckStepBytes == (before + bytes) / kSizeCheckStepBytes) return;
    if (sizeCheckStarted_.load(std::memory_order_relaxed)) truncateInBackground();
}

SystemLogger::LineFilterScope::LineFilterScope(std::shared_ptr<LineFilter> filter)
    : outer_(std::exchange(threadLineFilter(), std::move(filter))) {}

SystemLogger::LineFilterScope::~LineFilterScope() { threadLineFilter() = std::move(outer_); }

std::shared_ptr<SystemLogger::LineFilter> SystemLogger::LineFilterScope::current() { return threadLineFilter(); }

SystemLogger::OutcomeScope::OutcomeScope() : outer_(std::exchange(threadWritesOutcome(), true)) {}

SystemLogger::OutcomeScope::~OutcomeScope() { threadWritesOutcome() = outer_; }

QString SystemLogger::currentLogFilePath() const {
    QString folder;
    {
        std::lock_guard lock(fileLoggerMutex_);
        if (!fileLogger_) return QString();
        folder = fileLoggerFolder_;
    }
    const QStringList files = fileLoggerFiles(folder);
    return files.isEmpty() ? QString() : files.first();
}

void SystemLogger::flush() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

std::shared_ptr<spdlog::logger> SystemLogger::fileLogger() const {
    std::lock_guard lock(fileLoggerMutex_);
    return fileLogger_;
}

void SystemLogger::startSystemLogFileTruncateCheck() {
    {
        std::lock_guard lock(timerMutex_);
        if (logFileTruncateTimer_) return;
        auto* timer = new QTimer;  // kept until the process ends
        timer->setInterval(truncateCheckIntervalMs_);
        QObject::connect(timer, &QTimer::timeout, timer, [this] { truncateInBackground(); });
        timer->start();
        logFileTruncateTimer_ = timer;
    }
    sizeCheckStarted_ = true;
    truncateInBackground();
}

// Moving 180 MiB takes a while: the main thread's loop must not wait for it, nor the thread that
// wrote the line that completed a step.
void SystemLogger::truncateInBackground() {
    if (truncateQueued_.exchange(true)) return;
    QThreadPool::globalInstance()->start([this] {
        // Cleared before the test: a step completed from here on queues a test of its own.
        truncateQueued_ = false;
        truncateKelvoraSystemLogFile();
    });
}

void SystemLogger::truncateKelvoraSystemLogFile() {
    std::lock_guard lock(truncateMutex_);
    const QString path = FolderPaths::systemPath(kKelvoraSystemLogFile);
    if (!Utility::fileExists(path)) return;
    const std::optional<quint64> size = FileManagerExtensions::fileSize(path);
    if (!size || *size <= quint64(kTruncateAboveBytes)) return;
    info(QStringLiteral("SystemLogger: Truncating system log file %1 to size: %2 bytes"), path, kTruncateKeepBytes);
    FileManagerExtensions::truncateFileToEnd(path, kTruncateKeepBytes);
}

QTimer* SystemLogger::logFileTruncateTimer() const {
    std::lock_guard lock(timerMutex_);
    return logFileTruncateTimer_;
}

void SystemLogger::setSinkForTesting(Sink sink) {
    std::lock_guard lock(sinkMutex());
    sinkStorage() = std::move(sink);
}

void SystemLogger::setTruncateCheckIntervalForTesting(int milliseconds) {
    std::lock_guard lock(timerMutex_);
    truncateCheckIntervalMs_ = milliseconds;
    if (logFileTruncateTimer_) logFileTruncateTimer_->setInterval(milliseconds);
}

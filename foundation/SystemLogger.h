// The program's log: one shared object through which every class writes its lines. A line
// carries a level, passes a level gate and goes to the system log, which is standard error: the
// service manager appends it to "/var/log/com.quelvane.Kelvora.log", and the logger keeps that
// file from growing without bound. Every line written starts with the UTC time to the
// millisecond ("2026-12-17T12:43:47.123Z") and a blank, and is one line whatever the message
// holds: its control characters are written escaped, so that no value from outside (a user
// agent's user name, a console answer, a file name) can start a line of its own. From the first use on, Qt's own messages become lines of it
// too ("Qt: " and the message, at the matching level, credentials redacted).
//
// Lines that something outside the daemon causes (a peer's requests) can be held to a budget: while
// a LineFilterScope lives on a thread, the lines written there pass through its filter, which may
// shorten them or leave them out. The lines that tell what a request changed (an OutcomeScope
// marks them) may be held to a budget of their own, so that they are not lost to the others.
//
// The daemon's log file is tested against its bound at start, every 86400 s and, once that check
// has started, each time another kSizeCheckStepBytes of lines have been written, so that a log
// written fast passes its bound by about that step at most. Counting the step costs one atomic
// addition per line; the test itself runs on a worker thread.
//
// At set-up the logger also makes the logging framework's loggers (a system-log logger and a
// daily-rolling file logger in the Logs folder); no line passes through them, only their set-up,
// current file and flush are used.
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/LogFormat.h"
#include "foundation/Logger.h"

class QTimer;
namespace spdlog {
class logger;
}

enum LogLevel : qint64 {
    LogLevelNone = 0,
    LogLevelError = 1,
    LogLevelWarning = 2,
    LogLevelInfo = 3,
    LogLevelDebug = 4,
    LogLevelTrace = 5,
};

class SystemLogger : public Logger {
public:
    // The shared logger, made and set up by the first call on any thread: level 3, enabled. It
    // takes over Qt's message handler.
    static SystemLogger& instance();

    // The line's level name: "ERROR  ", "WARNING", "INFO   ", "DEBUG  ", "" for any other level.
    static QString getLogLevelName(qint64 level);
    // "LogLevelNone" .. "LogLevelTrace" in any case give 0..5; any other text -1.
    static qint64 logLevelForStringValue(const QString& value);
    // The Logs folder of the install folder.
    static QString systemLogFilePath();

    // Lines: the gate is asked before the message is formatted.
    template <typename... Args>
    void error(const QString& format, const Args&... args) {
        if (isLogLevelAvailable(LogLevelError)) logOutput(formatLogText(LogLevelError, LogFormat::format(format, args...)));
    }
    template <typename... Args>
    void warn(const QString& format, const Args&... args) {
        if (isLogLevelAvailable(LogLevelWarning)) logOutput(formatLogText(LogLevelWarning, LogFormat::format(format, args...)));
    }
    template <typename... Args>
    void info(const QString& format, const Args&... args) {
        if (isLogLevelAvailable(LogLevelInfo)) logOutput(formatLogText(LogLevelInfo, LogFormat::format(format, args...)));
    }
    template <typename... Args>
    void debug(const QString& format, const Args&... args) {
        if (isLogLevelAvailable(LogLevelDebug)) logOutput(formatLogText(LogLevelDebug, LogFormat::format(format, args...)));
    }
    // An error line that begins with "EXCEPTION: ".
    template <typename... Args>
    void exception(const QString& format, const Args&... args) {
        if (isLogLevelAvailable(LogLevelError))
            logOutput(QStringLiteral("EXCEPTION: ") + formatLogText(LogLevelError, LogFormat::format(format, args...)));
    }
    void writeLog(qint64 level, const QString& text) {
        if (isLogLevelAvailable(level)) logOutput(formatLogText(level, text));
    }
    template <typename... Args>
    void writeLogFormat(qint64 level, const QString& format, const Args&... args) {
        if (isLogLevelAvailable(level)) logOutput(formatLogText(level, LogFormat::format(format, args...)));
    }

    // "<level name> <text>", without the gate.
    QString formatLogText(qint64 level, const QString& text) const;
    // The formatted text alone.
    template <typename... Args>
    QString formatLogText(const QString& format, const Args&... args) const {
        return LogFormat::format(format, args...);
    }
    // The short form "(<letter>) <text>": the first letter of the lower-cased level name (e, w, i,
    // d); "()" for a level without a name.
    template <typename... Args>
    QString formatLog(qint64 level, const QString& format, const Args&... args) const {
        return QStringLiteral("(%1) %2").arg(getLogLevelName(level).left(1).toLower(), LogFormat::format(format, args...));
    }
    // Hands a whole line to the system log (standard error); no gate. A file name's byte that is
    // not UTF-8 shows as U+FFFD. The time stamp goes in front and control characters are escaped.
    void logOutput(const QString& line);
    // A line of that level written straight to the system log, whatever the gate says.
    void logOutput(qint64 level, const QString& text) { logOutput(formatLogText(level, text)); }

    // The line as it is written: the time stamp, a blank and the text, escaped.
    static QString outputLine(qint64 msecsSinceEpoch, const QString& text);
    // The UTC time in RFC 3339 form to the millisecond: "2026-12-17T12:43:47.123Z".
    static QString timeStamp(qint64 msecsSinceEpoch);

    bool isLogLevelAvailable(qint64 level) const;
    bool isErrorAvailable() const { return isLogLevelAvailable(LogLevelError); }
    bool isWarnAvailable() const { return isLogLevelAvailable(LogLevelWarning); }
    bool isInfoAvailable() const { return isLogLevelAvailable(LogLevelInfo); }
    bool isDebugAvailable() const { return isLogLevelAvailable(LogLevelDebug); }

    qint64 logLevel() const { return logLevel_.load(std::memory_order_relaxed); }
    void setLogLevel(qint64 level) { logLevel_.store(level, std::memory_order_relaxed); }
    bool enable() const { return enable_.load(std::memory_order_relaxed); }
    void setEnable(bool on) { enable_.store(on, std::memory_order_relaxed); }

    // The set-up that instance runs: the framework's system-log logger, and a daily file logger
    // in the Logs folder (created when missing) that keeps at most 7 files, the oldest deleted
    // first; then level 3, enabled. Run again, it makes the file logger anew for the Logs folder.
    void initialize();
    // Makes a file logger of the framework in another folder (created when missing) and keeps it
    // as fileLogger; a logger made before stays attached to the framework. The framework's
    // defaults apply (no system-log logger, no limit on the number of files). Level 3, enabled.
    void initializeLogPath(const QString& folder);
    // The file logger's newest file (the one it writes to); "" when its folder holds none.
    QString currentLogFilePath() const;
    // Asks the framework to flush every logger.
    void flush();

    // Tests the daemon's log file at once and then every 86400 s on a repeating timer of the
    // calling thread's event loop; each test runs on a worker thread. A second call does nothing.
    void startSystemLogFileTruncateCheck();
    // One test: when "/var/log/com.quelvane.Kelvora.log" (under the root) is larger than
    // 209715200 bytes, writes an info line and then keeps its last 188743680 bytes, cut in place.
    // Failures are not reported.
    void truncateKelvoraSystemLogFile();

    // Lines of one cause (such as one peer's requests) pass through a filter while its scope runs:
    // it says whether the line is written and may shorten it. Called on the writing thread with the
    // line as it would be written, level name included, time stamp not.
    class LineFilter {
    public:
        virtual ~LineFilter() = default;
        virtual bool admit(QString& line) = 0;
        // A line written in an OutcomeScope; by default as any other.
        virtual bool admitOutcome(QString& line) { return admit(line); }
    };
    // While it lives, the lines this thread writes pass through the filter (nullptr: through none).
    // Scopes nest: the innermost decides, and the one around it applies again once it ends.
    class LineFilterScope {
    public:
        explicit LineFilterScope(std::shared_ptr<LineFilter> filter);
        ~LineFilterScope();
        LineFilterScope(const LineFilterScope&) = delete;
        LineFilterScope& operator=(const LineFilterScope&) = delete;
        // The filter this thread's lines pass through now; nullptr when none. Work that the cause
        // leaves for later (a delayed answer) takes it along and runs in a scope of it again.
        static std::shared_ptr<LineFilter> current();

    private:
        std::shared_ptr<LineFilter> outer_;
    };
    // While it lives, the lines this thread writes tell the outcome of a request (what it changed
    // of the machine or the daemon, or why it changed nothing): a filter admits them through
    // admitOutcome. Scopes nest.
    class OutcomeScope {
    public:
        OutcomeScope();
        ~OutcomeScope();
        OutcomeScope(const OutcomeScope&) = delete;
        OutcomeScope& operator=(const OutcomeScope&) = delete;

    private:
        bool outer_;
    };

    std::shared_ptr<spdlog::logger> fileLogger() const;
    // nullptr until the truncation check is started; then kept until the process ends.
    QTimer* logFileTruncateTimer() const;

    static constexpr qint64 kTruncateAboveBytes = 209715200;
    static constexpr qint64 kTruncateKeepBytes = 188743680;
    static constexpr int kTruncateCheckIntervalMs = 86400 * 1000;
    // Bytes of lines written between two tests of the log's size, once the check has started.
    static constexpr qint64 kSizeCheckStepBytes = 4 * 1024 * 1024;

    // Where whole lines go; tests swap it. The default writes one line to standard error.
    using Sink = std::function<void(const QString& line)>;
    static void setSinkForTesting(Sink sink);
    // The truncation timer's interval (also of a running timer); call on the timer's thread.
    void setTruncateCheckIntervalForTesting(int milliseconds);

private:
    SystemLogger();
    // Makes, registers and keeps a daily file logger in the folder; false when it cannot.
    bool makeFileLogger(const QString& folder, int maxFiles);
    // Queues one test of the log's size on a worker, unless one is queued and has not begun: that
    // one tests the size as it is when it runs.
    void truncateInBackground();
    // Counts the bytes of a line written; a test of the size is queued at each step.
    void countWritten(qint64 bytes);

    std::atomic<qint64> logLevel_{LogLevelInfo};
    std::atomic<bool> enable_{true};

    mutable std::mutex fileLoggerMutex_;
    std::shared_ptr<spdlog::logger> fileLogger_;
    QString fileLoggerFolder_;

    mutable std::mutex timerMutex_;
    QTimer* logFileTruncateTimer_ = nullptr;
    int truncateCheckIntervalMs_ = kTruncateCheckIntervalMs;
    std::mutex truncateMutex_;
    std::atomic<bool> sizeCheckStarted_{false};
    std::atomic<bool> truncateQueued_{false};
    std::atomic<qint64> writtenBytes_{0};
};

// The program's log: one shared object through which every class writes its lines.
#pragma once

#include <QString>
#include <atomic>
#include <functional>

#include "foundation/LogFormat.h"

enum LogLevel : qint64 {
    LogLevelNone = 0,
    LogLevelError = 1,
    LogLevelWarning = 2,
    LogLevelInfo = 3,
    LogLevelDebug = 4,
    LogLevelTrace = 5,
};

class SystemLogger {
public:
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
    // Hands a whole line to the system log (standard error); no gate.
    void logOutput(const QString& line);

    bool isLogLevelAvailable(qint64 level) const;
    bool isErrorAvailable() const { return isLogLevelAvailable(LogLevelError); }
    bool isWarnAvailable() const { return isLogLevelAvailable(LogLevelWarning); }
    bool isInfoAvailable() const { return isLogLevelAvailable(LogLevelInfo); }
    bool isDebugAvailable() const { return isLogLevelAvailable(LogLevelDebug); }

    qint64 logLevel() const { return logLevel_.load(std::memory_order_relaxed); }
    void setLogLevel(qint64 level) { logLevel_.store(level, std::memory_order_relaxed); }
    bool enable() const { return enable_.load(std::memory_order_relaxed); }
    void setEnable(bool on) { enable_.store(on, std::memory_order_relaxed); }

    void flush();

    // Where whole lines go; tests swap it. The default writes one line to standard error.
    using Sink = std::function<void(const QString& line)>;
    static void setSinkForTesting(Sink sink);

private:
    SystemLogger();
    std::atomic<qint64> logLevel_{LogLevelInfo};
    std::atomic<bool> enable_{true};
};

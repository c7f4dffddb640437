// A plain append-to-file log, for work that wants a log file of its own: every entry is one line,
// "<local time stamp> : <text>\n" with the text's control characters escaped, appended under the
// logger's own lock, so entries of one Logger never interleave (two Logger objects on one file do
// not exclude each other). Writing never reports a failure: an entry that cannot be written is
// dropped.
#pragma once

#include <QString>
#include <mutex>
#include <optional>

#include "foundation/LogFormat.h"

class Logger {
public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The shared logger, made by the first call on any thread; it appends to "Logger.log" in the
    // Logs folder.
    static Logger& instance();

    // Appends one entry to logFilePath, or to the shared logger's file when no path is set.
    // The file's folders and the file itself are created when missing.
    void writeLog(const QString& text);
    template <typename... Args>
    void writeLogFormat(const QString& format, const Args&... args) {
        writeLog(LogFormat::format(format, args...));
    }

    // The file this logger appends to; nullopt until set.
    std::optional<QString> logFilePath() const;
    void setLogFilePath(const std::optional<QString>& path);

    // The class forms of logFilePath, writeLog and writeLogFormat. A C++ class cannot hold a class
    // and an instance operation of one name and signature, so these carry the prefix "class".
    // The Logs folder's path, ending with "/".
    static QString classLogFilePath();
    // writeLog / writeLogFormat through the shared logger.
    static void classWriteLog(const QString& text);
    template <typename... Args>
    static void classWriteLogFormat(const QString& format, const Args&... args) {
        instance().writeLogFormat(format, args...);
    }

    // The current local time as "yyyy-MM-dd HH:mm:ss", and with four digits of the second's
    // fraction after a ".".
    static QString dateTimeStamp();
    static QString dateTimeStampMilliseconds();

    // The text with CR as "\r", LF as "\n", every other control character (C0, DEL and C1) as
    // "\xNN" and the Unicode line and paragraph separators as "\u2028" and "\u2029": one line
    // whatever the text holds.
    static QString escapeControlCharacters(const QString& text);

    // Showing the log to a user has no place in a root daemon: they do nothing.
    static void openLogFile();
    static void revealLogFile();

private:
    mutable std::mutex pathMutex_;
    std::optional<QString> logFilePath_;
    std::mutex writeMutex_;
};

/*
 * Appends text entries to a log file, which is opened anew for each entry, so a file moved or
 * removed between two entries is created again. An entry takes its time stamp, picks the logger's
 * own path or the shared one, has its folders made, and is escaped and appended. The write lock
 * covers that whole path; the path lock is held just while the path is copied or replaced. A path
 * set during a write therefore doesn't wait for the disk, and may first count for the next entry.
 */
#include "foundation/Logger.h"

#include <QDateTime>
#include <QFileInfo>
#include <algorithm>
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

// Judges single UTF-16 units. Surrogates lie outside these ranges, so both halves of a pair pass
// and the character stays whole.
bool needsEscape(char16_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029;
}

}  // namespace

Logger& Logger::instance() {
    // The static is a pointer that is never deleted, so code running in static destructors can
    // still log. C++ runs the initialiser once, even when threads race here.
    static Logger* logger = [] {
        auto* shared = new Logger;
        shared->setLogFilePath(sharedLogFile());
        return shared;
    }();
    return *logger;
}

void Logger::writeLog(const QString& text) {
    // Taken before the stamp is made, so that entries reach the file in the order they were
    // stamped.
    std::lock_guard lock(writeMutex_);
    const QString stamp = dateTimeStamp();
    // The path is copied under its own lock. An unset path means the shared file, but a path set
    // to an empty string stays empty and drops the entry below.
    const QString path = logFilePath().value_or(sharedLogFile());
    if (path.isEmpty()) return;
    Utility::ensureFolderPathExists(QFileInfo(path).absolutePath());
    // Both values go into one arg() call, which fills the markers in a single pass: a "%1" inside
    // the text stays as it is.
    appendEntry(path, QStringLiteral("%1 : %2\n").arg(stamp, escapeControlCharacters(text)).toUtf8());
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
    // The slash is needed because the file name is appended directly to this result.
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

QString Logger::escapeControlCharacters(const QString& text) {
    const QChar* begin = text.constData();
    const QChar* end = begin + text.size();
    const QChar* first = std::find_if(begin, end, [](QChar c) { return needsEscape(c.unicode()); });
    // Text without such characters, the common case, is returned without building a new string.
    if (first == end) return text;
    QString escaped;
    escaped.reserve(text.size() + 16);
    escaped.append(begin, first - begin);
    for (const QChar* c = first; c != end; ++c) {
        const char16_t unit = c->unicode();
        if (!needsEscape(unit)) {
            escaped.append(*c);
        } else if (unit == u'\n') {
            escaped.append(QLatin1String("\\n"));
        } else if (unit == u'\r') {
            escaped.append(QLatin1String("\\r"));
        } else if (unit > 0xFF) {
            // Only U+2028 and U+2029 get here. Smaller units take two hex digits below: 0x1B
            // becomes "\x1b".
            escaped.append(QStringLiteral("\\u%1").arg(uint(unit), 4, 16, QLatin1Char('0')));
        } else {
            escaped.append(QStringLiteral("\\x%1").arg(uint(unit), 2, 16, QLatin1Char('0')));
        }
    }
    return escaped;
}


/*
 * Checks the shared logger: the gate by level and switch, the exact bytes of its lines,
 * placeholder substitution, the cutting of the daemon's log and the daily log files. Lines are
 * caught by a test sink, or by pointing standard error at a pipe or at the log file itself.
 * Logger, sink and standard error belong to the whole process, so helper objects change them and
 * put them back when they are destroyed. The truncation tests use large sparse files with markers,
 * so that moved bytes can be found by offset.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <unistd.h>

#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// Puts the shared logger's level, switch and sink back when a test ends.
class LoggerState {
public:
    // Copies the values at once, so this object has to exist before a test changes level or
    // switch.
    LoggerState() : level_(SystemLogger::instance().logLevel()), enable_(SystemLogger::instance().enable()) {}
    ~LoggerState() {
        // The earlier sink is not saved: after the test there is none, whatever was set before.
        SystemLogger::setSinkForTesting(nullptr);
        SystemLogger::instance().setLogLevel(level_);
        SystemLogger::instance().setEnable(enable_);
    }

private:
    qint64 level_;
    bool enable_;
};

// Sends the process's standard error into a pipe while it lives; a thread drains the pipe. A pipe
// keeps only writes of up to 4096 bytes whole, so longer lines show whether writers take turns.
class StandardErrorCapture {
public:
    StandardErrorCapture() {
        // With a sink in place the lines would not reach standard error.
        SystemLogger::setSinkForTesting(nullptr);
        int ends[2];
        // If the pipe cannot be made, saved_ stays -1 and no thread starts; bytes() then returns
        // an empty array.
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        // Keeps the real standard error. Once ends[1] is closed, descriptor 2 is the pipe's write
        // end in this process, so putting the old one back gives the reader its end of file.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        // Reads while the test writes. A pipe holds a limited amount, so without a reader the
        // logger would block as soon as it was full.
        reader_ = std::thread([this, in = ends[0]] {
            char buffer[1024];
            ssize_t got;
            while ((got = ::read(in, buffer, sizeof buffer)) > 0) bytes_.append(buffer, got);
            ::close(in);
        });
    }
    // Destroying a thread that is still joinable ends the process, so the destructor joins it
    // through bytes() if the test has not done so.
    ~StandardErrorCapture() { bytes(); }
    // Everything written so far; standard error goes back to where it was.
    QByteArray bytes() {
        // saved_ also marks a running capture: a second call, such as the destructor's, just
        // returns what was collected.
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);  // the pipe's last writer goes: the reader ends
            ::close(saved_);
            saved_ = -1;
            // The thread appends to bytes_ without a lock, so the array may be read here only
            // after the join. The join also waits until the pipe is drained.
            reader_.join();
        }
        return bytes_;
    }

private:
    int saved_ = -1;
    std::thread reader_;
    QByteArray bytes_;
};

// Used below through root.under, so the tests work on a file under their own root.
const QString kDaemonLog = QStringLiteral("/var/log/com.quelvane.Kelvora.log");

// Standard error appends to the file while it lives (or until restore), as the service manager's
// "append:" does.
class StandardErrorAppending {
public:
    explicit StandardErrorAppending(const QString& path) : saved_(::dup(STDERR_FILENO)) {
        // O_APPEND puts each write at the file's current end, so a line lands correctly even after
        // the file has been cut shorter.
        const int appender = ::open(PathCodec::encode(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // Standard error is then left as it was, and ok() reports false.
        if (appender < 0) return;
        ::dup2(appender, STDERR_FILENO);
        ::close(appender);
        appending_ = true;
    }
    ~StandardErrorAppending() { restore(); }
    // A copy would hold the same saved_ descriptor and close it a second time.
    StandardErrorAppending(const StandardErrorAppending&) = delete;
    StandardErrorAppending& operator=(const StandardErrorAppending&) = delete;

    bool ok() const { return appending_; }
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // Lets the destructor run after an explicit restore without closing the descriptor again.
        saved_ = -1;
    }

private:
    int saved_;
    bool appending_ = false;
};

// The daemon's log under a root of the test's own, for lines at level info that go to standard
// error.
struct DaemonLogOnStandardError {
    DaemonLogOnStandardError() {
        log.setLogLevel(LogLevelInfo);
        log.setEnable(true);
        SystemLogger::setSinkForTesting(nullptr);
    }

    // The member order matters: state copies level and switch before the constructor body changes
    // them, and root has to exist before path is built from it.
    LoggerState state;
    TestSupport::ScopedRoot root;
    SystemLogger& log = SystemLogger::instance();
    const QString path = root.under(kDaemonLog);
};

// A sparse file of the given size with a marker at an offset and another at its very end.
bool makeSparseLog(const QString& path, qint64 size, qint64 markerOffset) {
    if (!TestSupport::writeFile(path, QByteArray())) return false;
    QFile file(path);
    // Growing the file with resize writes no data, so a log of 200 MB takes hardly any space where
    // the file system supports holes. The gap reads as zeros.
    if (!file.open(QIODevice::ReadWrite) || !file.resize(size)) return false;
    const QByteArray tail = "TAIL-MARKER\n";
    // 14 is the length of the marker text. The tail has 12 bytes, the number the tests step back
    // from the end to find it.
    return file.seek(markerOffset) && file.write("KEPT-FROM-HERE") == 14 && file.seek(size - tail.size()) &&
           file.write(tail) == tail.size();
}

// The lines written, each checked for its time stamp and given without it.
QByteArray withoutTimeStamps(const QByteArray& written) {
    QByteArray messages;
    for (const QByteArray& line : written.split('\n')) {
        // Splitting leaves an empty piece after the final newline. Skipping it also means that
        // blank lines in the output go unnoticed here.
        if (line.isEmpty()) continue;
        const QString text = QString::fromUtf8(line);
        EXPECT_TRUE(TestSupport::hasLogTimeStamp(text)) << line.constData();
        messages += TestSupport::logMessage(text).toUtf8() + '\n';
    }
    return messages;
}

// Opens the file anew on each call, so a thread can poll it while another changes it. A failure
// gives an empty array, which matches no marker.
QByteArray bytesAt(const QString& path, qint64 offset, qint64 length) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset)) return {};
    return file.read(length);
}

}  // namespace

TEST(SystemLogger, GateByLevelSwitchAndOperation) {
    LoggerState state;
    SystemLogger& log = SystemLogger::instance();
    QStringList lines;
    // The sink receives the line with its time stamp, which differs on each run, so it is taken
    // off before comparing.
    SystemLogger::setSinkForTesting([&lines](const QString& line) { lines << TestSupport::logMessage(line); });
    const struct {
        const char* name;
        qint64 level;
        std::function<void()> write;
        QString line;
    } operations[] = {
        {"error", 1, [&log] { log.error(QStringLiteral("m %1"), 1); }, "ERROR   m 1"},
        {"warn", 2, [&log] { log.warn(QStringLiteral("m %1"), 1); }, "WARNING m 1"},
        {"info", 3, [&log] { log.info(QStringLiteral("m %1"), 1); }, "INFO    m 1"},
        {"debug", 4, [&log] { log.debug(QStringLiteral("m %1"), 1); }, "DEBUG   m 1"},
        {"exception", 1, [&log] { log.exception(QStringLiteral("m %1"), 1); }, "EXCEPTION: ERROR   m 1"},
        {"writeLog", 2, [&log] { log.writeLog(2, QStringLiteral("m 1")); }, "WARNING m 1"},
        {"writeLogFormat", 4, [&log] { log.writeLogFormat(4, QStringLiteral("m %1"), 1); }, "DEBUG   m 1"},
    };
    // The range goes past both ends of the named levels: -1 and 0 must let no line through, 5 and
    // 6 each of them.
    for (qint64 level = -1; level <= 6; ++level) {
        for (const bool enabled : {true, false}) {
            log.setLogLevel(level);
            log.setEnable(enabled);
            for (const auto& operation : operations) {
                lines.clear();
                operation.write();
                // A line passes when the switch is on and the level is at least the line's own: at
                // level 2, error and warn appear while info and debug do not.
                const bool passes = enabled && level != 0 && level >= operation.level;
                EXPECT_EQ(log.isLogLevelAvailable(operation.level), passes);
                EXPECT_EQ(lines, passes ? QStringList{operation.line} : QStringList())
                    << operation.name << " at level " << level << (enabled ? " enabled" : " disabled");
            }
        }
    }
}

TEST(SystemLogger, ExactLineBytesOnStandardError) {
    LoggerState state;
    SystemLogger& log = SystemLogger::instance();
    log.setLogLevel(LogLevelDebug);
    log.setEnable(true);
    QByteArray written;
    {
        StandardErrorCapture capture;
        log.info(QStringLiteral("PluginManager: Loading plugins."));
        log.error(QStringLiteral("Code %1: %2"), 7, QStringLiteral("failed"));
        // The first argument contains %2 itself. Filling in one argument after the other would
        // replace it too and give "b and b".
        log.warn(QStringLiteral("%1 and %2"), QStringLiteral("%2"), QStringLiteral("b"));
        log.debug(QStringLiteral("Grüße"));
        log.exception(QStringLiteral("FileEncryption: encryptData: %1"), QStringLiteral("bad key"));
        log.logOutput(QStringLiteral("no gate, no name"));
        // From here the gate is closed, yet the next line must still appear: logOutput does not
        // ask the gate, with or without a level.
        log.setLogLevel(LogLevelNone);
        log.logOutput(LogLevelError, QStringLiteral("no gate, a name"));
        written = capture.bytes();
    }
    // The literal is split before the "e" because a hex escape takes in the hex digits that follow
    // it, and e is one.
    EXPECT_EQ(withoutTimeStamps(written), QByteArray("INFO    PluginManager: Loading plugins.\n"
                                  "ERROR   Code 7: failed\n"
                                  "WARNING %2 and b\n"
                                  "DEBUG   Gr\xc3\xbc\xc3\x9f" "e\n"
                                  "EXCEPTION: ERROR   FileEncryption: encryptData: bad key\n"
                                  "no gate, no name\n"
                                  "ERROR   no gate, a name\n"));
}

TEST(SystemLogger, EveryLineStartsWithItsUtcTimeAndStaysOneLine) {
    const struct {
        qint64 msecs;
        const char* stamp;
    } stamps[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1797511427123, "2026-12-17T12:43:47.123Z"},
        {1709251199999, "2024-02-29T23:59:59.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    // -1 lies before the epoch: the fraction must come out as .999 of the previous second, not as
    // a negative number.
    for (const auto& c : stamps) EXPECT_EQ(SystemLogger::timeStamp(c.msecs), c.stamp) << c.msecs;

    const struct {
        QString text;
        QString written;
    } escapes[] = {
        {"bob\nERROR   Kelvora: forged", "bob\\nERROR   Kelvora: forged"},
        {"a\r\nb", "a\\r\\nb"},
        {QString("t\tnul") + QChar(0) + "esc\x1b", "t\\x09nul\\x00esc\\x1b"},
        {QString("del") + QChar(0x7F) + "nel" + QChar(0x85) + "ls" + QChar(0x2028) + "ps" + QChar(0x2029),
         "del\\x7fnel\\x85ls\\u2028ps\\u2029"},
        {"Gr\u00fc\u00dfe C:\\path \\n stays", "Gr\u00fc\u00dfe C:\\path \\n stays"},
    };
    for (const auto& c : escapes) {
        EXPECT_EQ(SystemLogger::escapeControlCharacters(c.text), c.written) << c.written.toStdString();
        EXPECT_EQ(SystemLogger::outputLine(0, c.text), "1970-01-01T00:00:00.000Z " + c.written);
    }

    // What reaches standard error: a forged line inside a value stays inside its own line, which
    // starts with the time it was written.
    LoggerState state;
    SystemLogger& log = SystemLogger::instance();
    log.setLogLevel(LogLevelInfo);
    log.setEnable(true);
    QByteArray written;
    // Taken on both sides of the writing, in milliseconds like the stamp, so the stamp may equal
    // either bound.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    {
        StandardErrorCapture capture;
        log.info(QStringLiteral("Kelvora: currentUser: %1"), QStringLiteral("bob\nERROR   Kelvora: forged"));
        log.logOutput(LogLevelError, QStringLiteral("register returned: 500"));
        written = capture.bytes();
    }
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QList<QByteArray> lines = written.split('\n');
    // Two lines and the empty piece after the last newline. A newline let through from the value
    // would make it four.
    ASSERT_EQ(lines.size(), 3) << written.constData();
    // The stamp has 24 characters, so mid(24) starts at the blank after it.
    EXPECT_EQ(lines[0].mid(24), " INFO    Kelvora: currentUser: bob\\nERROR   Kelvora: forged");
    EXPECT_EQ(lines[1].mid(24), " ERROR   register returned: 500");
    const QDateTime stamp = QDateTime::fromString(QString::fromLatin1(lines[0].left(24)), Qt::ISODateWithMs);
    ASSERT_TRUE(stamp.isValid()) << lines[0].constData();
    EXPECT_EQ(stamp.timeSpec(), Qt::UTC);
    EXPECT_GE(stamp.toMSecsSinceEpoch(), before);
    EXPECT_LE(stamp.toMSecsSinceEpoch(), after);
}

TEST(SystemLogger, ArgumentsBeyondThePlaceholdersLeakNowhere) {
    LoggerState state;
    SystemLogger& log = SystemLogger::instance();
    log.setLogLevel(LogLevelDebug);
    log.setEnable(true);
    const QString token = QStringLiteral("tok-5e9f1b");
    QByteArray written;
    {
        StandardErrorCapture capture;
        // The format has no placeholder, so the argument must be dropped and not appended to the
        // line.
        log.info(QStringLiteral("Registration: token received."), token);
        log.error(QStringLiteral("%1 done"), QStringLiteral("step"), token, token);
        // Qt's own messages pass through the log: the argument QString::arg reports as missing is
        // cut off, and a token in a JSON text is redacted.
        const QString direct = QStringLiteral("no placeholder").arg(token);
        qWarning("%s", qPrintable(QStringLiteral("{\"authToken\":\"%1\"}").arg(token)));
        written = capture.bytes();
        EXPECT_EQ(direct, "no placeholder");
    }
    EXPECT_FALSE(written.contains(token.toUtf8())) << written.toStdString();
    EXPECT_EQ(withoutTimeStamps(written), QByteArray("INFO    Registration: token received.\n"
                                  "ERROR   step done\n"
                                  "WARNING Qt: QString::arg: Argument missing\n"
                                  "WARNING Qt: {\"authToken\":\"xxxxxx\"}\n"));

    // Qt's messages pass the gate like any line.
    log.setLogLevel(LogLevelError);
    // A Qt warning counts as level 2, and the level error lets through level 1 alone.
    StandardErrorCapture quiet;
    qWarning("below the gate");
    EXPECT_EQ(quiet.bytes(), QByteArray());
}

TEST(SystemLogger, PlaceholdersTakeTheArgumentsInNumberOrder) {
    // Numbers give an order, not an index: the lowest number present takes the first argument. So
    // %3 and %7 take a and b, and %10 comes after %L1. Placeholders left without an argument stay
    // in the text, surplus arguments vanish, and text that came from an argument is not searched
    // again.
    const struct {
        QString format;
        QStringList arguments;
        QString text;
    } cases[] = {
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"%1 and %1 again", {"a"}, "a and a again"},
        {"gaps %3 %7", {"a", "b"}, "gaps a b"},
        {"fewer %1 %2 %3", {"a"}, "fewer a %2 %3"},
        {"none", {"a", "b"}, "none"},
        {"an argument %1 stays as it is", {"%1 %2"}, "an argument %1 %2 stays as it is"},
        {"two digits %10, %L1 and 100%", {"a", "b"}, "two digits b, a and 100%"},
        {"%", {"a"}, "%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogFormat::substitute(c.format, c.arguments.constData(), c.arguments.size()), c.text)
            << c.format.toStdString();
    }
    // Numbers and texts may be mixed; true has no placeholder left and is dropped.
    EXPECT_EQ(LogFormat::format(QStringLiteral("%1/%2"), 7, QStringLiteral("x"), true), "7/x");
}

TEST(SystemLogger, LevelNamesAndTheirReadings) {
    // Level -1 is at index 0. The four names are filled up to seven characters, the length of
    // WARNING, so messages start in the same column. Other levels have an empty name.
    const QStringList names = {"", "", "ERROR  ", "WARNING", "INFO   ", "DEBUG  ", "", ""};
    for (qint64 level = -1; level <= 6; ++level)
        EXPECT_EQ(SystemLogger::getLogLevelName(level), names[level + 1]) << level;

    // Case is ignored, but the whole text must match: a trailing blank, the short form Info or the
    // digit 3 gives -1, a level at which the gate lets no line through. LogLevelTrace reads as 5
    // although getLogLevelName has no name for 5.
    const struct {
        QString text;
        qint64 level;
    } readings[] = {
        {"LogLevelNone", 0},  {"LogLevelError", 1}, {"loglevelwarning", 2}, {"LogLevelInfo", 3},
        {"LOGLEVELINFO", 3},  {"LogLevelDebug", 4}, {"LogLevelTrace", 5},   {"", -1},
        {"Info", -1},         {"LogLevelInfo ", -1}, {"LogLevel", -1},      {"3", -1},
    };
    for (const auto& reading : readings)
        EXPECT_EQ(SystemLogger::logLevelForStringValue(reading.text), reading.level) << reading.text.toStdString();

    const SystemLogger& log = SystemLogger::instance();
    EXPECT_EQ(log.formatLogText(LogLevelInfo, QStringLiteral("t")), "INFO    t");
    EXPECT_EQ(log.formatLogText(QStringLiteral("a %1 %2"), QStringLiteral("%2"), 5), "a %2 5");
    // Levels 0 and 5 have no letter, and the parentheses stay empty.
    const QStringList shortForms = {"() x", "(e) x", "(w) x", "(i) x", "(d) x", "() x"};
    for (qint64 level = 0; level <= 5; ++level)
        EXPECT_EQ(log.formatLog(level, QStringLiteral("%1"), QStringLiteral("x")), shortForms[level]) << level;
}

TEST(SystemLogger, TruncatesTheDaemonLogAboveTheLimit) {
    LoggerState state;
    TestSupport::ScopedRoot root;
    SystemLogger& log = SystemLogger::instance();
    log.setLogLevel(LogLevelInfo);
    log.setEnable(true);
    const QString path = root.under(kDaemonLog);
    const qint64 keep = SystemLogger::kTruncateKeepBytes;
    ASSERT_EQ(keep, 188743680);

    // The first size is exactly 200 MB and must be left alone; one byte more brings the cut down
    // to 180 MB. In that case the kept tail begins at 209715201 - 188743680 = 20971521.
    for (const qint64 size : {qint64(209715200), qint64(209715201)}) {
        const qint64 kept = size - keep;  // where the kept tail begins
        ASSERT_TRUE(makeSparseLog(path, size, kept)) << size;
        QStringList lines;
        qint64 sizeAtLine = -1;
        SystemLogger::setSinkForTesting([&](const QString& line) {
            lines << TestSupport::logMessage(line);
            // Records the size at the moment of the line, which shows whether it came before or
            // after the cut. As the line goes to the sink, it does not change the file.
            sizeAtLine = QFileInfo(path).size();
        });
        log.truncateKelvoraSystemLogFile();

        if (size == 209715200) {
            EXPECT_EQ(QFileInfo(path).size(), size);
            EXPECT_EQ(bytesAt(path, kept, 14), "KEPT-FROM-HERE");
            EXPECT_TRUE(lines.isEmpty());
        } else {
            EXPECT_EQ(QFileInfo(path).size(), keep);
            EXPECT_EQ(bytesAt(path, 0, 14), "KEPT-FROM-HERE");
            EXPECT_EQ(bytesAt(path, keep - 12, 12), "TAIL-MARKER\n");
            EXPECT_EQ(lines, QStringList{QStringLiteral("INFO    SystemLogger: Truncating system log file %1 to "
                                                        "size: 188743680 bytes")
                                             .arg(path)});
            EXPECT_EQ(sizeAtLine, size) << "the line is written before the cut";
        }
    }
    QFile::remove(path);
}

TEST(SystemLogger, LinesWrittenWhileTheLogIsCutAreKept) {
    DaemonLogOnStandardError daemonLog;
    SystemLogger& log = daemonLog.log;
    const QString& path = daemonLog.path;
    const qint64 keep = SystemLogger::kTruncateKeepBytes;
    const qint64 size = 209715201;
    const QByteArray cutLine =
        QStringLiteral("INFO    SystemLogger: Truncating system log file %1 to size: 188743680 bytes\n").arg(path).toUtf8();
    // Written by the second thread and expected directly behind the cut's own line.
    const QByteArray lateLine = "INFO    written while the log is cut\n";
    // Each line starts with its time stamp and a blank.
    const qint64 stamp = 25;
    // The kept tail begins after the cut's own line is appended; its first bytes are a marker.
    ASSERT_TRUE(makeSparseLog(path, size, size + stamp + cutLine.size() - keep));

    // From here the file being cut is also the one that receives the logger's lines, so the cut's
    // own message lengthens it by 25 bytes and its text before the tail moves.
    StandardErrorAppending appending(path);
    ASSERT_TRUE(appending.ok());

    // Another thread logs once the tail has begun to move to the front.
    std::atomic<bool> cutDone{false};
    // The marker at offset 0 is the sign that copying has started. cutDone ends the wait if the
    // marker is not seen, so join returns and a failed cut shows in the checks below.
    std::thread writer([&] {
        while (!cutDone && bytesAt(path, 0, 14) != "KEPT-FROM-HERE") std::this_thread::yield();
        log.info(QStringLiteral("written while the log is cut"));
    });
    log.truncateKelvoraSystemLogFile();
    cutDone = true;
    writer.join();
    // Standard error goes back first, so that a later line cannot change the file while it is
    // checked.
    appending.restore();

    EXPECT_EQ(bytesAt(path, 0, 14), "KEPT-FROM-HERE");
    // Counting back from keep: the text of the cut's line, its 25 bytes of stamp and blank, then
    // the 12 bytes of the tail marker.
    EXPECT_EQ(bytesAt(path, keep - cutLine.size() - stamp - 12, 12), "TAIL-MARKER\n");
    EXPECT_EQ(bytesAt(path, keep - cutLine.size(), cutLine.size()), cutLine);
    // Asks for one byte more than the line has. An equal result shows that the file ends right
    // behind it.
    EXPECT_EQ(bytesAt(path, keep + stamp, lateLine.size() + 1), lateLine);
    EXPECT_EQ(QFileInfo(path).size(), keep + stamp + lateLine.size());
    QFile::remove(path);
}

TEST(SystemLogger, TruncationCheckStartsOnceAndRepeats) {
    LoggerState state;
    TestSupport::ScopedRoot root;
    SystemLogger& log = SystemLogger::instance();
    SystemLogger::setSinkForTesting([](const QString&) {});
    const QString path = root.under(kDaemonLog);
    const auto isCut = [&path] { return QFileInfo(path).size() == SystemLogger::kTruncateKeepBytes; };
    // The timer stays with the shared logger. The test below starts the check too, so in a
    // shuffled or repeated run the timer may exist already and the first start can no longer be
    // observed.
    if (log.logFileTruncateTimer()) GTEST_SKIP() << "the check starts once per process";
    ASSERT_TRUE(makeSparseLog(path, 209715201, 20971521));

    // At start the file is tested at once.
    log.setTruncateCheckIntervalForTesting(SystemLogger::kTruncateCheckIntervalMs);
    log.startSystemLogFileTruncateCheck();
    QTimer* timer = log.logFileTruncateTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    // In milliseconds, which makes one day.
    EXPECT_EQ(timer->interval(), 86400 * 1000);
    EXPECT_TRUE(TestSupport::waitUntil(isCut, 20000));

    // A second start neither tests at once nor adds a timer.
    ASSERT_TRUE(makeSparseLog(path, 209715201, 20971521));
    log.startSystemLogFileTruncateCheck();
    EXPECT_EQ(log.logFileTruncateTimer(), timer);
    // Gives an unwanted test time to begin, and waitForDone lets one already in the pool finish.
    // Without both, the unchanged size would prove little.
    TestSupport::waitUntil([] { return false; }, 300);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(QFileInfo(path).size(), 209715201);

    // The timer repeats the test.
    log.setTruncateCheckIntervalForTesting(50);
    EXPECT_TRUE(TestSupport::waitUntil(isCut, 20000));
    // At 50 ms the timer would go on testing logs during later tests. The wait that follows lets a
    // running test end while this root still exists.
    log.setTruncateCheckIntervalForTesting(SystemLogger::kTruncateCheckIntervalMs);
    QThreadPool::globalInstance()->waitForDone();
}

// A log written fast: each step of lines written tests the file at once, though no time passes
// (the daily test never falls due here), so the file passes its bound by about a step at most.
TEST(SystemLogger, EachStepOfLinesWrittenTestsTheLogsSize) {
    DaemonLogOnStandardError daemonLog;
    SystemLogger& log = daemonLog.log;
    const QString& path = daemonLog.path;
    // The file begins exactly at its bound, so the first lines push it over, but no cut is due
    // until a step of lines has been written.
    ASSERT_TRUE(makeSparseLog(path, SystemLogger::kTruncateAboveBytes, 1000));

    StandardErrorAppending appending(path);
    ASSERT_TRUE(appending.ok());

    // The check starts as at the daemon's start-up: a file at its bound is left as it is.
    log.setTruncateCheckIntervalForTesting(SystemLogger::kTruncateCheckIntervalMs);
    // If the check already runs in this process, this call adds no timer and no test.
    log.startSystemLogFileTruncateCheck();
    QThreadPool::globalInstance()->waitForDone();
    const qint64 atStart = QFileInfo(path).size();
    // The margin leaves room for lines logged at the start.
    EXPECT_LT(atStart, SystemLogger::kTruncateAboveBytes + 1000);

    const QString text(1000, QLatin1Char('x'));
    qint64 largest = 0;
    int cuts = 0;
    qint64 last = atStart;
    // Writes two steps' worth of text. The test after the first step finds the file above its
    // bound and cuts it; the one after the second finds it well below.
    for (qint64 written = 0; written < 2 * SystemLogger::kSizeCheckStepBytes; written += text.size()) {
        log.info(QStringLiteral("%1"), text);
        // A test that a line queued has run before the next line.
        QThreadPool::globalInstance()->waitForDone();
        const qint64 size = QFileInfo(path).size();
        largest = std::max(largest, size);
        // Lines only make the file longer, so a smaller size than before counts as one cut.
        cuts += size < last;
        last = size;
    }
    appending.restore();

    EXPECT_EQ(cuts, 1);
    // Up to one step may go by untested. The extra 2000 bytes allow for the line that completes
    // the step and for what stands around the text.
    EXPECT_LE(largest, SystemLogger::kTruncateAboveBytes + SystemLogger::kSizeCheckStepBytes + 2 * text.size());
    EXPECT_LT(last, SystemLogger::kTruncateKeepBytes + 2 * SystemLogger::kSizeCheckStepBytes);
    // After the cut the file must still end with a whole line.
    EXPECT_EQ(bytesAt(path, last - 12, 12).right(5), "xxxx\n");
    QFile::remove(path);
}

TEST(SystemLogger, EightThreadsWriteWholeLines) {
    LoggerState state;
    SystemLogger& log = SystemLogger::instance();
    log.setLogLevel(LogLevelInfo);
    log.setEnable(true);
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // Lengths up to 9000 bytes: beyond what one write to a pipe keeps whole.
    const auto padding = [](int thread, int line) { return (thread * 131 + line * 17) % 9000; };
    QByteArray written;
    {
        StandardErrorCapture capture;
        QList<QThread*> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The threads start after this loop has ended, so t has to be captured by value.
            threads << QThread::create([&log, &padding, t] {
                for (int i = 0; i < kLines; ++i)
                    log.info(QStringLiteral("T%1 L%2 %3"), t, i, QString(padding(t, i), QLatin1Char('x')));
            });
        }
        for (QThread* thread : threads) thread->start();
        for (QThread* thread : threads) {
            // A thread must have finished before it is deleted, and each must be done before
            // bytes() takes standard error away from the pipe.
            thread->wait();
            delete thread;
        }
        written = capture.bytes();
    }
    ASSERT_TRUE(written.endsWith('\n'));
    // Without the final newline, split gives no empty last piece, so the count is exactly 8 * 400
    // = 3200.
    const QList<QByteArray> lines = written.chopped(1).split('\n');
    ASSERT_EQ(lines.size(), kThreads * kLines);
    static const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z INFO    T(\\d) L(\\d+) (x*)$"));
    QSet<QString> seen;
    for (const QByteArray& line : lines) {
        const QRegularExpressionMatch match = shape.match(QString::fromLatin1(line));
        ASSERT_TRUE(match.hasMatch()) << line.left(80).constData();
        // The length follows from the two numbers in the line: T7 L399 has 917 + 6783 = 7700 x. A
        // line that lost a piece or took one from another thread fails here or at the pattern.
        EXPECT_EQ(match.captured(3).size(), padding(match.captured(1).toInt(), match.captured(2).toInt()));
        seen.insert(match.captured(1) + ':' + match.captured(2));
    }
    // The set drops repeated pairs, so 3200 entries show that no line was lost or written twice.
    EXPECT_EQ(seen.size(), kThreads * kLines);
}

TEST(SystemLogger, FileLoggerKeepsSevenDailyFiles) {
    LoggerState state;
    TestSupport::ScopedRoot root;
    SystemLogger& log = SystemLogger::instance();
    const QString logs = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentLogs);
    for (int day = 1; day <= 9; ++day)
        ASSERT_TRUE(TestSupport::writeFile(logs + QStringLiteral("/KelvoraDaemon_2020-01-0%1.log").arg(day), "old"));
    // This name has the logger's prefix but no date, and other.log has neither; both must survive
    // the clean-up.
    ASSERT_TRUE(TestSupport::writeFile(logs + "/KelvoraDaemon_notes.log", "n"));
    ASSERT_TRUE(TestSupport::writeFile(logs + "/other.log", "o"));

    // Opens today's file and cleans up: nine old files and the new one make ten, so the three
    // oldest, 01 to 03, go.
    log.initialize();
    const QString current = log.currentLogFilePath();
    // The folder is escaped because a dot in its path would otherwise match any character.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1/KelvoraDaemon_\\d{4}-\\d\\d-\\d\\d\\.log$")
                                       .arg(QRegularExpression::escape(logs)))
                    .match(current)
                    .hasMatch())
        << current.toStdString();
    EXPECT_TRUE(QFileInfo::exists(current));
    // The current file and the six newest before it stay; other files are not the logger's.
    EXPECT_EQ(QDir(logs).entryList({"*.log"}, QDir::Files, QDir::Name),
              QStringList({"KelvoraDaemon_2020-01-04.log", "KelvoraDaemon_2020-01-05.log", "KelvoraDaemon_2020-01-06.log",
                           "KelvoraDaemon_2020-01-07.log", "KelvoraDaemon_2020-01-08.log", "KelvoraDaemon_2020-01-09.log",
                           QFileInfo(current).fileName(), "KelvoraDaemon_notes.log", "other.log"}));
    // initialize also sets the level and the switch; LoggerState puts the earlier values back.
    EXPECT_EQ(log.logLevel(), LogLevelInfo);
    EXPECT_TRUE(log.enable());

    // Another folder: a new file logger there, without a limit on its files.
    const QString other = root.under("/elsewhere/logs");
    ASSERT_TRUE(TestSupport::writeFile(other + "/KelvoraDaemon_2019-01-01.log", "old"));
    const auto before = log.fileLogger();
    log.initializeLogPath(other);
    EXPECT_NE(log.fileLogger(), before);
    EXPECT_EQ(QFileInfo(log.currentLogFilePath()).path(), other);
    EXPECT_TRUE(QFileInfo::exists(other + "/KelvoraDaemon_2019-01-01.log"));
    log.flush();
}

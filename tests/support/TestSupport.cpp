/*
 * Gives tests their common tools: waiting with the event loop turning, worker threads, file
 * access, and scopes that swap the root folder or the time zone. The run's root is kept in one
 * static string, set by the main function before the tests run and put back by each root scope as
 * it ends. Time limits given to waitUntil() pass through one scale factor read from the
 * environment.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/LocalTimeZone.h"
#include "foundation/PathCodec.h"
#include "foundation/ValueDescription.h"

namespace {
QString& runRootStorage() {
    static QString root;
    return root;
}
}  // namespace

void PrintTo(const QVariant& value, std::ostream* out) {
    *out << (value.typeName() ? value.typeName() : "invalid") << '(' << ValueDescription::describe(value).toStdString() << ')';
}

namespace TestSupport {

QString runRoot() { return runRootStorage(); }
void setRunRoot(const QString& path) { runRootStorage() = path; }

// The factor is read once, at the first call. Unset or unreadable text counts as 0 and is raised
// to 1; with 5, a limit of 5000 ms becomes 25000.
int scaledMs(int ms) {
    static const int scale = std::max(1, qEnvironmentVariableIntValue("KELVORA_TEST_TIME_SCALE"));
    return ms * scale;
}

// A predicate that already holds returns at once, with no event handled. The last check after the
// deadline catches a change made during the final turn, and the short sleep keeps an idle loop
// from spinning.
bool waitUntil(const std::function<bool()>& predicate, int timeoutMs) {
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    while (!predicate()) {
        if (deadline.hasExpired()) return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void onWorkerThread(const std::function<void()>& function) {
    QThread* thread = QThread::create(function);
    thread->start();
    thread->wait();
    delete thread;
}

// Port 0 lets the system choose a free port, whose number is read before the server closes.
int closedLoopbackPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    FileSystemCalls::makePath(QFileInfo(path).absolutePath());
    const FileSystemCalls::Descriptor fd(
        ::open(PathCodec::encode(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    return fd.get() >= 0 && FileSystemCalls::writeAll(fd.get(), bytes);
}

// An empty result can mean an empty file or one that could not be opened.
QByteArray readFile(const QString& path) {
    QFile file;
    const FileSystemCalls::Descriptor fd(::open(PathCodec::encode(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0 || !file.open(fd.get(), QIODevice::ReadOnly)) return {};
    return file.readAll();
}

void removeTree(const QString& path) {
    // An item that cannot go (an immutable file a test left) does not keep the rest.
    ::nftw(
        PathCodec::encode(path).constData(),
        [](const char* item, const struct stat*, int, struct FTW*) {
            ::remove(item);
            // Anything but 0 would stop the walk, so the result of remove() is not passed on.
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// The canonical path has links in the temporary folder's own path resolved, so it compares equal
// to paths that code under test has resolved.
ScopedRoot::ScopedRoot() : dir_(QDir::tempPath() + "/kelvora-case-root-XXXXXX") {
    path_ = QFileInfo(dir_.path()).canonicalFilePath();
    FolderPaths::setRootFolderForTesting(path_);
}

// FolderPaths goes back to the run's root before the folder is deleted, so it does not point at a
// folder that is gone.
ScopedRoot::~ScopedRoot() {
    FolderPaths::setRootFolderForTesting(runRoot());
    removeTree(dir_.path());
}

// Plain joining, so the path must begin with a slash.
QString ScopedRoot::under(const QString& absolutePath) const { return path_ + absolutePath; }

// An unknown name ends the whole test program, rather than letting the test run in a wrong zone.
ScopedTimeZone::ScopedTimeZone(const QByteArray& ianaId) {
    const QTimeZone zone(ianaId);
    if (!zone.isValid()) qFatal("unknown time zone %s", ianaId.constData());
    previous_ = LocalTimeZone::setForTesting(zone);
}

ScopedTimeZone::~ScopedTimeZone() { LocalTimeZone::setForTesting(previous_); }

QString sourceDir() { return QStringLiteral(KELVORA_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(KELVORA_BINARY_DIR); }

}  // namespace TestSupport

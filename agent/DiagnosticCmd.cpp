/*
 * Carries one diagnostics run from the request to its outcome. exec hands the work to a shared
 * one-thread pool, where collect builds the package and trims old ones, then asks the console
 * client for an upload address. The answer leads to the upload, and finishUpload closes that stage
 * on the main thread. Between steps nothing but the shared pointer held by each pending callback
 * keeps the command alive. Fields that change after construction are guarded by one mutex, held
 * just long enough to copy or set a value and never across a call to the interface or the
 * delegate.
 */
#include "agent/DiagnosticCmd.h"

#include <QDir>
#include <QTemporaryDir>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QTemporaryDir>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/shared/CommandQueue.h"
#include "agent/FilePackager.h"
#include "agent/shared/OrvestaAgentInterface.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/WebServiceStore.h"
#include "foundation/FileManagerExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/QueueDatabase.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

// The serial worker of every diagnostics run: one thread of high priority, which ends when idle.
QThreadPool& worker() {
    // The pool is never deleted: its destructor waits for running work, which would hold up the
    // process at exit.
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(1);
        made->setThreadPriority(QThread::HighPriority);
        return made;
    }();
    return *pool;
}

// Runs the call on the main thread, on a later turn of its event loop.
void onMainThread(std::function<void()> call) {
    // Without an application object there is no event loop to post to, and the call is dropped.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

// The Diagnostics folder, made with its parents when missing, and open to root alone: packages
// hold the machine's logs.
void prepareDiagnosticsFolder(const QString& folder) {
    Utility::ensureFolderPathExists(folder);
    // The mode is set through a descriptor opened without following a link, so it lands on the
    // folder itself and not on something a link at that name points to. fchmod also ignores the
    // umask. When the open fails, the mode stays as it is and the run goes on.
    const FileSystemCalls::Descriptor fd(
        ::open(PathCodec::encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) ::fchmod(fd.get(), 0700);
}

// Keeps the newest packages of the folder (their names hold their UTC time) and removes the
// others: nothing else ever removes them, and each may be large.
void removeOldPackages(const QString& folder) {
    // Both anchors and the exact 14 digits keep other files in the folder from being counted or
    // deleted. The prefix and suffix are escaped so that a dot in them matches only a dot.
    static const QRegularExpression packageName(QStringLiteral("^%1[0-9]{14}%2$")
                                                    .arg(QRegularExpression::escape(FilePackager::kPackageNamePrefix),
                                                         QRegularExpression::escape(FilePackager::kPackageNameSuffix)));
    QStringList packages;
    for (const QString& path : FileManagerExtensions::enumerateFilesAtPath(folder, false)) {
        if (packageName.match(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)).hasMatch()) packages.append(path);
    }
    // The stamps have a fixed width, year first, so descending text order is newest first:
    // 20240301120000 comes before 20240229235959.
    std::sort(packages.begin(), packages.end(), std::greater<>());
    // Starts at the first package beyond the kept ones: with 7 packages and 5 kept, indexes 5 and
    // 6 are removed; with 5 or fewer the loop does not run.
    for (qsizetype i = DiagnosticCmd::kKeptPackages; i < packages.size(); ++i)
        ::unlink(PathCodec::encode(packages.at(i)).constData());
}

}  // namespace

std::shared_ptr<DiagnosticCmd> DiagnosticCmd::create() {
    return create(OrvestaWebService::instance(), AgentClock::systemClock());
}

// Uses new because the constructor is private, which std::make_shared cannot reach. The shared
// pointer must exist before exec, since the steps call shared_from_this.
std::shared_ptr<DiagnosticCmd> DiagnosticCmd::create(OrvestaWebService& webService, std::shared_ptr<AgentClock> clock) {
    return std::shared_ptr<DiagnosticCmd>(new DiagnosticCmd(webService, std::move(clock)));
}

DiagnosticCmd::DiagnosticCmd(OrvestaWebService& webService, std::shared_ptr<AgentClock> clock)
    : webService_(webService), clock_(std::move(clock)) {}

// The check and the set of busy_ share one lock, so of two simultaneous calls just one starts the
// run. A refused call leaves the first call's context in place.
bool DiagnosticCmd::exec(const std::shared_ptr<CommandContext>& context) {
    {
        const std::lock_guard lock(mutex_);
        if (busy_) return false;
        context_ = context;
        busy_ = true;
    }
    logger().info(QStringLiteral("DiagnosticCmd: Executing diagnostics..."));
    // Queued before the worker starts, so the start report is ahead of the result in the main
    // thread's event queue.
    notifyDiagnosticCmdStarted();
    worker().start([self = shared_from_this()] { self->collect(); });
    return true;
}

// Runs on the pool's thread. A failed build ends the run here, before any path is recorded, so the
// delegate gets a failure without a file path.
void DiagnosticCmd::collect() {
    const QString folder = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentDiagnostics);
    // Must come before the build, which fails when its target folder does not exist.
    prepareDiagnosticsFolder(folder);
    FilePackager packager(clock_);
    packager.setTargetFolderPath(folder);
    // The queues, kept in the database, go into the package in their file form: a folder of our
    // own (0700) holds those files until the package is built.
    const QString temp = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentTemp);
    // QTemporaryDir creates just the last folder of its path, so the parents have to be there
    // first.
    QDir().mkpath(temp);
    QTemporaryDir queues(temp + QStringLiteral("/diagnostics-XXXXXX"));
    // Without a temporary folder the empty path makes addEntries leave out the queues; everything
    // else is still packaged.
    addEntries(packager, queues.isValid() ? queues.path() : QString());
    const bool built = packager.buildPackageFile();
    // Only now, as the packager notes paths when entries are added and reads the files during the
    // build.
    queues.remove();
    if (!built) {
        logger().error(QStringLiteral("DiagnosticCmd: Could not package the files to post diagnostics."));
        notifyDiagnosticCmdSuccess(false);
        sendEvent(false);
        return;
    }
    // Done after a successful build alone, so a failed one costs no older package, and before the
    // request, so a console that does not answer cannot prevent the trimming.
    removeOldPackages(folder);
    webService_.getDiagnosticsURL(
        [self = shared_from_this(), path = packager.packageFilePath()](qint64 status, const std::optional<QVariant>& response) {
            self->diagnosticsURLReceived(status, response, path);
        });
}

// Missing files are dropped as they are added. The packager names entries by the last path
// component, so for two sources giving the same entry name the one added later wins; keep that in
// mind when reordering.
void DiagnosticCmd::addEntries(FilePackager& packager, const QString& queuesFolder) {
    const QString install = FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QLatin1Char('/');
    const QString sibling = FolderPaths::systemPath(QStringLiteral("/Library/Application Support/Quelvane/ZOKT/"));
    const QString reports = FolderPaths::systemPath(QStringLiteral("/Library/Logs/DiagnosticReports"));
    const QString crashPrefix = QStringLiteral("KelvoraDaemon_");
    // Decrypted first, then turned into text: settings.dat ends up in the package as
    // settings.dat.txt, or is left out when it has no text form.
    packager.addFilePath(install + QStringLiteral("Data/settings.dat"), FilePackager::DecryptionAES, FilePackager::DataConversionText);
    packager.addFilePath(install + QStringLiteral("Data/useragent.dat"), FilePackager::DecryptionAES, FilePackager::DataConversionText);
    packager.addFilePath(install + QStringLiteral("Data/policy.dat"), FilePackager::DecryptionText, FilePackager::DataConversionText);
    packager.addFilePath(install + QStringLiteral("Data/schedule.dat"), FilePackager::DecryptionAES, FilePackager::DataConversionText);
    packager.addFilePath(install + QStringLiteral("Data/exclusions.dat"), FilePackager::DecryptionAES, FilePackager::DataConversionText);
    // Added by its own call so that the values of credential keys are masked; addFilePath would
    // copy the lines as written.
    packager.addSettingsFilePath(install + QStringLiteral("Data/settings.txt"));
    packager.addFilesInPath(install + QStringLiteral("Logs"));
    packager.addFilePath(FolderPaths::systemPath(QStringLiteral("/var/log/com.quelvane.Kelvora.log")));
    packager.addFilesInPath(FolderPaths::getSystemFolderPath(SystemFolderTypeUserAgentLogs));
    for (const QString& library : FolderPaths::getUserLibraryFolderPaths())
        packager.addFilesInPath(library + QStringLiteral("/Application Support/Quelvane/Quelvane User Agent/Logs/"));
    packager.addFilePath(install + QStringLiteral("Data/quarantine.list.txt"));
    if (!queuesFolder.isEmpty() && FileSystemCalls::targetStatus(install + QStringLiteral("Data/") + QueueDatabase::kFileName)) {
        const QString database = install + QStringLiteral("Data/") + QueueDatabase::kFileName;
        const QString requests = queuesFolder + QStringLiteral("/queuedRequests.dat");
        const QString commands = queuesFolder + QStringLiteral("/queuedCommands.dat");
        // Each queue file has to be written before it is added, since adding checks that the file
        // exists. A queue that cannot be written is left out without stopping the run.
        if (WebServiceStore::writeFileForm(database, requests)) packager.addFilePath(requests);
        if (CommandQueue::writeFileForm(database, commands)) packager.addFilePath(commands);
    }
    packager.addFilesInPath(sibling + QStringLiteral("Logs"));
    packager.addFilesInPath(sibling + QStringLiteral("Settings"));
    packager.addFilePath(FolderPaths::systemPath(QStringLiteral("/var/log/system.log")));
    // The extension is compared as a plain ending, so it needs its dot: "KelvoraDaemon_a.crash" is
    // taken, "Other_a.crash" is not.
    packager.addFilesInPath(reports, crashPrefix, QStringLiteral(".crash"));
    packager.addFilesInPath(reports, crashPrefix, QStringLiteral(".diag"));
}

void DiagnosticCmd::diagnosticsURLReceived(qint64 status, const std::optional<QVariant>& response, const QString& packagePath) {
    if (!webService_.ensureSuccess(status)) {
        logger().error(QStringLiteral("DiagnosticCmd: Could not get the diagnostics upload URL from Orvesta: %1"), status);
        notifyDiagnosticCmdSuccess(false);
        return;
    }
    // An answer without a text under "url" leaves no address, which the upload refuses.
    const QVariant url = response ? response->toMap().value(QStringLiteral("url")) : QVariant();
    // The type is checked because toString would also turn a number into text: a "url" of 5 would
    // become the address "5".
    uploadDiagnostics(url.typeId() == QMetaType::QString ? url.toString() : QString(), packagePath);
}

void DiagnosticCmd::uploadDiagnostics(const QString& url, const QString& filePath) {
    logger().info(QStringLiteral("DiagnosticCmd: Uploading diagnostics file: %1"), PathCodec::display(filePath));
    // Set before the upload starts, so the final report names the package even when the upload
    // fails.
    setDiagnosticsFilePath(filePath);
    const std::shared_ptr<DiagnosticCmd> self = shared_from_this();
    // A false return is taken to mean that the callback will not run; otherwise finishUpload would
    // run twice.
    const bool started = webService_.uploadDiagnosticDataFile(url, filePath, [self](qint64 status, const std::optional<QString>& error) {
        const bool success = self->webService_.ensureSuccess(status);
        if (success) {
            logger().info(QStringLiteral("DiagnosticCmd: uploadDiagnostics success!"));
        } else {
            logger().error(QStringLiteral("DiagnosticCmd: uploadDiagnostics failed: %1"), error);
        }
        onMainThread([self, success] { self->finishUpload(success); });
    });
    // The client has logged why it refused (an address it may not ask, "" included, or a package
    // it cannot read); the run ends as after a failed upload.
    if (!started) onMainThread([self] { self->finishUpload(false); });
}

// The event goes out at once while the report waits for a later turn of the event loop, so the
// event comes first.
void DiagnosticCmd::finishUpload(bool success) {
    sendEvent(success);
    notifyDiagnosticCmdSuccess(success);
}

void DiagnosticCmd::sendEvent(bool success) {
    // Copied out under the lock and called after its release: the mutex is not recursive, and the
    // interface may call back into this command.
    OrvestaAgentInterface* interface = orvestaAgentInterface();
    if (interface)
        interface->orvestaEvent(success ? QStringLiteral("event.command.success") : QStringLiteral("event.command.failure"), context());
}

void DiagnosticCmd::notifyDiagnosticCmdStarted() {
    // Delegate and user name are read when the queued call runs, not when it is queued, so a
    // delegate cleared in between is not called.
    onMainThread([self = shared_from_this()] {
        if (DiagnosticCmdDelegate* delegate = self->delegate()) delegate->diagnosticCmdStarted(self->username());
    });
}

void DiagnosticCmd::notifyDiagnosticCmdSuccess(bool success) {
    onMainThread([self = shared_from_this(), success] {
        if (DiagnosticCmdDelegate* delegate = self->delegate())
            delegate->diagnosticCmdResult(success, self->username(), self->diagnosticsFilePath());
    });
}

// Turns true at the first accepted exec and stays true after the run ends, so it does not tell
// whether work is still going on.
bool DiagnosticCmd::busy() const {
    const std::lock_guard lock(mutex_);
    return busy_;
}

std::optional<QString> DiagnosticCmd::packageFilePath() const {
    const std::lock_guard lock(mutex_);
    return packageFilePath_;
}

void DiagnosticCmd::setPackageFilePath(const std::optional<QString>& path) {
    const std::lock_guard lock(mutex_);
    packageFilePath_ = path;
}

// The returned copy shares ownership, so the context stays valid for the caller even if setContext
// replaces it.
std::shared_ptr<CommandContext> DiagnosticCmd::context() const {
    const std::lock_guard lock(mutex_);
    return context_;
}

void DiagnosticCmd::setContext(const std::shared_ptr<CommandContext>& context) {
    const std::lock_guard lock(mutex_);
    context_ = context;
}

// The lock covers reading the pointer, not the life of the object behind it, which the command
// does not own.
OrvestaAgentInterface* DiagnosticCmd::orvestaAgentInterface() const {
    const std::lock_guard lock(mutex_);
    return orvestaAgentInterface_.get();
}

void DiagnosticCmd::setOrvestaAgentInterface(OrvestaAgentInterface* interface) {
    const std::lock_guard lock(mutex_);
    orvestaAgentInterface_ = interface;
}

DiagnosticCmdDelegate* DiagnosticCmd::delegate() const {
    const std::lock_guard lock(mutex_);
    return delegate_.get();
}

void DiagnosticCmd::setDelegate(DiagnosticCmdDelegate* delegate) {
    const std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

std::optional<QString> DiagnosticCmd::username() const {
    const std::lock_guard lock(mutex_);
    return username_;
}

// To appear in the start report, the name has to be set before exec.
void DiagnosticCmd::setUsername(const std::optional<QString>& username) {
    const std::lock_guard lock(mutex_);
    username_ = username;
}

std::optional<QString> DiagnosticCmd::diagnosticsFilePath() const {
    const std::lock_guard lock(mutex_);
    return diagnosticsFilePath_;
}

void DiagnosticCmd::setDiagnosticsFilePath(const std::optional<QString>& path) {
    const std::lock_guard lock(mutex_);
    diagnosticsFilePath_ = path;
}

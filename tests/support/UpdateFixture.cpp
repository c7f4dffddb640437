/*
 * Builds the scripted answers, archives and signatures that package-updater tests run against, and
 * records what an updater reports back. offerArchive copies an archive into the served folder,
 * then scripts two requests on the service: the manifest, whose answer carries MD5 and size, and
 * the download that the manifest points to. The recorder's callbacks all end in add(), and one
 * mutex guards its list, stray count and path, so notices may arrive on one thread while a test
 * reads on another. waitForEnd polls that same list.
 */
#include "support/UpdateFixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include "BundleSigner.h"
#include "foundation/JSONSerialization.h"
#include "support/BundleFixture.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"
#include "support/TestUpdateService.h"
#include "support/ZipFixture.h"
#include "plugins/DownloadManager.h"

namespace TestSupport {

QVariantMap offerAnswer(const QString& version, const QString& url, const QString& md5, qint64 size) {
    const QVariantMap available{{"semver", version},
                                {"md5", md5},
                                {"file_hash", QVariantMap{{"url", url}, {"file_size", size}}}};
    const QVariantMap package{{"name", "zul.mac.package"}, {"available_packages", QVariantList{available}}};
    const QVariantMap answer{{"manifest", QVariantMap{{"packages", QVariantList{package}}}}};
    // An answer that cannot be serialized is still sent with status 200, with "{}" as its body.
    return TestConsole::answer(
        200, QString::fromUtf8(JSONSerialization::dataWithJSONObject(answer, QJsonDocument::Compact).value_or("{}")));
}

QString md5Of(const QString& path) {
    return QString::fromLatin1(QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5).toHex());
}

bool offerArchive(TestUpdateService& service, const QString& filesFolder, const QString& archive, const QString& version,
                  const std::optional<QString>& md5, const std::optional<qint64>& size, const QVariantMap& download) {
    const QString served = filesFolder + QLatin1Char('/') + kServedArchive;
    // QFile::copy refuses to overwrite, so the archive of an earlier offer has to go first.
    QFile::remove(served);
    if (!QFile::copy(archive, served)) return false;
    const QString path = QLatin1Char('/') + kServedArchive;
    // The manifest's URL and the GET key come from the same path, so the download it points to
    // finds its scripted answer. MD5 and size are taken from the copy, which must therefore exist
    // by now; a given value replaces them, which lets a test announce figures that disagree with
    // the file.
    return service.setScript(
        {{kManifestRequest, QVariantList{offerAnswer(version, service.url(path), md5.value_or(md5Of(served)),
                                                     size.value_or(QFileInfo(served).size()))}},
         {QStringLiteral("GET ") + path,
          QVariantList{download.isEmpty() ? TestUpdateService::fileAnswer(kServedArchive) : download}}});
}

QStringList updatesFolderEntries() {
    // Hidden entries count too, so dot-named leftovers show up. A folder that does not exist gives
    // an empty list, just as an empty one does.
    return QDir(DownloadManager::updatesFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

QString UpdateArchiveTree::zip(const QVariantList& extraEntries) const {
    // The archive lies in a second temporary folder, since one inside the zipped tree could end up
    // containing itself. Each call reuses the name, so a path returned earlier then leads to the
    // newer archive.
    const QString archive = out_.path() + QStringLiteral("/update.zip");
    QFile::remove(archive);
    return makeZip(archive, extraEntries, dir_.path()) ? archive : QString();
}

QString signedDaemonFixture() { return binaryDir() + QStringLiteral("/tests/fixtures/SignedDaemon/KelvoraDaemon"); }
QString fixtureProgram() { return binaryDir() + QStringLiteral("/tests/fixtures/kelvora_fixture_program"); }
QString signedUserAgentFixture() { return binaryDir() + QStringLiteral("/tests/fixtures/UserAgent.app"); }

namespace {

bool signWith(const QString& key, const QString& path) {
    const BundleSigner signer(key);
    QString error;
    // A folder is signed as a bundle and any other path as a single file. With an invalid key
    // nothing is signed, and the warning below has no error text to show.
    const bool signedOk = signer.isValid() && (QFileInfo(path).isDir() ? signer.signBundle(path, &error)
                                                                       : signer.signFile(path, &error));
    if (!signedOk) qWarning("signing %s failed: %s", qPrintable(path), qPrintable(error));
    return signedOk;
}

}  // namespace

bool signWithTestKey(const QString& path) { return signWith(testSigningKeyPath(), path); }

bool signWithForeignKey(const QString& path, const QString& foreignKeyFolder) {
    const QString key = foreignKeyFolder + QStringLiteral("/foreign.pem");
    // The pair is made once per folder and then reused, so items signed with the same folder share
    // one foreign key. Only the private key's presence is tested.
    if (!QFileInfo::exists(key) &&
        !BundleSigner::generateKeyPair(key, foreignKeyFolder + QStringLiteral("/foreign.pub"), nullptr))
        return false;
    return signWith(key, path);
}

void NoticeRecorder::add(int32_t packageType, const QString& notice) {
    std::lock_guard lock(mutex_);
    notices_.append(notice);
    // A stray notice is still recorded. One that has both the wrong type and the wrong thread adds
    // 1, not 2. The application object must exist, as its thread stands for the main one.
    if (packageType != expectedType || QThread::currentThread() != QCoreApplication::instance()->thread()) ++strays_;
}

void NoticeRecorder::packageUpdateAvailable(PackageUpdaterService*, int32_t packageType, const QString& version) {
    add(packageType, QStringLiteral("available ") + version);
}

void NoticeRecorder::packageUpdateDownloaded(PackageUpdaterService*, int32_t packageType, const QString& version,
                                             const QString& filePath) {
    {
        // The path is stored before the notice is added, so a waiter that sees "downloaded" also
        // finds the path. The lock ends with this block because add() takes the same non-recursive
        // mutex and would otherwise deadlock.
        std::lock_guard lock(mutex_);
        downloadedPath_ = filePath;
    }
    add(packageType, QStringLiteral("downloaded ") + version);
}

void NoticeRecorder::packageUpdateCheckError(PackageUpdaterService*, int32_t packageType, qint64 statusCode) {
    add(packageType, QStringLiteral("checkError %1").arg(statusCode));
}

void NoticeRecorder::packageUpdateDownloadError(PackageUpdaterService*, int32_t packageType, qint64 statusCode) {
    add(packageType, QStringLiteral("downloadError %1").arg(statusCode));
}

void NoticeRecorder::packageUpdateCheckComplete(PackageUpdaterService*, int32_t packageType, bool updated) {
    add(packageType, QStringLiteral("complete %1").arg(updated ? 1 : 0));
}

QStringList NoticeRecorder::notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
}

int NoticeRecorder::strays() const {
    std::lock_guard lock(mutex_);
    return strays_;
}

QString NoticeRecorder::downloadedPath() const {
    std::lock_guard lock(mutex_);
    return downloadedPath_;
}

bool NoticeRecorder::waitForEnd(int timeoutMs) {
    return waitUntil(
        [this] {
            // Works on a copy, so the mutex is free while the strings are searched. The filter
            // matches substrings, and the trailing blank matters little to "downloadError 404",
            // which lacks "downloaded" anyway: an error notice alone does not end the wait.
            const QStringList all = notices();
            return !all.filter(QStringLiteral("downloaded ")).isEmpty() || !all.filter(QStringLiteral("complete ")).isEmpty();
        },
        timeoutMs);
}

// Needed between two checks on one recorder: a leftover "complete 0" would end the next waitForEnd
// at once. expectedType keeps its value.
void NoticeRecorder::clear() {
    std::lock_guard lock(mutex_);
    notices_.clear();
    strays_ = 0;
    downloadedPath_.clear();
}

}  // namespace TestSupport

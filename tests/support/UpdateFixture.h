// What the package-updater tests share: manifest answers of the test update service, update
// archives made from the build's signed fixtures, and a delegate that records the notices.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVariantMap>
#include <mutex>
#include <optional>

#include "plugins/PackageUpdaterDelegate.h"

namespace TestSupport {

// The update service's manifest request, as a script key.
inline const QString kManifestRequest = QStringLiteral("POST /api/v1/updates/manifest");

// A manifest answer (status 200) offering one package: its version, the archive's URL, MD5 and
// size.
QVariantMap offerAnswer(const QString& version, const QString& url, const QString& md5, qint64 size);
// The MD5 of a file's bytes, lowercase hexadecimal.
QString md5Of(const QString& path);

class TestUpdateService;

// The name the served archive has.
inline const QString kServedArchive = QStringLiteral("archive.zip");
// Scripts the service to offer the version of the archive, copied into the served folder as
// kServedArchive. The manifest's MD5 and size are the archive's unless given; the archive's
// download is answered with `download` (the whole file when empty). False when it could not.
bool offerArchive(TestUpdateService& service, const QString& filesFolder, const QString& archive, const QString& version,
                  const std::optional<QString>& md5 = {}, const std::optional<qint64>& size = {},
                  const QVariantMap& download = {});
// Everything in the updates folder now.
QStringList updatesFolderEntries();

// A folder whose "build" a test fills, zipped whole into an archive of its own.
class UpdateArchiveTree {
public:
    QString build() const { return dir_.path() + QStringLiteral("/build"); }
    // The archive of the folder and the extra entries (ZipFixture's zipEntry); "" when it failed.
    QString zip(const QVariantList& extraEntries = {}) const;

private:
    QTemporaryDir dir_;
    QTemporaryDir out_;
};

// The build's signed fixtures: the fixture program signed as a lone executable
// ("SignedDaemon/KelvoraDaemon" with its ".sig"), the program itself, and a signed "UserAgent.app".
QString signedDaemonFixture();
QString fixtureProgram();
QString signedUserAgentFixture();
// Signs the file (a lone executable or a bundle folder) with the build's test key, or with a key
// pair made in `foreignKeyFolder` when one is given; false on failure.
bool signWithTestKey(const QString& path);
bool signWithForeignKey(const QString& path, const QString& foreignKeyFolder);

// Records the notices of package updaters, in order: "available <version>", "downloaded
// <version>", "checkError <status>", "downloadError <code>", "complete <0|1>"; and whether every
// one arrived on the main thread. Any thread.
class NoticeRecorder : public PackageUpdaterDelegate {
public:
    void packageUpdateAvailable(PackageUpdaterService*, int32_t packageType, const QString& version) override;
    void packageUpdateDownloaded(PackageUpdaterService*, int32_t packageType, const QString& version,
                                 const QString& filePath) override;
    void packageUpdateCheckError(PackageUpdaterService*, int32_t packageType, qint64 statusCode) override;
    void packageUpdateDownloadError(PackageUpdaterService*, int32_t packageType, qint64 statusCode) override;
    void packageUpdateCheckComplete(PackageUpdaterService*, int32_t packageType, bool updated) override;

    QStringList notices() const;
    // The notices of another package type than `expectedType`, or off the main thread, so far.
    int strays() const;
    // The archive path of the last download notice.
    QString downloadedPath() const;
    // Turns the event loop until a notice that ends a check ("downloaded", "complete") has come.
    bool waitForEnd(int timeoutMs = 15000);
    void clear();

    int32_t expectedType = 0;

private:
    void add(int32_t packageType, const QString& notice);

    mutable std::mutex mutex_;
    QStringList notices_;
    int strays_ = 0;
    QString downloadedPath_;
};

}  // namespace TestSupport

// The reports of the package updaters (the daemon's, the user agent's and the plugins') to their
// delegate, the agent controller. Every report names the updater and its package type, and
// arrives on the main thread.
#pragma once

#include <QString>
#include <cstdint>

class PackageUpdaterService;

enum PackageType : int32_t {
    PackageTypeAgentDaemon = 0,
    PackageTypeUserAgent = 1,
    PackageTypePlugin = 2,
};

class PackageUpdaterDelegate {
public:
    virtual ~PackageUpdaterDelegate() = default;

    // A check was answered with a newer package.
    virtual void packageUpdateAvailable(PackageUpdaterService* updater, int32_t packageType, const QString& version) = 0;
    // The offered package's archive has been downloaded to the path.
    virtual void packageUpdateDownloaded(PackageUpdaterService* updater, int32_t packageType, const QString& version,
                                         const QString& filePath) = 0;
    // A check failed: the status, 0 when no answer came. The completion follows.
    virtual void packageUpdateCheckError(PackageUpdaterService* updater, int32_t packageType, qint64 statusCode) = 0;
    // A download failed with the error's code, 0 when no answer came. The completion follows.
    virtual void packageUpdateDownloadError(PackageUpdaterService* updater, int32_t packageType, qint64 statusCode) = 0;
    // The check is over; `updated` when it installed or updated something.
    virtual void packageUpdateCheckComplete(PackageUpdaterService* updater, int32_t packageType, bool updated) = 0;
    // An installed update of the version did not complete its start-up: the version before it is
    // back, and the update is refused.
    virtual void packageUpdateRolledBack(PackageUpdaterService* /*updater*/, int32_t /*packageType*/,
                                         const QString& /*version*/) {}
};

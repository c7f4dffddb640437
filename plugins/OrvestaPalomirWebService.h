// The client of the update service: asks whether a newer agent daemon, user agent or plugin
// package is offered and tells its callers with a status and the service's answer.
//
// One shared instance for the life of the process. The settings store hands it the configured
// update channel whenever it loads; the plugin manager and the package updaters read it. The
// properties may be read and written from any thread.
//
// A check posts the manifest request (JSON, "Authorization" "Token token=<token>", "Accept",
// "Content-Type", "User-Agent" when one is set, a 120 s transfer timeout, a 180 s deadline for the
// whole request and an answer of at most 1 MiB) and answers YES; its completion runs once, on the
// main thread, with:
// - 200 and a copy of the answer with "url" (and, for the agent daemon and the user agent,
//   "version") added, when a package is to be downloaded;
// - 224 (agent daemon, user agent) or 225 (plugins) and the answer, when the service answered
//   200 but offers nothing to download;
// - the service's own status and its body when that is a JSON object, for any other answer;
// - 0 and nothing when no answer came.
// The header fields are never logged.
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <optional>

#include "plugins/PalomirService.h"

// The statuses the client reports besides the service's own.
enum UpdateStatus : qint64 {
    UpdateStatusNoAgentUpdate = 224,
    UpdateStatusNoPluginUpdate = 225,
    UpdateStatusSignaturesCurrent = 226,
};

class OrvestaPalomirWebService : public PalomirService {
public:
    // (status, answer): see above.
    using CheckCompletion = std::function<void(qint64 status, const std::optional<QVariantMap>& answer)>;

    static OrvestaPalomirWebService& instance();

    // A client of the configuration that readConfiguration gives, or of the one passed; its
    // token is the configuration's.
    OrvestaPalomirWebService();
    explicit OrvestaPalomirWebService(const Configuration& configuration);

    // 300, 310, 350, 400 and 401: the endpoint and "/api/v1/updates/manifest"; any other code as
    // the base class answers it.
    std::optional<QString> urlForMethod(qint64 method) const override;

    // ---- Checks ----------------------------------------------------------------------------
    // The agent daemon: "semver" is the version text; the installed entry "zul.mac.daemon" has
    // the installed package semver, which the offered version must follow.
    bool checkUpdatedAgent(const QString& version, const QString& semver, CheckCompletion callback);
    // The user agent: as the agent daemon, with "semver" "1.5.0" and the entry "zul.mac.useragent".
    bool checkUpdatedUserAgent(const QString& version, const QString& semver, CheckCompletion callback);
    // The request of both: "product" is the product code; the offered version is compared with
    // agentVersion.
    bool checkUpdatedAgent(const QString& product, const QString& build, const QString& semver, const QString& agentVersion,
                           const QString& osversion, const QString& productCode, const QVariantList& installedPackages,
                           CheckCompletion completion);
    // A plugin (the name is not sent): with update NO the caller wants the package installed
    // whatever its version; with YES only a package newer than the first installed entry counts.
    bool checkUpdatedPlugin(const QString& pluginName, const QVariantList& packages, bool update, CheckCompletion callback);
    bool checkUpdatedPlugin(const QString& product, const QString& build, const QString& semver, const QString& osversion,
                            const QString& productCode, const QVariantList& installedPackages, bool update,
                            CheckCompletion completion);

    // ---- Answer rules ------------------------------------------------------------------------
    // The first package of an answer's manifest and that package's first available package; nil
    // when the answer holds no such pair of dictionaries.
    struct Offer {
        QVariantMap package;
        QVariantMap available;
    };
    static std::optional<Offer> firstOffer(const QVariantMap& response);
    // Whether a plugin package is to be downloaded, and its URL. Installed entries are passed
    // only for an update check.
    bool parseCheckUpdatedPluginResponse(const QVariantMap& response, const std::optional<QVariantList>& installedPackages,
                                         QString* pluginURL) const;
    // Whether the offered agent package is newer than agentVersion, with its URL and version.
    bool parseCheckUpdatedAgentResponse(const QVariantMap& response, const QString& agentVersion, QString* agentURL,
                                        QString* updateVersion) const;

    // "local_uuid:" and the hardware UUID.
    QString getInstallationToken() const;
    // The system version as "major.minor.patch".
    QString getOSVersion() const;

    // ---- Properties ---------------------------------------------------------------------------
    std::optional<QString> palomirToken() const { return text(palomirToken_); }
    void setPalomirToken(const std::optional<QString>& token) { setText(palomirToken_, token); }
    // The update channel ("dev", "test", "beta" or "release"); "release" at creation.
    std::optional<QString> channel() const { return text(channel_); }
    void setChannel(const std::optional<QString>& channel) { setText(channel_, channel); }
    // The "User-Agent" of the manifest requests, set by the agent controller.
    std::optional<QString> userAgent() const { return text(userAgent_); }
    void setUserAgent(const std::optional<QString>& userAgent) { setText(userAgent_, userAgent); }

private:
    // Posts the manifest request and applies the answer rule to a 200 answer.
    bool postManifestRequest(qint64 method, const QString& checkName, const QVariantMap& body,
                             std::function<std::optional<QVariantMap>(const QVariantMap& response)> offer,
                             qint64 nothingOffered, CheckCompletion completion);
    QVariantMap manifestBody(const QString& build, const QString& semver, const QString& osversion,
                             const QString& productCode, const QVariantList& installedPackages) const;
    QVariantMap installedEntry(const QString& name, const QString& semver) const;

    std::optional<QString> text(const std::optional<QString>& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    void setText(std::optional<QString>& field, const std::optional<QString>& value) {
        std::lock_guard lock(mutex_);
        field = value;
    }

    mutable std::mutex mutex_;
    std::optional<QString> palomirToken_;
    std::optional<QString> channel_ = QStringLiteral("release");
    std::optional<QString> userAgent_;
};

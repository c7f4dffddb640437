/*
 * Asks the update manifest whether a newer agent, user agent or plugin is offered, and hands the
 * caller the answer with the download URL added. Each check builds a body with manifestBody and
 * gives postManifestRequest a closure that judges the answer through one of the two parse methods.
 * Those rely on firstOffer and downloadURL, where a missing key or a value of the wrong type
 * counts as no offer. The completion gets 200 only when there is something to download. The
 * closures hold a pointer to the service, so it must outlive its requests.
 */
#include "plugins/OrvestaPalomirWebService.h"

#include <QHostAddress>
#include <QUrl>

#include "foundation/Redaction.h"
#include "foundation/SemanticVersion.h"
#include "foundation/SystemLogger.h"
#include "inventory/MachineInfo.h"

namespace {

constexpr double kManifestTimeoutSeconds = 120;
constexpr double kManifestDeadlineSeconds = 180;
const QString kProduct = QStringLiteral("zul-mac");
const QString kBuild = QStringLiteral("common");
// Sent as the request's "semver" by the user agent and plugin checks; the installed versions
// travel in "installed_packages".
const QString kDefaultSemver = QStringLiteral("1.5.0");

std::optional<QVariantMap> mapValue(const QVariant& value) {
    // The type is checked because toMap turns any other value into an empty map, which would look
    // like a dictionary that is present.
    if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
    return value.toMap();
}

// The first entry of a list that is a dictionary.
std::optional<QVariantMap> firstMap(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList list = value.toList();
    if (list.isEmpty()) return std::nullopt;
    // Only the first entry is looked at: a list whose first entry is a number gives nothing, even
    // if a dictionary follows.
    return mapValue(list.first());
}

std::optional<QString> textValue(const QVariantMap& map, const QString& key) {
    const QVariant value = map.value(key);
    // No conversion is made: a version sent as the number 2 counts as missing, not as "2".
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

bool isLoopbackHTTP(const QString& url) {
    if (!url.startsWith(QLatin1String("http://"))) return false;
    const QString host = QUrl(url).host().toLower();
    // The whole host is compared, so a longer name that merely begins with "localhost" does not
    // pass. Names are not resolved: apart from "localhost", only a literal loopback address, IPv4
    // or IPv6, is accepted.
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

// The offered package's download URL, "https://" put in front unless it begins with it; an http
// URL is kept as it is only for a loopback host. Nothing when there is no URL.
std::optional<QString> downloadURL(const QVariantMap& available) {
    const std::optional<QVariantMap> fileHash = mapValue(available.value(QStringLiteral("file_hash")));
    if (!fileHash) return std::nullopt;
    const std::optional<QString> url = textValue(*fileHash, QStringLiteral("url"));
    if (!url || url->isEmpty()) return std::nullopt;
    if (url->startsWith(QLatin1String("https://")) || isLoopbackHTTP(*url)) return *url;
    return QStringLiteral("https://") + *url;
}

}  // namespace

// Follows manifest, packages[0], available_packages[0] and stops at the first step that is missing
// or empty. Further packages in the answer are not considered. Both levels are returned because
// the plugin check takes the name from the package and the version and URL from the available
// entry.
std::optional<OrvestaPalomirWebService::Offer> OrvestaPalomirWebService::firstOffer(const QVariantMap& response) {
    const std::optional<QVariantMap> manifest = mapValue(response.value(QStringLiteral("manifest")));
    if (!manifest) return std::nullopt;
    const std::optional<QVariantMap> package = firstMap(manifest->value(QStringLiteral("packages")));
    if (!package) return std::nullopt;
    const std::optional<QVariantMap> available = firstMap(package->value(QStringLiteral("available_packages")));
    if (!available) return std::nullopt;
    return Offer{*package, *available};
}

OrvestaPalomirWebService& OrvestaPalomirWebService::instance() {
    static OrvestaPalomirWebService* service = new OrvestaPalomirWebService;  // kept for the process
    return *service;
}

OrvestaPalomirWebService::OrvestaPalomirWebService() : OrvestaPalomirWebService(readConfiguration()) {}

OrvestaPalomirWebService::OrvestaPalomirWebService(const Configuration& configuration)
    : PalomirService(configuration), palomirToken_(configuration.token) {}

// The agent, user agent and plugin manifests share one address; what is being asked for is told by
// the body alone. Other methods are left to the base class.
std::optional<QString> OrvestaPalomirWebService::urlForMethod(qint64 method) const {
    switch (method) {
    case PalomirMethodAgentManifest:
    case PalomirMethodAgentManifestOther:
    case PalomirMethodUserAgentManifest:
    case PalomirMethodPluginManifest:
    case PalomirMethodPluginManifestOther: return endpoint() + QStringLiteral("/api/v1/updates/manifest");
    default: return PalomirService::urlForMethod(method);
    }
}

// ---- Checks ------------------------------------------------------------------------------------

QVariantMap OrvestaPalomirWebService::manifestBody(const QString& build, const QString& semver, const QString& osversion,
                                                   const QString& productCode, const QVariantList& installedPackages) const {
    // The packages listed here are what the server learns about the installation. The installation
    // token comes from the hardware UUID, so requests from one machine carry the same token.
    return {{QStringLiteral("product"), productCode},
            {QStringLiteral("build"), build},
            {QStringLiteral("semver"), semver},
            {QStringLiteral("os_version"), osversion},
            {QStringLiteral("installation_token"), getInstallationToken()},
            {QStringLiteral("installed_packages"), installedPackages}};
}

QVariantMap OrvestaPalomirWebService::installedEntry(const QString& name, const QString& semver) const {
    QVariantMap entry{{QStringLiteral("name"), name}, {QStringLiteral("semver"), semver}};
    // With no channel set, the key is left out, not sent empty.
    if (const std::optional<QString> current = channel()) entry.insert(QStringLiteral("channel"), *current);
    return entry;
}

bool OrvestaPalomirWebService::checkUpdatedAgent(const QString& version, const QString& semver, CheckCompletion callback) {
    // The two versions have different uses: version goes into the request as its "semver", while
    // semver is the installed version that is listed and that the offer must exceed.
    return checkUpdatedAgent(kProduct, kBuild, version, semver, getOSVersion(), kProduct,
                             {installedEntry(QStringLiteral("zul.mac.daemon"), semver)}, std::move(callback));
}

bool OrvestaPalomirWebService::checkUpdatedUserAgent(const QString&, const QString& semver, CheckCompletion callback) {
    // The request's own "semver" is the fixed default here. The user agent's version is used for
    // the installed entry and for the comparison with the offer.
    return checkUpdatedAgent(kProduct, kBuild, kDefaultSemver, semver, getOSVersion(), kProduct,
                             {installedEntry(QStringLiteral("zul.mac.useragent"), semver)}, std::move(callback));
}

bool OrvestaPalomirWebService::checkUpdatedAgent(const QString&, const QString& build, const QString& semver,
                                                 const QString& agentVersion, const QString& osversion,
                                                 const QString& productCode, const QVariantList& installedPackages,
                                                 CheckCompletion completion) {
    const QVariantMap body = manifestBody(build, semver, osversion, productCode, installedPackages);
    // Holds its own copy of agentVersion because it runs when the answer arrives, after this
    // method has returned.
    auto offer = [this, agentVersion](const QVariantMap& response) -> std::optional<QVariantMap> {
        QString url, version;
        if (!parseCheckUpdatedAgentResponse(response, agentVersion, &url, &version)) return std::nullopt;
        QVariantMap answer = response;
        // Put at the top level of a copy of the answer, replacing any keys of the same names, so
        // that the completion need not know how the manifest is nested.
        answer.insert(QStringLiteral("url"), url);
        answer.insert(QStringLiteral("version"), version);
        return answer;
    };
    return postManifestRequest(PalomirMethodAgentManifest, QStringLiteral("checkUpdatedAgent"), body, std::move(offer),
                               UpdateStatusNoAgentUpdate, std::move(completion));
}

bool OrvestaPalomirWebService::checkUpdatedPlugin(const QString&, const QVariantList& packages, bool update,
                                                  CheckCompletion callback) {
    return checkUpdatedPlugin(kProduct, kBuild, kDefaultSemver, getOSVersion(), kProduct, packages, update, std::move(callback));
}

bool OrvestaPalomirWebService::checkUpdatedPlugin(const QString&, const QString& build, const QString& semver,
                                                  const QString& osversion, const QString& productCode,
                                                  const QVariantList& installedPackages, bool update,
                                                  CheckCompletion completion) {
    const QVariantMap body = manifestBody(build, semver, osversion, productCode, installedPackages);
    // For an update the installed list is kept for the version comparison. Otherwise nothing is
    // passed, and any offer with a usable URL is accepted whatever its version.
    const std::optional<QVariantList> installed = update ? std::optional<QVariantList>(installedPackages) : std::nullopt;
    auto offer = [this, installed](const QVariantMap& response) -> std::optional<QVariantMap> {
        QString url;
        if (!parseCheckUpdatedPluginResponse(response, installed, &url)) return std::nullopt;
        QVariantMap answer = response;
        answer.insert(QStringLiteral("url"), url);
        return answer;
    };
    return postManifestRequest(PalomirMethodPluginManifest, QStringLiteral("checkUpdatedPlugin"), body, std::move(offer),
                               UpdateStatusNoPluginUpdate, std::move(completion));
}

// Shared by the agent and plugin checks, which differ in the offer closure and in the status that
// stands for "nothing offered". The result arrives only through the completion, and true means
// just that the request was handed on.
bool OrvestaPalomirWebService::postManifestRequest(qint64 method, const QString& checkName, const QVariantMap& body,
                                                   std::function<std::optional<QVariantMap>(const QVariantMap&)> offer,
                                                   qint64 nothingOffered, CheckCompletion completion) {
    SystemLogger& log = SystemLogger::instance();
    const QString url = urlForMethod(method).value_or(QString());
    log.info(QStringLiteral("OrvestaPalomirWebService: %1:"), checkName);
    log.info(QStringLiteral("OrvestaPalomirWebService: URL: %1"), WebService::displayURL(QUrl(url)));
    // The body holds the installation token, so it is logged in redacted form.
    log.info(QStringLiteral("OrvestaPalomirWebService: parameters: %1"), Redaction::redactDictionary(body));

    QVariantMap headers = requestHeaders(palomirToken().value_or(QString()));
    if (const std::optional<QString> agent = userAgent()) headers.insert(QStringLiteral("User-Agent"), *agent);
    const QString errorLine = QStringLiteral("OrvestaPalomirWebService: %1 error - status code: %2: %3");
    postRequest(url, headers, body, kManifestTimeoutSeconds, Bounds(kDefaultAnswerLimit, kManifestDeadlineSeconds),
                [checkName, errorLine, offer = std::move(offer), nothingOffered, completion = std::move(completion)](
                    qint64 status, const std::optional<QVariant>& response, const std::optional<QVariantMap>&) {
                    // An answer that is not a dictionary is treated like no answer, so the
                    // completion gets a dictionary or nothing.
                    const std::optional<QVariantMap> answer = response ? mapValue(*response) : std::nullopt;
                    // Only 200 counts as success. Another status, 204 included, is logged as an
                    // error and passed on unchanged with whatever dictionary came with it.
                    if (status != 200) {
                        SystemLogger::instance().error(errorLine, checkName, status,
                                                       answer ? std::optional(Redaction::redactDictionary(*answer)) : std::nullopt);
                        if (completion) completion(status, answer);
                        return;
                    }
                    const std::optional<QVariantMap> offered = answer ? offer(*answer) : std::nullopt;
                    // A 200 answer without a usable offer is reported with the nothingOffered
                    // status and the unchanged answer, so callers must test the status, not
                    // whether a dictionary is there.
                    if (completion) completion(offered ? 200 : nothingOffered, offered ? offered : answer);
                });
    return true;
}

// ---- Answer rules ------------------------------------------------------------------------------

bool OrvestaPalomirWebService::parseCheckUpdatedPluginResponse(const QVariantMap& response,
                                                               const std::optional<QVariantList>& installedPackages,
                                                               QString* pluginURL) const {
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("OrvestaPalomirWebService: parseCheckUpdatedPluginResponse:"));
    const std::optional<Offer> offer = firstOffer(response);
    if (!offer) return false;
    // An empty list is treated like no list: with nothing to compare against, the offer goes
    // straight to the URL step.
    if (installedPackages && !installedPackages->isEmpty()) {
        log.info(QStringLiteral("OrvestaPalomirWebService: Checking Palomir response for updated plugin version."));
        // Only the first installed package is compared, matching the single package that
        // firstOffer takes from the answer.
        const QVariantMap installed = installedPackages->first().toMap();
        const std::optional<QString> installedName = textValue(installed, QStringLiteral("name"));
        const std::optional<QString> offeredName = textValue(offer->package, QStringLiteral("name"));
        const QString installedSemver = textValue(installed, QStringLiteral("semver")).value_or(QString());
        const std::optional<QString> offeredSemver = textValue(offer->available, QStringLiteral("semver"));
        // Installed 1.2.0 and offered 1.3.0 under the same name is an update. Offered 1.2.0, a
        // package of another name, or an offer without a name or version is not.
        const bool newer = installedName && offeredName && *installedName == *offeredName && offeredSemver &&
                           installedSemver != *offeredSemver && SemanticVersion::precedes(installedSemver, *offeredSemver);
        if (!newer) return false;
    }
    log.info(QStringLiteral("OrvestaPalomirWebService: Parsing plugin download URL..."));
    const std::optional<QString> url = downloadURL(offer->available);
    if (!url) {
        log.error(QStringLiteral("OrvestaPalomirWebService: Could not parse plugin download URL from Palomir response!"));
        return false;
    }
    log.info(QStringLiteral("OrvestaPalomirWebService: Plugin download URL: %1"), WebService::displayURL(QUrl(*url)));
    // Written only on success, so a false result leaves the caller's string untouched; a null
    // pointer asks for the verdict alone.
    if (pluginURL) *pluginURL = *url;
    return true;
}

// Unlike the plugin check, this one always compares versions and does not look at the package's
// name.
bool OrvestaPalomirWebService::parseCheckUpdatedAgentResponse(const QVariantMap& response, const QString& agentVersion,
                                                              QString* agentURL, QString* updateVersion) const {
    const std::optional<Offer> offer = firstOffer(response);
    if (!offer) return false;
    const QString offered = textValue(offer->available, QStringLiteral("semver")).value_or(QString());
    // With 1.5.0 installed, an offered 1.6.0 goes on to the URL step, while an offered 1.4.0 ends
    // here, so the agent is not moved back to an older version.
    if (!SemanticVersion::precedes(agentVersion, offered)) return false;
    const std::optional<QString> url = downloadURL(offer->available);
    if (!url) return false;
    // Both outputs are set only after the version and the URL have passed, so the caller never
    // sees one without the other.
    if (agentURL) *agentURL = *url;
    if (updateVersion) *updateVersion = offered;
    return true;
}

// The prefix marks the kind of identifier that follows it.
QString OrvestaPalomirWebService::getInstallationToken() const {
    return QStringLiteral("local_uuid:") + MachineInfo::getHardwareUUID();
}

QString OrvestaPalomirWebService::getOSVersion() const { return MachineInfo::getOSVersion(); }

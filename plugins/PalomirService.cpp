/*
 * Works out where the update service is and builds its URLs from that. Construction reads the
 * configuration once: the build's endpoint first, then the install folder's file laid over it line
 * by line. The resulting endpoint is const, so the URL methods and the health check read it from
 * any thread without a lock. The signatures URL can change later, and mutex_ guards both its
 * getter and its setter.
 */
#include "plugins/PalomirService.h"

#include "BuildConfig.h"
#include "foundation/FolderPaths.h"
#include "foundation/RootOnlyFile.h"
#include "foundation/StrictUtf8.h"
#include "foundation/SystemLogger.h"
#include "platform/Bundle.h"

namespace {

constexpr qint64 kMaxConfigurationBytes = 64 * 1024;

QString withoutTrailingSlashes(QString url) {
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

}  // namespace

const QString PalomirService::kConfigurationFileName = QStringLiteral("update_service.txt");

PalomirService::Configuration PalomirService::readConfiguration() {
    // The build's endpoint without a token is the starting point, so each early return below gives
    // exactly that.
    Configuration configuration{withoutTrailingSlashes(QString::fromUtf8(BuildConfig::kUpdateServiceUrl)), std::nullopt};
    const QString path = FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QLatin1Char('/') + kConfigurationFileName;
    const RootOnlyFile::Contents contents = RootOnlyFile::read(path, kMaxConfigurationBytes);
    // A missing file is an ordinary case and stays silent; any other unusable file gets an error
    // line.
    if (contents.status == RootOnlyFile::Status::Missing) return configuration;
    // Null stands for two failures, a refused read and bytes that are not UTF-8; the log line
    // tells them apart by asking contents.ok() again.
    const std::optional<QString> text = contents.ok() ? StrictUtf8::decode(contents.bytes) : std::nullopt;
    if (!text) {
        SystemLogger::instance().error(QStringLiteral("PalomirService: %1 is not used: %2"), kConfigurationFileName,
                                       contents.ok() ? QStringLiteral("not UTF-8 text") : RootOnlyFile::statusText(contents.status));
        return configuration;
    }
    for (const QString& rawLine : text->split(QLatin1Char('\n'))) {
        // Trimming also removes the "\r" of a CRLF line. The key must then start the line exactly:
        // "url = x" is ignored. When a key is repeated, the later line wins.
        const QString line = rawLine.trimmed();
        if (line.startsWith(QLatin1String("url="))) {
            // "url=host//" gives "host". A value that is empty, or nothing but slashes, leaves the
            // endpoint as it was.
            const QString url = withoutTrailingSlashes(line.mid(4).trimmed());
            if (!url.isEmpty()) configuration.endpoint = url;
        } else if (line.startsWith(QLatin1String("token="))) {
            const QString token = line.mid(6).trimmed();
            // Unlike an empty url, an empty token does count: it clears a token that an earlier
            // line set.
            configuration.token = token.isEmpty() ? std::nullopt : std::optional<QString>(token);
        }
    }
    return configuration;
}

PalomirService& PalomirService::instance() {
    static PalomirService* service = new PalomirService;  // kept for the process: workers may still use it at exit
    return *service;
}

PalomirService::PalomirService() : PalomirService(readConfiguration()) {}

// Takes just the endpoint; the token is not stored in this class.
PalomirService::PalomirService(const Configuration& configuration) : endpoint_(configuration.endpoint) {}

std::optional<QString> PalomirService::urlForMethod(qint64 method) const {
    switch (method) {
    case PalomirMethodManifestJSON: return endpoint_ + QStringLiteral("/api/v1/updates/manifest.json");
    case PalomirMethodHealth: return endpoint_ + QStringLiteral("/api/v1/health.json");
    default: return std::nullopt;
    }
}

bool PalomirService::canConnectToService() {
    SystemLogger& log = SystemLogger::instance();
    // urlForMethod is virtual, so a subclass can redirect the health check; a null answer becomes
    // an empty URL.
    const QString url = urlForMethod(PalomirMethodHealth).value_or(QString());
    log.debug(QStringLiteral("PalomirService: canConnectToService: Calling health check with URL=%1"), WebService::displayURL(QUrl(url)));
    const bool healthy = healthCheckStatus(url);
    log.debug(healthy ? QStringLiteral("PalomirService: healthCheckStatus: success") : QStringLiteral("PalomirService: healthCheckStatus: failed"));
    return healthy;
}

QString PalomirService::getProductSemver() const { return Bundle::mainBundle().shortVersionString().value_or(QString()); }

std::optional<QString> PalomirService::signaturesUpdateURL() const {
    // Held while the text is copied out, so that a setter on another thread cannot change it
    // midway.
    std::lock_guard lock(mutex_);
    return signaturesUpdateURL_;
}

void PalomirService::setSignaturesUpdateURL(const std::optional<QString>& url) {
    std::lock_guard lock(mutex_);
    signaturesUpdateURL_ = url;
}

// The base client of the update service: the service's endpoint, the URL of each method code and
// the health check.
//
// The endpoint (scheme and host, no trailing "/") and the access token come from the root-only
// file "update_service.txt" in the install folder, read once when the client is made: a line
// "url=<endpoint>" and a line "token=<token>". Without the file, or without a url line, the
// endpoint is the build's KELVORA_UPDATE_SERVICE_URL; without a token line there is no token. A
// file that fails the root-only checks is not used at all.
#pragma once

#include <QString>
#include <atomic>
#include <mutex>
#include <optional>

#include "cloud/WebService.h"

// The method codes of the update service.
enum PalomirMethod : qint64 {
    PalomirMethodManifestJSON = 0,
    PalomirMethodHealth = 1,
    PalomirMethodAgentManifest = 300,
    PalomirMethodAgentManifestOther = 310,
    PalomirMethodUserAgentManifest = 350,
    PalomirMethodPluginManifest = 400,
    PalomirMethodPluginManifestOther = 401,
};

class PalomirService : public WebService {
public:
    // Where the endpoint and the token come from (see above).
    struct Configuration {
        QString endpoint;
        std::optional<QString> token;
    };
    static const QString kConfigurationFileName;  // "update_service.txt"
    // The configuration as the install folder and the build give it. Writes an error line when the
    // file is there but cannot be used.
    static Configuration readConfiguration();

    static PalomirService& instance();

    // A client of the configuration that readConfiguration gives, or of the one passed.
    PalomirService();
    explicit PalomirService(const Configuration& configuration);

    // The service's base URL, without a trailing "/".
    QString endpoint() const { return endpoint_; }

    // 0: the endpoint and "/api/v1/updates/manifest.json"; 1: "/api/v1/health.json"; nothing for
    // any other code.
    virtual std::optional<QString> urlForMethod(qint64 method) const;
    // Whether the service's health page answers "ok" (blocks the caller).
    bool canConnectToService() override;
    // The daemon's short version text.
    QString getProductSemver() const;

    qint32 palomirUpdateCallMethod() const { return palomirUpdateCallMethod_.load(); }
    void setPalomirUpdateCallMethod(qint32 method) { palomirUpdateCallMethod_.store(method); }
    std::optional<QString> signaturesUpdateURL() const;
    void setSignaturesUpdateURL(const std::optional<QString>& url);

private:
    const QString endpoint_;
    std::atomic<qint32> palomirUpdateCallMethod_{0};
    mutable std::mutex mutex_;
    std::optional<QString> signaturesUpdateURL_;
};

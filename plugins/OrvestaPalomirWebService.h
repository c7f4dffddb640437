// The client of the update service: one shared instance for the life of the process. The
// settings store hands it the configured update channel whenever it loads; the plugin manager
// and the package updaters read it.
#pragma once

#include <QMutex>
#include <QString>
#include <optional>

class OrvestaPalomirWebService {
public:
    static OrvestaPalomirWebService& instance();

    // The update channel ("dev", "test", "beta" or "release"); "release" at creation.
    std::optional<QString> channel() const;
    void setChannel(const std::optional<QString>& channel);
    // The agent's user-agent text, given by the controller at start-up; nullopt until then.
    std::optional<QString> userAgent() const;
    void setUserAgent(const std::optional<QString>& userAgent);

private:
    OrvestaPalomirWebService() = default;

    mutable QMutex mutex_;
    std::optional<QString> channel_ = QStringLiteral("release");
    std::optional<QString> userAgent_;
};

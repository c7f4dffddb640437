// The client of the update service: one shared instance for the life of the process. The
// settings store hands it the configured update channel whenever it loads; the plugin manager
// and the package updaters read it.
#pragma once

#include <QString>
#include <mutex>
#include <optional>

class OrvestaPalomirWebService {
public:
    static OrvestaPalomirWebService& instance();

    // The update channel ("dev", "test", "beta" or "release"); "release" at creation.
    std::optional<QString> channel() const;
    void setChannel(const std::optional<QString>& channel);

private:
    OrvestaPalomirWebService() = default;

    mutable std::mutex mutex_;
    std::optional<QString> channel_ = QStringLiteral("release");
};

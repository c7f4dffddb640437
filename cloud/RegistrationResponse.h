// The answer to a registration request, for plugins: the console's tokens. Nothing in the daemon
// sets or reads it. The field is guarded by the record's lock; the getter gives a copy.
#pragma once

#include <QVariantMap>
#include <mutex>
#include <optional>

// The tokens of a registration answer, by name.
using APITokens = QVariantMap;

class RegistrationResponse {
public:
    RegistrationResponse() = default;
    RegistrationResponse(const RegistrationResponse&) = delete;
    RegistrationResponse& operator=(const RegistrationResponse&) = delete;

    std::optional<APITokens> apiTokens() const {
        std::lock_guard lock(mutex_);
        return apiTokens_;
    }
    void setApiTokens(const std::optional<APITokens>& value) {
        std::lock_guard lock(mutex_);
        apiTokens_ = value;
    }

private:
    mutable std::mutex mutex_;
    std::optional<APITokens> apiTokens_;
};

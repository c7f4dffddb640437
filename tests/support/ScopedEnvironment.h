// Environment variables for one test: set or unset while the object lives, each given back its
// former value (or unset again) afterwards.
#pragma once

#include <QByteArray>
#include <QList>
#include <optional>
#include <utility>

namespace TestSupport {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (auto it = saved_.crbegin(); it != saved_.crend(); ++it) apply(it->first, it->second);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    // Sets the variable, or unsets it for nothing.
    void set(const char* name, const std::optional<QByteArray>& value) {
        saved_.append({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        apply(name, value);
    }

private:
    static void apply(const char* name, const std::optional<QByteArray>& value) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }

    QList<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

}  // namespace TestSupport

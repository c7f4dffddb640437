// Launch jobs for tests, and the systemctl lines they would run.
// - RecordingSystemctlRunner acts or not as the test says and keeps each line it was given,
//   answering with the failure the test set (none at first).
// - RecordingLaunchJobControl keeps each operation as a line ("add com.x agent") and the jobs it
//   was handed, answering with the result the test set for that operation; a test may also have it
//   raise an exception. While a ScopedLaunchJobControl lives, LaunchJobControl::current() is the
//   control it was given.
#pragma once

#include <QHash>
#include <QList>
#include <QStringList>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/LaunchJobControl.h"
#include "platform/SystemctlRunner.h"

namespace TestSupport {

class RecordingSystemctlRunner : public SystemctlRunner {
public:
    explicit RecordingSystemctlRunner(bool acting = true) : acting_(acting) {}

    bool acts() const override { return acting_; }
    bool run(const QStringList& arguments, QString* error) override {
        std::lock_guard lock(mutex_);
        lines_.append(QStringLiteral("systemctl ") + arguments.join(QLatin1Char(' ')));
        if (!failure_) return true;
        if (error) *error = *failure_;
        return false;
    }

    QStringList lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Every later line fails with the text; nullopt lets them succeed again.
    void setFailure(const std::optional<QString>& failure) {
        std::lock_guard lock(mutex_);
        failure_ = failure;
    }

private:
    const bool acting_;
    mutable std::mutex mutex_;
    QStringList lines_;
    std::optional<QString> failure_;
};

class RecordingLaunchJobControl : public LaunchJobControl {
public:
    // What an operation ("add", "load", "unload", "remove") answers: success, a failure with its
    // error, or an exception with that text.
    struct Answer {
        bool ok = true;
        QString error;
        bool raise = false;
    };

    bool add(const QVariantMap& job, LaunchDomain domain, QString* error) override {
        return record(QStringLiteral("add"), job.value(QStringLiteral("Label")).toString(), domain, error, job);
    }
    bool load(const QVariantMap& job, LaunchDomain domain, QString* error) override {
        return record(QStringLiteral("load"), job.value(QStringLiteral("Label")).toString(), domain, error, job);
    }
    bool unload(const QString& label, LaunchDomain domain, QString* error) override {
        return record(QStringLiteral("unload"), label, domain, error, {});
    }
    bool remove(const QString& label, LaunchDomain domain, QString* error) override {
        return record(QStringLiteral("remove"), label, domain, error, {});
    }

    void setAnswer(const QString& operation, const Answer& answer) {
        std::lock_guard lock(mutex_);
        answers_.insert(operation, answer);
    }
    QStringList lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The job descriptions handed to add and load, in order.
    QList<QVariantMap> jobs() const {
        std::lock_guard lock(mutex_);
        return jobs_;
    }

private:
    bool record(const QString& operation, const QString& label, LaunchDomain domain, QString* error,
                const QVariantMap& job) {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            lines_.append(operation + QLatin1Char(' ') + label + QLatin1Char(' ') +
                          (domain == LaunchDomain::Agent ? QStringLiteral("agent") : QStringLiteral("daemon")));
            if (!job.isEmpty()) jobs_.append(job);
            answer = answers_.value(operation);
        }
        if (answer.raise) throw std::runtime_error(answer.error.toStdString());
        if (!answer.ok && error) *error = answer.error;
        return answer.ok;
    }

    mutable std::mutex mutex_;
    QHash<QString, Answer> answers_;
    QStringList lines_;
    QList<QVariantMap> jobs_;
};

class ScopedLaunchJobControl {
public:
    explicit ScopedLaunchJobControl(std::shared_ptr<LaunchJobControl> control) {
        LaunchJobControl::setCurrentForTesting(std::move(control));
    }
    ~ScopedLaunchJobControl() { LaunchJobControl::setCurrentForTesting(nullptr); }
    ScopedLaunchJobControl(const ScopedLaunchJobControl&) = delete;
    ScopedLaunchJobControl& operator=(const ScopedLaunchJobControl&) = delete;
};

}  // namespace TestSupport

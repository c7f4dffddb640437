// Records the calls of a web-service completion for one test: how many, on which thread, and
// the values of the last one.
#pragma once

#include <QCoreApplication>
#include <QThread>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "cloud/WebService.h"
#include "support/TestSupport.h"

namespace TestSupport {

struct CompletionRecorder {
    int calls = 0;
    bool offMainThread = false;
    qint64 status = -1;
    std::optional<QVariant> response;
    std::optional<QVariantMap> headers;

    WebService::Completion completion() {
        return [this](qint64 s, const std::optional<QVariant>& r) { record(s, r, std::nullopt); };
    }
    WebService::PostCompletion postCompletion() {
        return [this](qint64 s, const std::optional<QVariant>& r, const std::optional<QVariantMap>& h) { record(s, r, h); };
    }
    // Turns the event loop until the completion has been called.
    bool wait(int timeoutMs = 15000) {
        return waitUntil([this] { return calls > 0; }, timeoutMs);
    }
    // The value of an answer header, its name compared without regard to case.
    std::optional<QString> header(const QString& name) const {
        if (!headers) return std::nullopt;
        for (auto it = headers->cbegin(); it != headers->cend(); ++it)
            if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value().toString();
        return std::nullopt;
    }

private:
    void record(qint64 s, const std::optional<QVariant>& r, const std::optional<QVariantMap>& h) {
        ++calls;
        offMainThread = offMainThread || QThread::currentThread() != QCoreApplication::instance()->thread();
        status = s;
        response = r;
        headers = h;
    }
};

}  // namespace TestSupport

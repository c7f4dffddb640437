// The diagnostic package upload of the console API client. Its answer is read for an error
// document only: at most kUploadAnswerLimit (64 KiB); past it the upload counts as unanswered.
// The whole upload, answer included, ends within deadlineForSize of the file's size.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThreadPool>

#include "cloud/OrvestaWebService.h"
#include "cloud/UploadErrorDocument.h"
#include "foundation/AgentClock.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"

namespace {

// A text of the answer made one log line: its line breaks become blanks.
QString oneLine(QString text) {
    for (QChar& c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
    return text;
}

// Logs the code and message of the XML error document of a refused upload; a body that holds
// none writes nothing.
void logErrorDocument(const QByteArray& body) {
    const std::optional<UploadErrorDocument> error = UploadErrorDocument::read(body);
    if (!error) return;
    SystemLogger::instance().error(QStringLiteral("Diagnostic file upload error: %1 - %2"), oneLine(error->code),
                                   oneLine(error->message));
}

// The file name as the quoted "filename" parameter of a form-data part (RFC 7578, in the form
// browsers send it): '"', '\\', CR, LF and the other control characters are percent-encoded, so
// that no name ends the quoted text or the header line; everything else is sent as it is (UTF-8).
QString quotedFileName(const QString& name) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : name) {
        const char16_t code = c.unicode();
        if (code == u'"' || code == u'\\' || code < 0x20 || code == 0x7f)
            quoted += QLatin1Char('%') + QString::number(code, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + QLatin1Char('"');
}

}  // namespace

std::optional<QNetworkRequest> OrvestaWebService::buildDiagnosticsFileUploadRequest(const QString& url,
                                                                                    const QString& fileName) const {
    const QVariantMap headers{
        {QStringLiteral("Content-Type"), QStringLiteral("application/zip")},
        {QStringLiteral("Content-Disposition"),
         QStringLiteral("form-data; name=\"DiagnosticsFile\"; filename=") + quotedFileName(PathCodec::display(fileName))}};
    std::optional<QNetworkRequest> request = networkRequest(QUrl(url), headers);
    // The upload address is the console's choice, used as it is: no redirect leads it elsewhere.
    if (request) request->setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

bool OrvestaWebService::uploadDiagnosticDataFile(const QString& url, const QString& filePath, UploadCompletion callback) {
    SystemLogger& log = SystemLogger::instance();
    const QUrl address(url);
    // Anything but https (or http to this machine) would send the package in the clear, or
    // through another scheme's handler (file: writes a local file).
    if (!isAllowedURL(address)) {
        log.error(QStringLiteral("OrvestaWebService: The upload address is not allowed: %1"), displayURL(address));
        return false;
    }
    auto file = std::make_unique<QFile>();
    if (!FileSystemCalls::openRegularFile(filePath, *file)) {
        log.error(QStringLiteral("OrvestaWebService: Could not load file data for upload: %1"), PathCodec::display(filePath));
        return false;
    }
    const std::optional<QNetworkRequest> request = buildDiagnosticsFileUploadRequest(url, QFileInfo(filePath).fileName());
    QCoreApplication* app = QCoreApplication::instance();
    if (!request || !app) return false;

    // The network manager lives on the main thread; the file goes there with the request.
    const double deadline = deadlineForSize(file->size());
    file->moveToThread(app->thread());
    QFile* body = file.release();
    const bool handedOn = QMetaObject::invokeMethod(
        app,
        [body, request = *request, deadline, deadlineClock = clock(), callback = std::move(callback)] {
            QNetworkReply* reply = mainThreadManager().put(request, body);
            body->setParent(reply);
            // Why the upload was ended from this side, when it was.
            auto ended = std::make_shared<std::optional<QString>>();
            const auto end = [reply, ended](const QString& reason) {
                if (!*ended) *ended = reason;
                reply->abort();
            };
            const QString late = QStringLiteral("the upload did not end within its deadline of %1 s").arg(deadline);
            auto timer = std::make_shared<AgentClock::Timer>(deadlineClock->singleShot(deadline, [end, late] { end(late); }, reply));
            QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [end, ended](qint64 received, qint64) {
                if (received > kUploadAnswerLimit && !*ended)
                    end(QStringLiteral("the answer passed its cap of %1 bytes").arg(kUploadAnswerLimit));
            });
            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, callback, ended, timer] {
                timer->cancel();
                const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                const bool responded = !*ended && !transferFailed(reply);
                const qint64 status = responded ? statusAttribute.toLongLong() : 0;
                const QByteArray answer = responded && reply->isOpen() ? reply->readAll() : QByteArray();
                const std::optional<QString> error = responded ? std::nullopt
                                                     : *ended  ? *ended
                                                               : std::optional<QString>(reply->errorString());
                reply->deleteLater();
                QThreadPool::globalInstance()->start([status, answer, error, callback] {
                    const bool succeeded = status >= 200 && status < 300;
                    if (!succeeded) logErrorDocument(answer);
                    if (callback) callback(succeeded ? 200 : 500, error);
                });
            });
        },
        Qt::QueuedConnection);
    if (!handedOn) delete body;
    return handedOn;
}

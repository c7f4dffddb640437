/*
 * Starts the update service peer through the console's protected constructor, with the folder of
 * files as its extra argument. The answers that send a file begin as fileAnswer() and add the keys
 * that make the transfer misbehave.
 */
#include "support/TestUpdateService.h"

namespace TestSupport {

TestUpdateService::TestUpdateService(const QString& filesFolder, const QVariantMap& script, Tls tls)
    : TestConsole(QStringLiteral("tests/peers/update_service.py"), {QStringLiteral("--files"), filesFolder}, script, tls) {}

QVariantMap TestUpdateService::fileAnswer(const QString& name) {
    return {{QStringLiteral("file"), name},
            {QStringLiteral("headers"), QVariantMap{{QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")}}}};
}

// "unsized" leaves out the length, so the client cannot tell beforehand how much will come.
QVariantMap TestUpdateService::floodAnswer(const QString& name, qint64 bytes) {
    QVariantMap answer = fileAnswer(name);
    answer.insert(QStringLiteral("unsized"), true);
    answer.insert(QStringLiteral("flood"), bytes);
    return answer;
}

QVariantMap TestUpdateService::cutAnswer(const QString& name, int bytes) {
    QVariantMap answer = fileAnswer(name);
    answer.insert(QStringLiteral("cut"), bytes);
    return answer;
}

QVariantMap TestUpdateService::stalledAnswer(const QString& name, int bytes) {
    QVariantMap answer = fileAnswer(name);
    answer.insert(QStringLiteral("stall"), bytes);
    return answer;
}

// Hides TestConsole::dripAnswer(), which takes its arguments the other way round and a rate
// instead of a pause: 0.5 here matches 2 bytes a second there.
QVariantMap TestUpdateService::dripAnswer(qint64 length, double secondsPerByte) {
    return {{QStringLiteral("drip_every"), secondsPerByte},
            {QStringLiteral("length"), length},
            {QStringLiteral("headers"), QVariantMap{{QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream")}}}};
}

}  // namespace TestSupport

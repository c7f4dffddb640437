/*
 * Runs a Node server as a child process and exchanges JSON lines with it. What the peer prints
 * comes back through process_ and is filtered by its "event" field, and commands go out as one
 * compact JSON line each. Finishing a command rests on that same filter, by counting "done" lines.
 */
#include "support/PushPeer.h"

#include <QJsonDocument>

#include "foundation/JSONSerialization.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace TestSupport {

PushPeer::PushPeer(Tls tls, int pingIntervalMs, int pingTimeoutMs, int port) : https_(tls != Tls::None) {
    QStringList arguments{sourceDir() + "/tests/peers/socketio/server.js", "--ping-interval", QString::number(pingIntervalMs),
                          "--ping-timeout", QString::number(pingTimeoutMs), "--port", QString::number(port)};
    if (https_) {
        const TestCertificates& certificates = TestCertificates::shared();
        // Returning here leaves the node process unstarted, so the object exists without a peer
        // behind it.
        if (!certificates.ok()) return;
        const TestCertificates::Pair& pair = tls == Tls::Trusted ? certificates.server() : certificates.untrusted();
        arguments << "--cert" << pair.certificate << "--key" << pair.key;
    }
    process_.start("node", arguments);
}

QUrl PushPeer::endpoint(const QString& pathAndQuery) const {
    return QUrl(QString("%1://127.0.0.1:%2%3").arg(https_ ? "https" : "http").arg(process_.port()).arg(pathAndQuery));
}

QList<QVariantMap> PushPeer::seen(const QString& event) {
    QList<QVariantMap> lines;
    for (const QVariantMap& line : process_.jsonLines())
        if (line.value("event") == event) lines.append(line);
    return lines;
}

bool PushPeer::waitFor(const QString& event, int count, int timeoutMs) {
    return waitUntil([&] { return seen(event).size() >= count; }, timeoutMs);
}

bool PushPeer::command(const QVariantMap& command) {
    // Earlier commands leave their "done" lines in the list, so the count is taken before writing:
    // with 2 already there, the wait below is for a third.
    const qsizetype done = seen("done").size();
    const std::optional<QByteArray> line = JSONSerialization::dataWithJSONObject(command, QJsonDocument::Compact);
    // A command that cannot be serialized or written gives false at once, without waiting out the
    // timeout.
    return line && process_.writeLine(*line) && waitFor("done", int(done) + 1);
}

}  // namespace TestSupport

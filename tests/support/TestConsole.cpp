/*
 * Starts a scripted HTTP or HTTPS peer as a child process and reads back what it reports. The
 * script goes out as JSON, first as a program argument and later as a line of input; the peer
 * reports requests, answers and script changes as lines of output. The counting and listing
 * methods go through all those lines afresh at each call, so their results cover the time since
 * the start, not since the last script. The static builders only make maps to put into a script.
 */
#include "support/TestConsole.h"

#include <QJsonDocument>

#include "foundation/JSONSerialization.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace TestSupport {

namespace {

// Compact form keeps the script on one line, which setScript() needs as it sends a script as a
// single line. A map that cannot be turned into JSON becomes an empty script.
QByteArray scriptText(const QVariantMap& script) {
    return JSONSerialization::dataWithJSONObject(script, QJsonDocument::Compact).value_or(QByteArrayLiteral("{}"));
}

}  // namespace

// The map is keyed by the names as received, so a direct lookup would miss "content-type" for
// "Content-Type"; hence the scan. If two names differ only in case, the first in the map's order
// wins.
std::optional<QString> RecordedRequest::header(const QString& name) const {
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value().toString();
    return std::nullopt;
}

TestConsole::TestConsole(const QVariantMap& script, Tls tls, const QStringList& wrapper, const QStringList& arguments)
    : TestConsole(QStringLiteral("tests/peers/console.py"), arguments, script, tls, wrapper) {}

QStringList TestConsole::tokenArguments(double lifetimeSeconds, bool revoke) {
    QStringList arguments{QStringLiteral("--token-lifetime"), QString::number(lifetimeSeconds)};
    if (revoke) arguments << QStringLiteral("--revoke");
    return arguments;
}

QVariantMap TestConsole::gzipBombAnswer(qint64 inflatedBytes) { return {{QStringLiteral("gzip_bomb"), inflatedBytes}}; }

QVariantMap TestConsole::hugeAnswer(qint64 bytes) { return {{QStringLiteral("huge"), bytes}}; }

QVariantMap TestConsole::pageAnswer(int status) {
    return {{QStringLiteral("status"), status}, {QStringLiteral("page"), true}};
}

// The "huge" body of hugeAnswer() with a rate added: dripAnswer(10, 500) asks for 500 bytes at 10
// a second.
QVariantMap TestConsole::dripAnswer(double bytesPerSecond, qint64 bytes) {
    return {{QStringLiteral("huge"), bytes}, {QStringLiteral("drip"), bytesPerSecond}};
}

QVariantMap TestConsole::dripHeadersAnswer(double bytesPerSecond) { return {{QStringLiteral("drip_headers"), bytesPerSecond}}; }

QVariantMap TestConsole::oversizedHeadersAnswer(qint64 bytes) {
    return {{QStringLiteral("header_bytes"), bytes}, {QStringLiteral("body"), QStringLiteral("{}")}};
}

QVariantMap TestConsole::brokenChunkAnswer(const QString& body) {
    return {{QStringLiteral("body"), body}, {QStringLiteral("broken_chunk"), true}};
}

QVariantMap TestConsole::redirectAnswer(const QString& target) { return {{QStringLiteral("redirect"), target}}; }

// Uses the peer's path relative to the source folder. When TLS is asked for and the certificates
// could not be made, it returns without starting a process, so a test checks ok() before it goes
// on.
TestConsole::TestConsole(const QString& peer, const QStringList& peerArguments, const QVariantMap& script, Tls tls,
                         const QStringList& wrapper)
    : https_(tls != Tls::None) {
    QStringList arguments{sourceDir() + QLatin1Char('/') + peer, QStringLiteral("--script"),
                          QString::fromUtf8(scriptText(script))};
    arguments << peerArguments;
    if (https_) {
        const TestCertificates& certificates = TestCertificates::shared();
        if (!certificates.ok()) return;
        // Tls::None cannot get here, so what is neither Trusted nor WrongName is Untrusted.
        const TestCertificates::Pair& pair = tls == Tls::Trusted     ? certificates.server()
                                             : tls == Tls::WrongName ? certificates.wrongName()
                                                                     : certificates.untrusted();
        arguments << QStringLiteral("--cert") << pair.certificate << QStringLiteral("--key") << pair.key;
    }
    if (wrapper.isEmpty()) {
        process_.start(PeerProcess::python3(), arguments);
        return;
    }
    // The wrapper's first item is the program and the rest are its own arguments, followed by
    // python3 and the peer's: {"nsenter", "-n"} runs "nsenter -n python3 <peer> --script ...".
    process_.start(wrapper.constFirst(), wrapper.mid(1) + QStringList{PeerProcess::python3()} + arguments);
}

QVariantMap TestConsole::answer(int status, const QString& body, const QVariantMap& headers) {
    QVariantMap answer{{QStringLiteral("status"), status}, {QStringLiteral("body"), body}};
    if (!headers.isEmpty()) answer.insert(QStringLiteral("headers"), headers);
    return answer;
}

// The path goes in last, so that a percent escape in it, such as %20, is not taken for a place
// marker by a later arg().
QString TestConsole::url(const QString& path) const {
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(https_ ? "https" : "http").arg(port()).arg(path);
}

// Lines without a "method" report other events and are passed over. The body travels as base64,
// which lets any bytes fit into a JSON line.
QList<RecordedRequest> TestConsole::requests() {
    QList<RecordedRequest> requests;
    for (const QVariantMap& line : process_.jsonLines()) {
        if (!line.contains(QStringLiteral("method"))) continue;
        requests.append({line.value(QStringLiteral("method")).toString(), line.value(QStringLiteral("path")).toString(),
                         line.value(QStringLiteral("headers")).toMap(),
                         QByteArray::fromBase64(line.value(QStringLiteral("body")).toString().toLatin1()),
                         line.value(QStringLiteral("open")).toInt()});
    }
    return requests;
}

int TestConsole::requestCount() {
    int count = 0;
    for (const QVariantMap& line : process_.jsonLines()) count += line.contains(QStringLiteral("method"));
    return count;
}

// The details lie in a map of their own under "answered", not at the top of the line as for a
// request.
QList<TestConsole::SentAnswer> TestConsole::answers() {
    QList<SentAnswer> answers;
    for (const QVariantMap& line : process_.jsonLines()) {
        if (!line.contains(QStringLiteral("answered"))) continue;
        const QVariantMap answer = line.value(QStringLiteral("answered")).toMap();
        answers.append({answer.value(QStringLiteral("method")).toString(), answer.value(QStringLiteral("path")).toString(),
                        answer.value(QStringLiteral("status")).toInt()});
    }
    return answers;
}

int TestConsole::countOf(const QString& method, const QString& path) {
    int count = 0;
    for (const RecordedRequest& request : requests()) count += request.method == method && request.path == path;
    return count;
}

// The count runs from the start of the console: after 3 requests, waiting for one more means
// passing 4. The time limit is scaled by waitUntil().
bool TestConsole::waitForRequests(int count, int timeoutMs) {
    return waitUntil([&] { return requestCount() >= count; }, timeoutMs);
}

bool TestConsole::setScript(const QVariantMap& script) {
    if (!process_.writeLine(scriptText(script))) return false;
    // The peer's confirmations all read alike, so they are told apart by number: the second call
    // waits for two such lines and is not content with the first one's. The number rises only once
    // the script has been written.
    const int expected = ++scriptsTaken_;
    return process_.waitForLines(
        [&](const QStringList& lines) { return lines.count(QStringLiteral("{\"event\":\"script\"}")) >= expected; });
}

}  // namespace TestSupport

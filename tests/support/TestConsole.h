// The test console (tests/peers/console.py) for one test: answers from a script, one recorded
// request per line. Main thread only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "support/PeerProcess.h"

namespace TestSupport {

// One request the console received.
struct RecordedRequest {
    QString method;
    QString path;  // with its query
    QVariantMap headers;  // names as received
    QByteArray body;
    // How many requests of this method and path were not yet answered as it came, itself included.
    int open = 0;

    // The value of a header field, its name compared without regard to case; nothing when absent.
    std::optional<QString> header(const QString& name) const;
};

class TestConsole {
public:
    enum class Tls {
        None,       // plain HTTP
        Trusted,    // HTTPS, certificate for 127.0.0.1 and localhost by the test CA
        WrongName,  // HTTPS, certificate for another name by the test CA
        Untrusted,  // HTTPS, certificate for 127.0.0.1 by a CA nobody trusts
    };

    // Starts the console with the script ("METHOD /path" -> list of answers, see console.py);
    // `wrapper` (such as nsenter and its arguments) runs it; `arguments` are console.py's own
    // (tokenArguments).
    explicit TestConsole(const QVariantMap& script = {}, Tls tls = Tls::None, const QStringList& wrapper = {},
                         const QStringList& arguments = {});

    // The arguments that make the console issue tokens of that lifetime itself, revoking those
    // issued before at each registration and refresh when `revoke` is set.
    static QStringList tokenArguments(double lifetimeSeconds, bool revoke);
    // Answers of console.py's own kinds: that many zero bytes gzip-compressed; a plain body of
    // that many bytes; a captive portal's HTML page.
    static QVariantMap gzipBombAnswer(qint64 inflatedBytes);
    static QVariantMap hugeAnswer(qint64 bytes);
    static QVariantMap pageAnswer(int status = 200);
    // Answers that misbehave: a plain body of that many bytes dripped at the rate (bytes a
    // second); header lines dripped at the rate for ever; that many bytes of header lines at
    // once; the body in a chunked encoding broken halfway; a redirect to the target ("loop": to
    // the request's own path).
    static QVariantMap dripAnswer(double bytesPerSecond, qint64 bytes);
    static QVariantMap dripHeadersAnswer(double bytesPerSecond);
    static QVariantMap oversizedHeadersAnswer(qint64 bytes);
    static QVariantMap brokenChunkAnswer(const QString& body);
    static QVariantMap redirectAnswer(const QString& target);

    // One answer of a script.
    static QVariantMap answer(int status, const QString& body = {}, const QVariantMap& headers = {});

    bool ok() const { return process_.port() > 0; }
    int port() const { return process_.port(); }
    // "http://127.0.0.1:<port>" (https with TLS) followed by the path.
    QString url(const QString& path = QStringLiteral("/")) const;

    // The requests received so far, in order, and their number.
    QList<RecordedRequest> requests();
    int requestCount();
    // How many of them had this method and path (with its query).
    int countOf(const QString& method, const QString& path);
    // The answers sent so far, in order: method, path and status.
    struct SentAnswer {
        QString method;
        QString path;
        int status = 0;
    };
    QList<SentAnswer> answers();
    // Turns the event loop until at least `count` requests have arrived.
    bool waitForRequests(int count, int timeoutMs = 5000);
    // Replaces the script (every list starts again at its first answer); true once the console
    // has taken it.
    bool setScript(const QVariantMap& script);

    PeerProcess& process() { return process_; }

protected:
    // Starts another peer built on the console's scripted core: the python3 program (a path
    // under tests/peers) with its own arguments besides the script and the certificate.
    TestConsole(const QString& peer, const QStringList& arguments, const QVariantMap& script, Tls tls,
                const QStringList& wrapper = {});

private:
    PeerProcess process_;
    bool https_ = false;
    int scriptsTaken_ = 0;
};

}  // namespace TestSupport

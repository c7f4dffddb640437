/*
 * Runs the openssl program to make two CAs and three server certificates in the run's root folder,
 * then hands out their paths. The work happens once, in the constructor behind the shared object,
 * and the first failing step ends the chain. The paths are filled in even then, so callers ask
 * ok() before they use them. A scope object passes the first CA to the web service as trusted
 * while a test runs.
 */
#include "support/TestCertificates.h"

#include <QDir>
#include <QProcess>

#include "cloud/WebService.h"
#include "support/TestSupport.h"

namespace TestSupport {

namespace {

// Blocks for up to 30 seconds, not scaled. A program that cannot start, crashes or exits with
// another code than 0 gives false, and the merged channels put its error text into the warning.
bool openssl(const QString& folder, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(arguments.join(' ')), process.readAll().constData());
        return false;
    }
    return true;
}

// A new P-256 key and a self-signed CA certificate named `name`.
bool makeCA(const QString& folder, const QString& name) {
    // File names are relative, since openssl runs inside the folder. With -nodes the key is
    // written without a passphrase, so nothing prompts for one.
    return openssl(folder, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", name + ".key", "-out", name + ".pem", "-days", "3", "-subj",
                            "/CN=Kelvora test " + name, "-addext", "basicConstraints=critical,CA:TRUE",
                            "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

// A server certificate `name` for the subject alternative names, signed by the CA `ca`.
bool makeServer(const QString& folder, const QString& name, const QString& ca, const QString& altNames, int serial) {
    // The extensions come from this file at signing time; the request made below carries only the
    // subject and the key.
    if (!TestSupport::writeFile(folder + "/" + name + ".ext",
                                QStringLiteral("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                               "extendedKeyUsage=serverAuth\nsubjectAltName=%1\n")
                                    .arg(altNames)
                                    .toUtf8()))
        return false;
    // The request must exist before it can be signed, hence the order. Serials must differ among
    // certificates of one CA, so "server" takes 2 and "wrongname" takes 3.
    return openssl(folder, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                            name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}) &&
           openssl(folder, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                            "-set_serial", QString::number(serial), "-days", "2",
                            "-extfile", name + ".ext", "-out", name + ".pem"});
}

}  // namespace

// The object is never deleted, so references to it and its pairs hold until the process ends. The
// first call must come after setRunRoot(), because the constructor builds its folder from
// runRoot().
const TestCertificates& TestCertificates::shared() {
    static const TestCertificates* certificates = new TestCertificates;
    return *certificates;
}

TestCertificates::TestCertificates() {
    const QString folder = runRoot() + QStringLiteral("/test-certificates");
    QDir().mkpath(folder);
    const auto pair = [&](const QString& name) { return Pair{folder + "/" + name + ".pem", folder + "/" + name + ".key"}; };
    caPath_ = folder + QStringLiteral("/ca.pem");
    server_ = pair(QStringLiteral("server"));
    wrongName_ = pair(QStringLiteral("wrongname"));
    untrusted_ = pair(QStringLiteral("untrusted"));
    const QString loopback = QStringLiteral("IP:127.0.0.1,DNS:localhost");
    // Each CA is made before the certificates it signs, as signing reads the CA's key file.
    // "untrusted" differs from "server" in its signer, not in its names.
    ok_ = makeCA(folder, QStringLiteral("ca")) && makeCA(folder, QStringLiteral("otherca")) &&
          makeServer(folder, QStringLiteral("server"), QStringLiteral("ca"), loopback, 2) &&
          makeServer(folder, QStringLiteral("wrongname"), QStringLiteral("ca"), QStringLiteral("DNS:wrong.invalid"), 3) &&
          makeServer(folder, QStringLiteral("untrusted"), QStringLiteral("otherca"), loopback, 4);
}

// Reads the file at each call; the list is empty when no CA was made.
QList<QSslCertificate> TestCertificates::caCertificates() const { return QSslCertificate::fromPath(caPath_); }

ScopedTestTrust::ScopedTestTrust() { WebService::setTrustedCertificatesForTesting(TestCertificates::shared().caCertificates()); }

// Sets an empty list, not the one that was set before, so these scopes must not be nested.
ScopedTestTrust::~ScopedTestTrust() { WebService::setTrustedCertificatesForTesting({}); }

}  // namespace TestSupport

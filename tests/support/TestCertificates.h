// Certificates for the HTTPS and WSS peers, made by openssl once per test program in the run's
// root folder: a test CA, a server certificate it signs for 127.0.0.1 and localhost, one it signs
// for another name, and one for 127.0.0.1 signed by a second CA that nothing trusts.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

namespace TestSupport {

class TestCertificates {
public:
    // A certificate file and its private key (PEM).
    struct Pair {
        QString certificate;
        QString key;
    };

    // Made at the first call; ok() is false when openssl failed.
    static const TestCertificates& shared();

    bool ok() const { return ok_; }
    // The test CA.
    QString caPath() const { return caPath_; }
    QList<QSslCertificate> caCertificates() const;
    // 127.0.0.1 and localhost, signed by the test CA.
    const Pair& server() const { return server_; }
    // "wrong.invalid", signed by the test CA.
    const Pair& wrongName() const { return wrongName_; }
    // 127.0.0.1 and localhost, signed by a CA that is not trusted.
    const Pair& untrusted() const { return untrusted_; }

private:
    TestCertificates();

    bool ok_ = false;
    QString caPath_;
    Pair server_, wrongName_, untrusted_;
};

// While it lives, the daemon's requests trust the test CA besides the system's CAs.
class ScopedTestTrust {
public:
    ScopedTestTrust();
    ~ScopedTestTrust();
    ScopedTestTrust(const ScopedTestTrust&) = delete;
    ScopedTestTrust& operator=(const ScopedTestTrust&) = delete;
};

}  // namespace TestSupport

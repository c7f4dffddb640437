// Signs bundle folders and lone executables with an Ed25519 private key, and makes key pairs.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

class BundleSigner {
public:
    // Makes a key pair: the private key as PKCS#8 PEM (mode 0600) and the public key as PEM.
    // Existing files are never replaced.
    static bool generateKeyPair(const QString& privateKeyPath, const QString& publicKeyPath, QString* error);

    // Loads an unencrypted Ed25519 private key from a PEM file; isValid() tells whether it could.
    explicit BundleSigner(const QString& privateKeyPath);
    bool isValid() const { return key_ != nullptr; }
    const QString& loadError() const { return loadError_; }
    // The key id that the signatures name.
    const QByteArray& keyId() const { return keyId_; }

    // The signature block over a manifest's bytes.
    QByteArray sign(const QByteArray& manifest) const;
    // Writes the manifest and the signature of a bundle folder (one that holds
    // "Contents/Info.plist"), replacing earlier ones.
    bool signBundle(const QString& bundlePath, QString* error) const;
    // Writes "<file>.sig" beside a lone executable.
    bool signFile(const QString& filePath, QString* error) const;

private:
    std::shared_ptr<EVP_PKEY> key_;
    QByteArray keyId_;
    QString loadError_;
};

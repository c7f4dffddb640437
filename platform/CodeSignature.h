// Code signatures of bundles and of lone executables.
//
// A signed bundle holds "Contents/_CodeSignature/CodeResources", a property list that names, for
// every other path of the bundle, its type and for a file its SHA-256, size and executable bit,
// for a link its target; and "Contents/_CodeSignature/CodeResources.sig", the signature block over
// the manifest's bytes. A lone executable (the daemon in an update archive) has "<name>.sig"
// beside it: the signature block followed by a manifest that names only that file.
//
// The signature block is 96 bytes: the key id (the SHA-256 of the signer's raw 32-byte Ed25519
// public key) and the 64-byte Ed25519 signature. The signature is checked before the manifest is
// parsed, and only keys pinned at build time make a signature valid.
//
// A valid bundle also keeps its paths safe from change after the check: every file and folder is
// owned by root or by the daemon's own user and is writable by neither group nor others, and
// every link resolves inside the bundle.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

#include "platform/BundleExtensions.h"

class CodeSignature {
public:
    // One path of a signed tree.
    struct Entry {
        enum class Type { File, Folder, Link };
        Type type = Type::File;
        QByteArray sha256;        // a file's raw digest
        qint64 size = 0;          // a file's size
        bool executable = false;  // a file with an execute bit
        QString target;           // a link's own text
        bool operator==(const Entry&) const = default;
    };
    // Entries by path relative to the tree's root ("Contents/MacOS/X").
    using Entries = QMap<QString, Entry>;

    static const QString kManifestPath;       // "Contents/_CodeSignature/CodeResources"
    static const QString kSignaturePath;      // "Contents/_CodeSignature/CodeResources.sig"
    static const QString kFileSignatureSuffix;  // ".sig"
    static constexpr qint64 kFormat = 1;
    static const QString kAlgorithm;          // "ed25519-sha256"
    static constexpr int kKeyIdSize = 32;
    static constexpr int kSignatureSize = 64;

    // The state of a bundle folder, and of a lone executable, under the pinned keys.
    // CodeSignStateError when the path is no folder (no regular file for an executable).
    static CodeSignState validateBundle(const QString& bundlePath);
    static CodeSignState validateFile(const QString& filePath);

    // What a signer writes. The tree under a bundle folder less its signature files, and one
    // regular file; nullopt and a reason when a path cannot be signed (a device, pipe or socket,
    // a link that leads outside the tree, a name that is not UTF-8).
    static std::optional<Entries> scanBundle(const QString& bundlePath, QString* error);
    static std::optional<Entry> scanFile(const QString& filePath, QString* error);
    // The manifest's bytes (an XML property list) and the signature block.
    static QByteArray manifest(const Entries& entries, const QByteArray& keyId);
    static QByteArray signatureBlock(const QByteArray& keyId, const QByteArray& signature);
    // The key id of a raw 32-byte Ed25519 public key.
    static QByteArray keyId(const QByteArray& rawPublicKey);

private:
    // Trusts the Ed25519 public keys of a PEM text ("PUBLIC KEY" blocks); other keys are
    // skipped. Only the build's pinned keys are trusted outside the tests.
    explicit CodeSignature(const QByteArray& pemPublicKeys);
    static const CodeSignature& pinned();

    CodeSignState checkBundle(const QString& bundlePath) const;
    CodeSignState checkFile(const QString& filePath) const;
    // Steps shared by both: the key, the signature, the manifest's format and its entries.
    CodeSignState checkManifest(const QByteArray& block, const QByteArray& manifestBytes, Entries* entries) const;

    QMap<QByteArray, QByteArray> keys_;  // raw public key by key id

    friend class CodeSignatureTestAccess;
};

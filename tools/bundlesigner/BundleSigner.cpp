/*
 * Makes Ed25519 key pairs and signs bundles or single files with them. The constructor loads the
 * private key once and leaves either a key with its id or an error text, which the signing methods
 * hand on when there is no key. Both of them take the same path: scan what is to be signed, build
 * a manifest that carries the key id, sign its bytes, then write manifest and signature. A bundle
 * gets these as two files inside it, a single file as one file beside it.
 */
#include "BundleSigner.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cstdio>

#include "foundation/PathCodec.h"
#include "platform/CodeSignature.h"

namespace {

// Mode 0644: anyone may read a public key, manifest or signature, and the owner alone may change
// it.
constexpr QFile::Permissions kReadable =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;

QString openSslError() {
    // Takes the oldest error of this thread and drops the rest, so that a later failure does not
    // report one left over from this call. A code of 0 means that OpenSSL recorded none.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Opens a new file that nobody else may read; fails when it exists.
FILE* createPrivate(const QString& path) {
    // O_EXCL makes the check and the creation one step, so a file that appears at the path in
    // between is not overwritten. The mode is given at creation, so the key is at no time open to
    // others.
    const int fd = ::open(PathCodec::encode(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "w");
    // Without a stream nothing else would close the descriptor; with one, fclose() closes both.
    if (!file) ::close(fd);
    return file;
}

bool writeWhole(const QString& path, const QByteArray& bytes, QString* error) {
    // QSaveFile writes to a temporary file and renames it on commit, so a short write leaves an
    // earlier file whole. The permissions are set on the final path, after the rename.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit() ||
        !QFile::setPermissions(path, kReadable)) {
        if (error) *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

}  // namespace

bool BundleSigner::generateKeyPair(const QString& privateKeyPath, const QString& publicKeyPath, QString* error) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           EVP_PKEY_free);
    if (!key) {
        if (error) *error = QStringLiteral("cannot make a key: %1").arg(openSslError());
        return false;
    }
    // Both paths are checked before either is written. Otherwise a public key file already there
    // would be replaced, or a private key would be left without its public half.
    for (const QString& path : {privateKeyPath, publicKeyPath}) {
        if (QFileInfo::exists(path)) {
            if (error) *error = QStringLiteral("%1 exists already").arg(path);
            return false;
        }
    }
    FILE* privateFile = createPrivate(privateKeyPath);
    // No cipher is given, so the key is stored unencrypted, the form the constructor reads. The
    // file's mode is what keeps others out.
    const bool privateWritten =
        privateFile && PEM_write_PrivateKey(privateFile, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // The file is closed even when the write failed. Buffered bytes may reach the disk only here,
    // so a full disk can show up in this result alone.
    const bool privateClosed = privateFile && ::fclose(privateFile) == 0;
    if (!privateWritten || !privateClosed) {
        if (error) *error = QStringLiteral("cannot write %1").arg(privateKeyPath);
        return false;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    QByteArray publicPem;
    if (bio && PEM_write_bio_PUBKEY(bio, key.get()) == 1) {
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the bytes are copied before the BIO is
        // freed.
        const long length = BIO_get_mem_data(bio, &data);
        publicPem = QByteArray(data, int(length));
    }
    BIO_free(bio);
    if (publicPem.isEmpty()) {
        if (error) *error = QStringLiteral("cannot write the public key: %1").arg(openSslError());
        return false;
    }
    return writeWhole(publicKeyPath, publicPem, error);
}

BundleSigner::BundleSigner(const QString& privateKeyPath) {
    QFile file(privateKeyPath);
    if (!file.open(QIODevice::ReadOnly)) {
        loadError_ = QStringLiteral("cannot read %1").arg(privateKeyPath);
        return;
    }
    const QByteArray pem = file.readAll();
    // The BIO reads the array in place without a copy, so the array must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    // An empty password makes an encrypted key fail to load; without the callback OpenSSL would
    // ask for one on the terminal.
    auto noPassword = [](char*, int, int, void*) -> int { return 0; };
    EVP_PKEY* read = bio ? PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr) : nullptr;
    BIO_free(bio);
    std::shared_ptr<EVP_PKEY> key(read, EVP_PKEY_free);
    unsigned char raw[32];
    size_t length = sizeof raw;
    // The type is checked first, so a key of another kind is refused. The length goes in as the
    // buffer's size and comes back as the bytes written, which must be all 32.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != sizeof raw) {
        loadError_ = QStringLiteral("%1 holds no unencrypted Ed25519 private key").arg(privateKeyPath);
        ERR_clear_error();
        return;
    }
    // Set only after every check has passed, so a key that is present always has its id.
    key_ = key;
    // The id comes from the public half, so a holder of the public key alone can work it out too.
    keyId_ = CodeSignature::keyId(QByteArray(reinterpret_cast<const char*>(raw), int(length)));
}

QByteArray BundleSigner::sign(const QByteArray& manifest) const {
    if (!key_) return QByteArray();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    QByteArray signature(CodeSignature::kSignatureSize, '\0');
    size_t length = size_t(signature.size());
    // Ed25519 does its own hashing, so no digest is named, and it signs the whole message in one
    // call. A signature of another length counts as a failure, with an empty result.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(manifest.constData()), size_t(manifest.size())) != 1 ||
        length != size_t(signature.size())) {
        ERR_clear_error();
        return QByteArray();
    }
    return CodeSignature::signatureBlock(keyId_, signature);
}

bool BundleSigner::signBundle(const QString& bundlePath, QString* error) const {
    if (!key_) {
        if (error) *error = loadError_;
        return false;
    }
    const QDir bundle(bundlePath);
    // Keeps a mistyped path from turning an ordinary folder into a signed one.
    if (!QFileInfo(bundle.filePath(QStringLiteral("Contents/Info.plist"))).isFile()) {
        if (error) *error = QStringLiteral("%1 is not a bundle: it has no Contents/Info.plist").arg(bundlePath);
        return false;
    }
    const std::optional<CodeSignature::Entries> entries = CodeSignature::scanBundle(bundlePath, error);
    if (!entries) return false;
    const QByteArray manifest = CodeSignature::manifest(*entries, keyId_);
    // These exact bytes are signed and later written; a manifest changed in between would no
    // longer match its signature.
    const QByteArray block = sign(manifest);
    const QString folder = QFileInfo(bundle.filePath(CodeSignature::kManifestPath)).path();
    // The folder gets mode 0755, since others need the execute bit to reach the files in it.
    if (block.isEmpty() || !QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, kReadable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)) {
        if (error) *error = QStringLiteral("cannot sign %1").arg(bundlePath);
        return false;
    }
    // The manifest goes first, and the signature is written only if that worked.
    return writeWhole(bundle.filePath(CodeSignature::kManifestPath), manifest, error) &&
           writeWhole(bundle.filePath(CodeSignature::kSignaturePath), block, error);
}

bool BundleSigner::signFile(const QString& filePath, QString* error) const {
    if (!key_) {
        if (error) *error = loadError_;
        return false;
    }
    const std::optional<CodeSignature::Entry> entry = CodeSignature::scanFile(filePath, error);
    if (!entry) return false;
    CodeSignature::Entries entries;
    // Listed by name without its folder, so "/a/b/tool" is entered as "tool" and the manifest does
    // not depend on where the file lies.
    entries.insert(QFileInfo(filePath).fileName(), *entry);
    const QByteArray manifest = CodeSignature::manifest(entries, keyId_);
    const QByteArray block = sign(manifest);
    if (block.isEmpty()) {
        if (error) *error = QStringLiteral("cannot sign %1").arg(filePath);
        return false;
    }
    // One file holds both parts, the signature block first and the manifest after it; a reader has
    // to split them in that order.
    return writeWhole(filePath + CodeSignature::kFileSignatureSuffix, block + manifest, error);
}

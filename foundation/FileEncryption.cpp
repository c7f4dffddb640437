#include "foundation/FileEncryption.h"

#include <exception>
#include <memory>

#include "foundation/AtomicFileRewrite.h"
#include "foundation/DataAESCrypt.h"
#include "foundation/RC4Encrypt.h"
#include "foundation/StringAESCrypt.h"
#include "foundation/SystemLogger.h"

namespace {

constexpr qint64 kFileChunkSize = 64 * 1024;

bool cryptFile(bool encrypt, const QString& path) {
    const std::optional<QString> key = RC4Encrypt::mainKey();
    if (!key) return false;
    auto stream = std::make_shared<DataAESCrypt::AES256Stream>(encrypt, *key);
    if (!stream->isValid()) return false;
    return AtomicFileRewrite::rewrite(
        path, kFileChunkSize,
        [stream](const QByteArray& chunk, QByteArray& output) {
            return stream->update(chunk.constData(), chunk.size(), output);
        },
        [stream](QByteArray& output) { return stream->finish(output); });
}

}  // namespace

bool FileEncryption::encryptFile(const QString& path) { return cryptFile(true, path); }

bool FileEncryption::decryptFile(const QString& path) { return cryptFile(false, path); }

std::optional<QByteArray> FileEncryption::encryptData(const std::optional<QByteArray>& data) {
    try {
        if (!data) return std::nullopt;
        const std::optional<QString> key = RC4Encrypt::mainKey();
        if (!key) return std::nullopt;
        return DataAESCrypt::AES256EncryptWithKey(*data, *key);
    } catch (const std::exception& e) {
        SystemLogger::instance().exception(QStringLiteral("FileEncryption: encryptData: %1"), e.what());
        return std::nullopt;
    }
}

std::optional<QByteArray> FileEncryption::decryptData(const std::optional<QByteArray>& data) {
    try {
        if (!data) return std::nullopt;
        const std::optional<QString> key = RC4Encrypt::mainKey();
        if (!key) return std::nullopt;
        return DataAESCrypt::AES256DecryptWithKey(*data, *key);
    } catch (const std::exception& e) {
        SystemLogger::instance().exception(QStringLiteral("FileEncryption: decryptData: %1"), e.what());
        return std::nullopt;
    }
}

std::optional<QString> FileEncryption::encryptString(const QString& text) {
    try {
        if (text.isEmpty()) return QString();
        const std::optional<QString> key = RC4Encrypt::mainKey();
        if (!key) return std::nullopt;
        return StringAESCrypt::AES256EncryptWithKey(text, *key);
    } catch (const std::exception& e) {
        SystemLogger::instance().exception(QStringLiteral("FileEncryption: encryptString: %1"), e.what());
        return QString();
    }
}

std::optional<QString> FileEncryption::decryptString(const QString& text) {
    try {
        if (text.isEmpty()) return QString();
        const std::optional<QString> key = RC4Encrypt::mainKey();
        if (!key) return QString();
        return StringAESCrypt::AES256DecryptWithKey(text, *key);
    } catch (const std::exception& e) {
        SystemLogger::instance().exception(QStringLiteral("FileEncryption: decryptString: %1"), e.what());
        return QString();
    }
}

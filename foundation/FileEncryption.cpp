/*
 * Encrypts and decrypts whole files, byte arrays and strings with the key from
 * RC4Encrypt::mainKey, asked for again in each operation. Files pass through a streaming cipher in
 * chunks while AtomicFileRewrite does the reading and replacing; data and strings are handled in
 * memory. The in-memory methods run inside guarded, which turns a std::exception into a log line
 * and a fallback value; the file methods have no such wrapper.
 */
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
    // Both callbacks below must work on one cipher state, because CBC chains each block to the one
    // before. The shared pointer gives them the same stream and keeps it alive as long as either
    // callback exists.
    auto stream = std::make_shared<DataAESCrypt::AES256Stream>(encrypt, *key);
    if (!stream->isValid()) return false;
    return AtomicFileRewrite::rewrite(
        path, kFileChunkSize,
        [stream](const QByteArray& chunk, QByteArray& output) {
            return stream->update(chunk.constData(), chunk.size(), output);
        },
        [stream](QByteArray& output) { return stream->finish(output); });
}

// Runs the body; an exception is logged as "FileEncryption: <operation>: <description>" and gives
// the fallback.
template <typename Result, typename Body>
Result guarded(const char* operation, Result fallback, Body body) {
    // Only exceptions derived from std::exception are caught; one of another type passes through
    // to the caller.
    try {
        return body();
    } catch (const std::exception& e) {
        SystemLogger::instance().exception(QStringLiteral("FileEncryption: %1: %2"), operation, e.what());
        return fallback;
    }
}

}  // namespace

bool FileEncryption::encryptFile(const QString& path) { return cryptFile(true, path); }

bool FileEncryption::decryptFile(const QString& path) { return cryptFile(false, path); }

std::optional<QByteArray> FileEncryption::encryptData(const std::optional<QByteArray>& data) {
    return guarded("encryptData", std::optional<QByteArray>(), [&]() -> std::optional<QByteArray> {
        // Without data the key is not even asked for, and both cases leave through the same test
        // below.
        const std::optional<QString> key = data ? RC4Encrypt::mainKey() : std::nullopt;
        if (!key) return std::nullopt;
        return DataAESCrypt::AES256EncryptWithKey(*data, *key);
    });
}

std::optional<QByteArray> FileEncryption::decryptData(const std::optional<QByteArray>& data) {
    return guarded("decryptData", std::optional<QByteArray>(), [&]() -> std::optional<QByteArray> {
        const std::optional<QString> key = data ? RC4Encrypt::mainKey() : std::nullopt;
        if (!key) return std::nullopt;
        return DataAESCrypt::AES256DecryptWithKey(*data, *key);
    });
}

std::optional<QByteArray> FileEncryption::decryptData(const std::optional<QByteArray>& data, bool* ownFault) {
    *ownFault = false;
    return guarded("decryptData", std::optional<QByteArray>(), [&]() -> std::optional<QByteArray> {
        if (!data) return std::nullopt;
        // Padded cipher text is one or more whole blocks of 16 bytes: 0 or 20 bytes can never
        // decrypt, while 32 go on to the cipher. Testing this before the key is fetched keeps the
        // verdict independent of whether a key is available.
        if (data->isEmpty() || data->size() % 16 != 0) {
            *ownFault = true;
            return std::nullopt;
        }
        const std::optional<QString> key = RC4Encrypt::mainKey();
        if (!key) return std::nullopt;
        DataAESCrypt::AES256Stream stream(false, *key);
        QByteArray plain;
        if (!stream.isValid() || !stream.update(data->constData(), data->size(), plain)) return std::nullopt;
        // Only the padding check of the last block fails for the bytes themselves.
        if (!stream.finish(plain)) {
            *ownFault = true;
            return std::nullopt;
        }
        return plain;
    });
}

std::optional<QString> FileEncryption::encryptString(const QString& text) {
    return guarded("encryptString", std::optional<QString>(QString()), [&]() -> std::optional<QString> {
        // Empty text returns before the key is fetched, so it gives "" even when no key can be
        // read.
        if (text.isEmpty()) return QString();
        const std::optional<QString> key = RC4Encrypt::mainKey();
        if (!key) return std::nullopt;
        return StringAESCrypt::AES256EncryptWithKey(text, *key);
    });
}

std::optional<QString> FileEncryption::decryptString(const QString& text) {
    return guarded("decryptString", std::optional<QString>(QString()), [&]() -> std::optional<QString> {
        if (text.isEmpty()) return QString();
        const std::optional<QString> key = RC4Encrypt::mainKey();
        // Unlike in encryptString, a missing key gives "" here, the same as an empty text or a
        // caught exception.
        if (!key) return QString();
        return StringAESCrypt::AES256DecryptWithKey(text, *key);
    });
}

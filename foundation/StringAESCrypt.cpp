/*
 * Each direction runs strict UTF-8 conversion, cipher and base64 as a chain, in opposite order,
 * and stops at the first step that fails.
 */
#include "foundation/StringAESCrypt.h"

#include "foundation/DataAESCrypt.h"
#include "foundation/StrictUtf8.h"

namespace StringAESCrypt {

std::optional<QString> AES256EncryptWithKey(const QString& text, const QString& key) {
    // Encoding is strict because toUtf8 would replace a lone surrogate, and the altered text would
    // be encrypted unnoticed.
    const std::optional<QByteArray> bytes = StrictUtf8::encode(text);
    if (!bytes) return std::nullopt;
    const std::optional<QByteArray> cipher = DataAESCrypt::AES256EncryptWithKey(*bytes, key);
    if (!cipher) return std::nullopt;
    return DataAESCrypt::base64Encoding(*cipher);
}

std::optional<QString> AES256DecryptWithKey(const QString& text, const QString& key) {
    const std::optional<QByteArray> plain =
        DataAESCrypt::AES256DecryptWithKey(DataAESCrypt::dataWithBase64EncodedString(text), key);
    if (!plain) return QString();
    return StrictUtf8::decode(*plain);
}

}  // namespace StringAESCrypt

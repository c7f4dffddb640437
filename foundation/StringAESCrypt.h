// AES-256 for texts: the text's UTF-8 bytes through DataAESCrypt, carried as base64 without line
// breaks.
#pragma once

#include <QString>
#include <optional>

namespace StringAESCrypt {

// The base64 of the ciphertext; nullopt when the text has no UTF-8 form or the cipher fails.
std::optional<QString> AES256EncryptWithKey(const QString& text, const QString& key);
// The plaintext; "" when the text does not decode and decrypt; nullopt when the decrypted bytes
// are not UTF-8.
std::optional<QString> AES256DecryptWithKey(const QString& text, const QString& key);

}  // namespace StringAESCrypt

// Encryption of the daemon's state files with the file key (RC4Encrypt::mainKey): AES-256-CBC
// with a zero IV and PKCS#7 padding for data, and the same carried as base64 for texts.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class FileEncryption {
public:
    // Encrypts (decrypts) the whole file and replaces it atomically with mode 0600; false when it
    // cannot be read, the key is unavailable, the cipher fails or the write fails.
    static bool encryptFile(const QString& path);
    static bool decryptFile(const QString& path);

    // nullopt for no data, when the key is unavailable or the cipher fails.
    static std::optional<QByteArray> encryptData(const std::optional<QByteArray>& data);
    static std::optional<QByteArray> decryptData(const std::optional<QByteArray>& data);
    // The same, telling a failure of the data's own bytes (`ownFault` true: not a whole number of
    // blocks, a bad padding) from one outside them (false: the key cannot be read now, the cipher
    // cannot be set up), after which the same bytes may decrypt later.
    static std::optional<QByteArray> decryptData(const std::optional<QByteArray>& data, bool* ownFault);

    // The base64 text form; "" for a null or empty text; nullopt when the text has no UTF-8 form,
    // the key is unavailable or the cipher fails.
    static std::optional<QString> encryptString(const QString& text);
    // The text; "" for a null or empty text and for a text that does not decode and decrypt (or
    // when the key is unavailable); nullopt when the decrypted bytes are not UTF-8.
    static std::optional<QString> decryptString(const QString& text);
};

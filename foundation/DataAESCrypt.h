// AES-256 on data with a key text, the category's own base64 codec and two byte-prefix tests.
//
// The key block is 32 bytes: the key text's UTF-8 bytes from the first byte on, the rest zero.
// The cipher is AES-256 in CBC mode with an IV of 16 zero bytes and PKCS#7 padding; nothing but
// the ciphertext is stored.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

namespace DataAESCrypt {

// The ciphertext of the data; nullopt when the cipher fails or the key text does not fit the key
// block (longer than 32 UTF-8 bytes, or without a UTF-8 form). A null or empty key gives the
// all-zero key block.
std::optional<QByteArray> AES256EncryptWithKey(const QByteArray& data, const QString& key);
// The plaintext; nullopt when the length is not a positive multiple of 16, the padding is bad or
// the key does not fit.
std::optional<QByteArray> AES256DecryptWithKey(const QByteArray& data, const QString& key);

// The category's base64 decoder: characters outside the alphabet are skipped, the first "=" ends
// the input (a partial group of two or three characters before it gives one or two bytes), and an
// unpadded partial group at the end is dropped. A text holding anything outside ASCII gives empty
// data.
QByteArray dataWithBase64EncodedString(const QString& text);
QByteArray initWithBase64EncodedString(const QString& text);
// Base64 without line breaks.
QString base64Encoding(const QByteArray& data);
// Base64 with a line feed once a line holds lineLength characters or more (rounded up to a
// multiple of four); the text may end with a line feed. 0 inserts none.
QString base64EncodingWithLineLength(const QByteArray& data, quint64 lineLength);

// Whether the data begins (ends) with the bytes; false for a null pointer, a length of 0 or data
// shorter than the length.
bool hasPrefixBytes(const QByteArray& data, const void* bytes, qsizetype length);
bool hasSuffixBytes(const QByteArray& data, const void* bytes, qsizetype length);

// The same cipher in steps, for inputs that are streamed rather than held whole.
class AES256Stream {
public:
    AES256Stream(bool encrypt, const QString& key);
    ~AES256Stream();
    AES256Stream(const AES256Stream&) = delete;
    AES256Stream& operator=(const AES256Stream&) = delete;

    // False when the key does not fit or the cipher could not be set up.
    bool isValid() const;
    // Appends the output for the next input bytes; false on a cipher error.
    bool update(const char* bytes, qsizetype length, QByteArray& output);
    // Appends the last output (padding added or checked); false on a cipher error.
    bool finish(QByteArray& output);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace DataAESCrypt

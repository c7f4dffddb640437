// RC4 on UTF-16 code units, with a text, a data and a file form, and the source of the file key
// that encrypts the daemon's state files.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantList>
#include <optional>

class RC4Encrypt {
public:
    // Text encodings of the data form.
    enum : quint64 {
        UTF8StringEncoding = 4,
        UnicodeStringEncoding = 10,  // UTF-16 in the machine's byte order with a byte-order mark
    };

    RC4Encrypt() = default;
    // initWithData:
    explicit RC4Encrypt(const QByteArray& data) : data_(data) {}

    // The file key: nine decimal digits, read from the key file in the install folder. A missing
    // file is created with a new random value; a file that fails the root-only checks or does not
    // hold nine digits gives nullopt (and an error line).
    static std::optional<QString> mainKey();
    static QString keyFilePath();

    // encryptData:withKey: and decryptData:withKey: of a new instance.
    static std::optional<QByteArray> encryptDataWithKey(const QByteArray& data, const QString& key);
    static std::optional<QByteArray> decryptDataWithKey(const QByteArray& data, const QString& key);

    // Every code unit XOR one keystream byte (the high byte passes unchanged); the keystream
    // restarts at every call. nullopt for an empty key.
    std::optional<QString> encrypt(const QString& text, const QString& key);
    std::optional<QString> decrypt(const QString& text, const QString& key);

    // Data form: base64 with CR LF lines, the text form of it, as bytes of the encoding (4 or 10;
    // any other gives nullopt).
    std::optional<QByteArray> encryptData(const QByteArray& data, const QString& key);
    std::optional<QByteArray> encryptData(const QByteArray& data, quint64 encoding, const QString& key);
    // nullopt when the bytes are not text of the encoding or the decrypted text is not base64.
    std::optional<QByteArray> decryptData(const QByteArray& data, const QString& key);
    std::optional<QByteArray> decryptData(const QByteArray& data, quint64 encoding, const QString& key);

    // Encrypts the file chunk by chunk (each chunk restarts the keystream) with the file key and
    // UTF-16, and replaces it atomically with mode 0600. False for a chunk size below 1, a file
    // that is missing or does not open, or a failed write.
    bool encryptFile(const QString& path, qint32 bufferSize);
    // The chunked form records no chunk borders and cannot be inverted: always false, and the
    // file is left alone.
    bool decryptFile(const QString& path, qint32 bufferSize);

    // The RC4 state after the key schedule; empty for an empty key.
    QList<int> frameSBox(const QString& key) const;

    QVariantList key() const { return key_; }
    void setKey(const QVariantList& key) { key_ = key; }
    QList<int> sBox() const { return sBox_; }
    void setSBox(const QList<int>& sBox) { sBox_ = sBox; }
    QByteArray data() const { return data_; }
    void setData(const QByteArray& data) { data_ = data; }

private:
    QVariantList key_;
    QList<int> sBox_;
    QByteArray data_;
};

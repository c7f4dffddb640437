/*
 * AES-256 in CBC mode on top of OpenSSL, as a stream fed piece by piece or for a whole buffer at
 * once, together with Base64 conversion and byte prefix and suffix tests. The whole-buffer
 * functions drive one stream through update() and finish(). A stream serves one message: its
 * context exists only once the key is accepted and the cipher set up, and a failed step or
 * finish() drops it, after which further calls return false.
 */
#include "foundation/DataAESCrypt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "foundation/StrictUtf8.h"

namespace DataAESCrypt {

namespace {

constexpr int kKeySize = 32;
constexpr int kBlockSize = 16;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::optional<std::array<unsigned char, kKeySize>> keyBlock(const QString& key) {
    std::array<unsigned char, kKeySize> block{};
    const std::optional<QByteArray> bytes = StrictUtf8::encode(key);
    // The limit counts UTF-8 bytes, not characters: a key of 20 two-byte characters is 40 bytes
    // and is refused rather than cut.
    if (!bytes || bytes->size() > kKeySize) return std::nullopt;
    std::memcpy(block.data(), bytes->constData(), static_cast<size_t>(bytes->size()));
    return block;
}

std::optional<QByteArray> crypt(bool encrypt, const QByteArray& data, const QString& key) {
    AES256Stream stream(encrypt, key);
    QByteArray output;
    output.reserve(data.size() + kBlockSize);
    // A failure at any step discards the output gathered so far, so the caller never gets a
    // partial result.
    if (!stream.isValid() || !stream.update(data.constData(), data.size(), output) || !stream.finish(output))
        return std::nullopt;
    return output;
}

int alphabetValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // Also the answer for '=', which the decoder therefore handles before it asks.
    return -1;
}

}  // namespace

struct AES256Stream::Context {
    EVP_CIPHER_CTX* cipher = nullptr;
    // Freeing a null cipher does nothing, so this also holds when its allocation failed.
    ~Context() { EVP_CIPHER_CTX_free(cipher); }
};

AES256Stream::AES256Stream(bool encrypt, const QString& key) {
    const auto block = keyBlock(key);
    if (!block) return;
    auto context = std::make_unique<Context>();
    context->cipher = EVP_CIPHER_CTX_new();
    const unsigned char iv[kBlockSize] = {};
    if (!context->cipher ||
        EVP_CipherInit_ex(context->cipher, EVP_aes_256_cbc(), nullptr, block->data(), iv, encrypt ? 1 : 0) != 1)
        return;
    // Stored only after the setup succeeded: isValid() and the other methods take a non-null
    // context as ready for use.
    context_ = std::move(context);
}

AES256Stream::~AES256Stream() = default;

bool AES256Stream::isValid() const { return context_ != nullptr; }

bool AES256Stream::update(const char* bytes, qsizetype length, QByteArray& output) {
    if (!context_) return false;
    while (length > 0) {
        // EVP takes int lengths; feed large inputs in slices.
        const int slice = static_cast<int>(std::min<qsizetype>(length, 1 << 20));
        const qsizetype start = output.size();
        // A call can give out more than its slice, since bytes held back earlier may complete a
        // block. Encrypting 10 bytes and then 10 more writes 0 and then 16; the surplus room is
        // trimmed after the call.
        output.resize(start + slice + kBlockSize);
        int written = 0;
        if (EVP_CipherUpdate(context_->cipher, reinterpret_cast<unsigned char*>(output.data() + start), &written,
                             reinterpret_cast<const unsigned char*>(bytes), slice) != 1) {
            // Takes back only this slice's room; output of earlier slices stays, and the stream is
            // spent.
            output.resize(start);
            context_.reset();
            return false;
        }
        output.resize(start + written);
        bytes += slice;
        length -= slice;
    }
    return true;
}

bool AES256Stream::finish(QByteArray& output) {
    if (!context_) return false;
    const qsizetype start = output.size();
    // Encrypting ends with a padding block of up to 16 bytes. Decrypting releases the last block
    // without its padding, and fails here when the padding is malformed.
    output.resize(start + kBlockSize);
    int written = 0;
    const bool ok =
        EVP_CipherFinal_ex(context_->cipher, reinterpret_cast<unsigned char*>(output.data() + start), &written) == 1;
    output.resize(ok ? start + written : start);
    context_.reset();
    return ok;
}

std::optional<QByteArray> AES256EncryptWithKey(const QByteArray& data, const QString& key) {
    return crypt(true, data, key);
}

std::optional<QByteArray> AES256DecryptWithKey(const QByteArray& data, const QString& key) {
    // Padding makes every ciphertext a positive number of whole blocks: even empty data encrypts
    // to 16 bytes.
    if (data.isEmpty() || data.size() % kBlockSize != 0) return std::nullopt;
    return crypt(false, data, key);
}

QByteArray dataWithBase64EncodedString(const QString& text) { return initWithBase64EncodedString(text); }

QByteArray initWithBase64EncodedString(const QString& text) {
    QByteArray result;
    for (const QChar c : text) {
        // One character beyond ASCII makes the whole result empty.
        if (c.unicode() > 0x7F) return result;
    }
    const QByteArray ascii = text.toLatin1();
    result.reserve(ascii.size() / 4 * 3 + 3);
    int values[4] = {};
    int collected = 0;
    for (const char c : ascii) {
        if (c == '=') {
            // A lone character carries only six bits of its byte: it gives none.
            if (collected >= 2) result.append(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
            // Three digits carry two bytes: in "QUI=" the values 16, 20 and 8 give 0x41 and then
            // 322, whose low byte is 0x42.
            if (collected >= 3) result.append(static_cast<char>((values[1] << 4) | (values[2] >> 2)));
            return result;
        }
        const int value = alphabetValue(c);
        // Line breaks and other characters outside the alphabet are skipped without disturbing the
        // group being collected.
        if (value < 0) continue;
        values[collected++] = value;
        if (collected == 4) {
            result.append(static_cast<char>((values[0] << 2) | (values[1] >> 4)));
            result.append(static_cast<char>((values[1] << 4) | (values[2] >> 2)));
            result.append(static_cast<char>((values[2] << 6) | values[3]));
            collected = 0;
        }
    }
    return result;
}

QString base64Encoding(const QByteArray& data) { return base64EncodingWithLineLength(data, 0); }

QString base64EncodingWithLineLength(const QByteArray& data, quint64 lineLength) {
    QByteArray text;
    // Five characters for each three bytes: four digits and a possible line break.
    text.reserve((data.size() + 2) / 3 * 5);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype size = data.size();
    quint64 lineCount = 0;
    for (qsizetype i = 0; i < size; i += 3) {
        const unsigned b0 = bytes[i];
        // Absent bytes count as 0 in the digits they share, and '=' stands for the digits they
        // would fill alone: the single byte 0x41 becomes "QQ==".
        const unsigned b1 = i + 1 < size ? bytes[i + 1] : 0;
        const unsigned b2 = i + 2 < size ? bytes[i + 2] : 0;
        text.append(kAlphabet[b0 >> 2]);
        text.append(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
        text.append(i + 1 < size ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=');
        text.append(i + 2 < size ? kAlphabet[b2 & 0x3F] : '=');
        lineCount += 4;
        // Checked after whole groups of four, so a length of 10 breaks after 12 characters. A full
        // last line gets its break too.
        if (lineLength > 0 && lineCount >= lineLength) {
            text.append('\n');
            lineCount = 0;
        }
    }
    return QString::fromLatin1(text);
}

bool hasPrefixBytes(const QByteArray& data, const void* bytes, qsizetype length) {
    // An empty or null prefix matches nothing, and the size test keeps the comparison inside the
    // data.
    if (!bytes || length <= 0 || data.size() < length) return false;
    return std::memcmp(data.constData(), bytes, static_cast<size_t>(length)) == 0;
}

bool hasSuffixBytes(const QByteArray& data, const void* bytes, qsizetype length) {
    if (!bytes || length <= 0 || data.size() < length) return false;
    // With 10 bytes of data and a suffix of 3, the comparison starts at byte 7.
    return std::memcmp(data.constData() + data.size() - length, bytes, static_cast<size_t>(length)) == 0;
}

}  // namespace DataAESCrypt

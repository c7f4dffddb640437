/*
 * Converts between bytes and base64 text in two layers: C functions that work on malloc buffers,
 * and Qt wrappers that copy each result into a Qt value and free the buffer. Encoding takes three
 * bytes at a time and pads the tail; decoding gathers four alphabet values at a time through the
 * lookup table. The only shared data are constant tables, so calls do not affect one another.
 */
#include "foundation/DataBase64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real values stop at 63, so this marker can't be mistaken for a decoded character.
constexpr unsigned char xx = 65;

// Input bytes per line when lines are separated: 48 bytes make 64 characters.
constexpr size_t kBytesPerLine = 48;

}  // namespace

extern "C" const unsigned char base64DecodeLookup[256] = {
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, 62, xx, xx, xx, 63,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, xx, xx, xx, xx, xx, xx,
    xx, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, xx, xx, xx, xx, xx,
    xx, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
};

extern "C" char* NewBase64Encode(const void* buffer, size_t length, bool separateLines, size_t* outputLength) {
    const auto* input = static_cast<const unsigned char*>(buffer);
    if (!input) length = 0;
    size_t size = (length + 2) / 3 * 4;
    // An upper bound: 96 bytes make 128 characters and reserve 4 for breaks, though only one CR LF
    // is written because none follows the last line.
    if (separateLines) size += size / 64 * 2;
    char* output = static_cast<char*>(std::malloc(size + 1));
    if (!output) return nullptr;

    size_t i = 0;
    size_t j = 0;
    while (length - i >= 3) {
        output[j++] = kAlphabet[input[i] >> 2];
        output[j++] = kAlphabet[((input[i] & 0x03) << 4) | (input[i + 1] >> 4)];
        output[j++] = kAlphabet[((input[i + 1] & 0x0F) << 2) | (input[i + 2] >> 6)];
        output[j++] = kAlphabet[input[i + 2] & 0x3F];
        i += 3;
        // 48 is a multiple of 3, so i lands exactly on each line end. The i < length test keeps
        // the text from ending in CR LF.
        if (separateLines && i % kBytesPerLine == 0 && i < length) {
            output[j++] = '\r';
            output[j++] = '\n';
        }
    }
    if (length - i == 2) {
        output[j++] = kAlphabet[input[i] >> 2];
        output[j++] = kAlphabet[((input[i] & 0x03) << 4) | (input[i + 1] >> 4)];
        output[j++] = kAlphabet[(input[i + 1] & 0x0F) << 2];
        output[j++] = '=';
    } else if (length - i == 1) {
        // One leftover byte fills two characters, its low two bits shifted up: 0x4D gives 19 and
        // 16, so "TQ==".
        output[j++] = kAlphabet[input[i] >> 2];
        output[j++] = kAlphabet[(input[i] & 0x03) << 4];
        output[j++] = '=';
        output[j++] = '=';
    }
    output[j] = '\0';
    if (outputLength) *outputLength = j;
    return output;
}

extern "C" void* NewBase64Decode(const char* inputBuffer, size_t length, size_t* outputLength) {
    if (!inputBuffer) length = 0;
    // Runs after the null check, which has already set the length to 0, so strlen never gets a
    // null pointer.
    if (length == SIZE_MAX) length = std::strlen(inputBuffer);
    const size_t size = (length / 4 + ((length % 4) ? 1 : 0)) * 3;
    // malloc(0) may return null, which would look like a failed allocation, so empty input still
    // asks for one byte.
    auto* output = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (!output) return nullptr;

    size_t i = 0;
    size_t j = 0;
    while (i < length) {
        unsigned char group[4];
        size_t collected = 0;
        while (i < length && collected < 4) {
            // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
            const unsigned char value = base64DecodeLookup[static_cast<unsigned char>(inputBuffer[i++])];
            if (value != xx) group[collected++] = value;
        }
        // A group is short only when the input runs out. "TWE=" collects 19, 22 and 4, giving 77
        // and 97, "Ma"; the casts drop bits shifted past the byte.
        if (collected >= 2) output[j++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
        if (collected >= 3) output[j++] = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
        if (collected >= 4) output[j++] = static_cast<unsigned char>((group[2] << 6) | group[3]);
    }
    if (outputLength) *outputLength = j;
    return output;
}

namespace DataBase64 {

QString base64EncodedString(const QByteArray& data) {
    size_t length = 0;
    char* text = NewBase64Encode(data.constData(), static_cast<size_t>(data.size()), true, &length);
    if (!text) return QString();
    QString result = QString::fromLatin1(text, static_cast<qsizetype>(length));
    std::free(text);
    return result;
}

QByteArray dataFromBase64String(const QString& text) {
    for (const QChar c : text) {
        // Checked before toLatin1, which would turn such characters into bytes the decoder
        // silently skips.
        if (c.unicode() > 0x7F) return QByteArray();
    }
    const QByteArray ascii = text.toLatin1();
    size_t length = 0;
    void* bytes = NewBase64Decode(ascii.constData(), static_cast<size_t>(ascii.size()), &length);
    if (!bytes) return QByteArray();
    QByteArray result(static_cast<const char*>(bytes), static_cast<qsizetype>(length));
    std::free(bytes);
    return result;
}

}  // namespace DataBase64

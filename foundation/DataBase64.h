// The second base64 codec of the data class: the standard alphabet with "=" padding and, on
// request, CR LF after every 64 characters. Its decoder skips every byte outside the alphabet,
// "=" included.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

extern "C" {
// 65 marks a byte outside the alphabet; "A".."Z" 0..25, "a".."z" 26..51, "0".."9" 52..61, "+" 62,
// "/" 63.
extern const unsigned char base64DecodeLookup[256];

// A new NUL-terminated text that the caller frees with free(); NULL when it cannot be allocated.
// With separateLines, CR LF follows every 48 input bytes (64 characters) when more input follows.
// outputLength, when given, receives the length without the NUL.
char* NewBase64Encode(const void* buffer, size_t length, bool separateLines, size_t* outputLength);

// A new buffer of 3 * ((length + 3) / 4) bytes that the caller frees with free(); NULL when it
// cannot be allocated. A length of SIZE_MAX means up to the terminating NUL. Groups of four, three
// and two alphabet characters give three, two and one byte; a lone character gives none.
// outputLength, when given, receives the number of decoded bytes.
void* NewBase64Decode(const char* inputBuffer, size_t length, size_t* outputLength);
}

namespace DataBase64 {

// NewBase64Encode of the bytes with line separation.
QString base64EncodedString(const QByteArray& data);
// NewBase64Decode of the text's ASCII bytes; empty data when the text holds anything else.
QByteArray dataFromBase64String(const QString& text);

}  // namespace DataBase64

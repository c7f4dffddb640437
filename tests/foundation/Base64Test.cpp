#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/DataAESCrypt.h"
#include "foundation/DataBase64.h"

namespace {

QByteArray newBase64Decode(const QByteArray& input, size_t length) {
    size_t outputLength = 99;
    void* bytes = NewBase64Decode(input.constData(), length, &outputLength);
    QByteArray result(static_cast<const char*>(bytes), static_cast<qsizetype>(outputLength));
    std::free(bytes);
    return result;
}

QByteArray newBase64Encode(const QByteArray& input, bool separateLines) {
    size_t outputLength = 0;
    char* text = NewBase64Encode(input.constData(), static_cast<size_t>(input.size()), separateLines, &outputLength);
    QByteArray result(text, static_cast<qsizetype>(outputLength));
    EXPECT_EQ(std::strlen(text), outputLength);
    std::free(text);
    return result;
}

}  // namespace

TEST(DataAESCrypt, Base64DecoderTable) {
    const struct {
        QString text;
        QByteArray bytes;
    } cases[] = {
        {"aGVsbG8=", "hello"},
        {" aGVs\r\nbG8g\td29y bGQ=\n", "hello world"},
        {"QQ==", "A"},            // two characters and "==": one byte
        {"QUI=", "AB"},           // three and "=": two
        {"QQ==QUJD", "A"},        // nothing after the first "="
        {"QUJDRA", "ABC"},        // an unpadded tail of two is dropped
        {"QUJDREU", "ABC"},       // ... and of three
        {"QUJDR=", "ABC"},        // a lone character before "=" gives no byte
        {"=QUJD", ""},
        {"Q-U_J.D", "ABC"},       // characters outside the alphabet are skipped
        {QStringLiteral("QUJD\u00e9"), ""},  // anything outside ASCII: empty data
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DataAESCrypt::dataWithBase64EncodedString(c.text), c.bytes) << c.text.toStdString();
    }
}

TEST(DataAESCrypt, Base64EncodingLineLengths) {
    const QByteArray six("abcdef");
    EXPECT_EQ(DataAESCrypt::base64Encoding(""), "");
    EXPECT_EQ(DataAESCrypt::base64Encoding("a"), "YQ==");
    EXPECT_EQ(DataAESCrypt::base64Encoding("ab"), "YWI=");
    EXPECT_EQ(DataAESCrypt::base64Encoding(six), "YWJjZGVm");
    EXPECT_EQ(DataAESCrypt::base64EncodingWithLineLength(six, 8), "YWJjZGVm\n");
    EXPECT_EQ(DataAESCrypt::base64EncodingWithLineLength(six, 6), "YWJjZGVm\n");  // rounded up to 8
    EXPECT_EQ(DataAESCrypt::base64EncodingWithLineLength("abcdefg", 4), "YWJj\nZGVm\nZw==\n");
}

TEST(DataBase64, NewBase64DecodeTable) {
    const struct {
        QByteArray input;
        QByteArray bytes;
    } cases[] = {
        {"QUJD", "ABC"},
        {"QUJD\r\n", "ABC"},      // a line break after the last group adds and removes nothing
        {"QUJD=", "ABC"},         // nor does "="
        {"QU\nJD", "ABC"},
        {"QUJDRA", "ABCD"},       // a group of two gives one byte
        {"QUJDREU", "ABCDE"},     // of three two
        {"QUJDR", "ABC"},         // of one none
        {"QQ==QUI=", QByteArray("A\x04\x14", 3)},  // "=" is only skipped: the groups run on
        {"!! \r\n==", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(newBase64Decode(c.input, static_cast<size_t>(c.input.size())), c.bytes) << c.input.toStdString();
        EXPECT_EQ(newBase64Decode(c.input, SIZE_MAX), c.bytes) << c.input.toStdString();  // up to the NUL
    }
    EXPECT_EQ(DataBase64::dataFromBase64String("QUJD"), "ABC");
    EXPECT_EQ(DataBase64::dataFromBase64String(QStringLiteral("QUJD\u00e9")), "");
}

TEST(DataBase64, NewBase64EncodeLineSeparation) {
    const QByteArray b48(48, '\x5a');
    const QByteArray line = newBase64Encode(b48, true);
    EXPECT_EQ(line.size(), 64);
    EXPECT_FALSE(line.contains('\r'));
    EXPECT_EQ(line, newBase64Encode(b48, false));

    const QByteArray b49 = newBase64Encode(b48 + 'Z', true);
    EXPECT_EQ(b49.size(), 70);
    EXPECT_EQ(b49.left(64), line);
    EXPECT_EQ(b49.mid(64, 2), "\r\n");
    EXPECT_EQ(b49.mid(66), "Wg==");

    const QByteArray b96 = newBase64Encode(QByteArray(96, 'a'), true);
    EXPECT_EQ(b96.size(), 130);
    EXPECT_FALSE(b96.endsWith("\r\n"));
    EXPECT_EQ(newBase64Encode("ab", true), "YWI=");
    EXPECT_EQ(newBase64Encode("", true), "");
    EXPECT_EQ(DataBase64::base64EncodedString(QByteArray(49, '\x5a')), QString::fromLatin1(b49));
}

/*
 * Checks encryption of data, text and whole files with the key from the key file, the AES
 * functions that take a key directly, and the RC4 forms. The openssl program serves as the outside
 * reference for AES, so it must be installed. The other layers are then compared with one another:
 * files with the data form, text with its base64. Tests that use the key file first create a
 * ScopedRoot, which redirects the key path, and must keep it alive while they call the code.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/DataAESCrypt.h"
#include "foundation/DataBase64.h"
#include "foundation/FileEncryption.h"
#include "foundation/PathCodec.h"
#include "foundation/RC4Encrypt.h"
#include "foundation/StringAESCrypt.h"
#include "support/TestSupport.h"

using TestSupport::ScopedRoot;

namespace {

// Nine digits without a leading zero, the shape mainKey accepts. With another shape the tests that
// write this key file would get no key.
const QString kFileKey = QStringLiteral("482915736");

// The reference: the openssl command line with a raw 32-byte key and a zero IV.
QByteArray opensslEnc(bool encrypt, const QByteArray& keyBlock, const QByteArray& input) {
    QProcess openssl;
    // Both -K and -iv take hex, so the 32 zeros stand for 16 bytes. With a raw key openssl writes
    // no salt header, and its output can be compared byte for byte.
    QStringList arguments = {"enc", "-aes-256-cbc", "-K", QString::fromLatin1(keyBlock.toHex()), "-iv",
                             QString(32, QLatin1Char('0'))};
    if (!encrypt) arguments << "-d";
    openssl.start("openssl", arguments);
    openssl.write(input);
    // openssl reads until its input ends; with the channel left open it would wait for more and
    // the call below would time out.
    openssl.closeWriteChannel();
    // ASSERT macros return without a value and can't be used in a function that returns one, so a
    // failure here is recorded and the function goes on.
    EXPECT_TRUE(openssl.waitForFinished(10000));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    return openssl.readAllStandardOutput();
}

// The key may have at most 32 bytes. A nine-digit key gets 23 zeros.
QByteArray zeroPadded(const QByteArray& key) { return key + QByteArray(32 - key.size(), '\0'); }

// The mode is set by a separate chmod because the umask would strip bits such as group write at
// creation. A failed ASSERT leaves only this helper; the calling test carries on.
void writeKeyFile(const QByteArray& contents, mode_t mode = 0600) {
    const QString path = RC4Encrypt::keyFilePath();
    ASSERT_TRUE(TestSupport::writeFile(path, contents));
    ASSERT_EQ(::chmod(PathCodec::encode(path).constData(), mode), 0);
}

// lstat looks at the path itself, so a link is not followed. The mask drops the file type, and 0
// stands for a failed call, which matches no mode expected here.
mode_t fileMode(const QString& path) {
    struct stat info {};
    if (::lstat(PathCodec::encode(path).constData(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

ino_t fileInode(const QString& path) {
    struct stat info {};
    if (::lstat(PathCodec::encode(path).constData(), &info) != 0) return 0;
    return info.st_ino;
}

// Four digits per UTF-16 unit make control characters and high bytes comparable: "ab" gives
// 00610062.
QString utf16Hex(const QString& text) {
    QString hex;
    for (const QChar c : text) hex += QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return hex;
}

}  // namespace

TEST(FileEncryption, DataMatchesOpensslAndLengthTable) {
    ScopedRoot root;
    // The line end must not become part of the key, as the reference key block below is built
    // without it.
    writeKeyFile(kFileKey.toLatin1() + "\n");
    const QByteArray keyBlock = zeroPadded(kFileKey.toLatin1());
    // Padding adds 1 to 16 bytes to reach a multiple of 16. So 15 bytes fill one block, while 16
    // need a whole extra block and give 32, and empty input still gives 16.
    const struct {
        int plainLength;
        int cipherLength;
    } cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}};
    for (const auto& c : cases) {
        const QByteArray plain(c.plainLength, 'p');
        const std::optional<QByteArray> cipher = FileEncryption::encryptData(plain);
        ASSERT_TRUE(cipher) << c.plainLength;
        EXPECT_EQ(cipher->size(), c.cipherLength) << c.plainLength;
        EXPECT_EQ(cipher->toHex(), opensslEnc(true, keyBlock, plain).toHex()) << c.plainLength;
        EXPECT_EQ(FileEncryption::decryptData(*cipher), std::optional<QByteArray>(plain)) << c.plainLength;
    }
    EXPECT_EQ(FileEncryption::encryptData(std::nullopt), std::nullopt);
    EXPECT_EQ(FileEncryption::decryptData(std::nullopt), std::nullopt);
}

TEST(FileEncryption, StringForms) {
    ScopedRoot root;
    writeKeyFile(kFileKey.toLatin1());
    // The text covers a line break, two-byte UTF-8 and a character that takes two UTF-16 units.
    const QString text = QStringLiteral("{\"policy\": \"Grüße \U0001F600\"}\nsecond line");
    const std::optional<QString> cipher = FileEncryption::encryptString(text);
    ASSERT_TRUE(cipher);
    EXPECT_FALSE(cipher->contains('\n'));
    // The text form is the base64 of the data form of the UTF-8 bytes.
    EXPECT_EQ(DataAESCrypt::dataWithBase64EncodedString(*cipher), FileEncryption::encryptData(text.toUtf8()));
    EXPECT_EQ(FileEncryption::decryptString(*cipher), std::optional<QString>(text));

    // Empty text stays empty here, whereas the data form turns empty input into a 16-byte block.
    // Decrypting text that isn't base64 also answers with empty text, not nullopt.
    EXPECT_EQ(FileEncryption::encryptString(QString()), std::optional<QString>(""));
    EXPECT_EQ(FileEncryption::encryptString(""), std::optional<QString>(""));
    EXPECT_EQ(FileEncryption::decryptString(QString()), std::optional<QString>(""));
    EXPECT_EQ(FileEncryption::decryptString("not base64 at all!"), std::optional<QString>(""));
    // A lone surrogate has no UTF-8 form.
    EXPECT_EQ(FileEncryption::encryptString(QString(QChar(0xD800)) + "x"), std::nullopt);
    // Bytes that decrypt but are not UTF-8.
    const QString invalidUtf8 =
        DataAESCrypt::base64Encoding(*DataAESCrypt::AES256EncryptWithKey(QByteArray("\xff\xfe", 2), kFileKey));
    // Here decryption itself succeeds and only the conversion to text fails, which is reported as
    // nullopt and so differs from the empty answer for bad base64.
    EXPECT_EQ(FileEncryption::decryptString(invalidUtf8), std::nullopt);
}

TEST(FileEncryption, FileIsReplacedWholeWithMode0600) {
    ScopedRoot root;
    writeKeyFile(kFileKey.toLatin1());
    const QString path = root.under("/Data/state.dat");
    // Larger than one read chunk, so the streamed cipher crosses chunk borders.
    QByteArray plain;
    // The numbers 0 to 49999 written one after another make 238890 bytes, and no two stretches of
    // the file repeat in step with a chunk, so swapped or lost chunks would show.
    for (int i = 0; i < 50000; ++i) plain += QByteArray::number(i);
    ASSERT_TRUE(TestSupport::writeFile(path, plain));
    // Starting from 0644 shows that the 0600 checked later comes from the encryption and isn't
    // carried over from the old file.
    ASSERT_EQ(::chmod(PathCodec::encode(path).constData(), 0644), 0);
    const ino_t before = fileInode(path);

    ASSERT_TRUE(FileEncryption::encryptFile(path));
    EXPECT_EQ(TestSupport::readFile(path), FileEncryption::encryptData(plain));
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_NE(fileInode(path), before);  // a new file renamed into place, not a rewrite
    ASSERT_TRUE(FileEncryption::decryptFile(path));
    EXPECT_EQ(TestSupport::readFile(path), plain);

    // Not ciphertext: the file stays as it is.
    ASSERT_TRUE(TestSupport::writeFile(path, "plain text"));
    // Ten bytes are no multiple of the 16-byte block, so decryption fails, and a failed run must
    // not replace the file.
    EXPECT_FALSE(FileEncryption::decryptFile(path));
    EXPECT_EQ(TestSupport::readFile(path), "plain text");
    EXPECT_FALSE(FileEncryption::encryptFile(root.under("/Data/missing.dat")));
    EXPECT_FALSE(QFile::exists(root.under("/Data/missing.dat")));
}

TEST(FileEncryption, NoKeyNoCipher) {
    ScopedRoot root;
    // Group write permission makes the key file unfit, although its contents are good. Everything
    // below therefore runs without a key.
    writeKeyFile(kFileKey.toLatin1(), 0660);
    EXPECT_EQ(FileEncryption::encryptData(QByteArray("x")), std::nullopt);
    EXPECT_EQ(FileEncryption::encryptString("x"), std::nullopt);
    // Without a key the two directions answer differently: decryptString gives empty text,
    // encryptString gives nullopt.
    EXPECT_EQ(FileEncryption::decryptString("AAAAAAAAAAAAAAAAAAAAAA=="), std::optional<QString>(""));
    const QString path = root.under("/Data/state.dat");
    ASSERT_TRUE(TestSupport::writeFile(path, "data"));
    EXPECT_FALSE(FileEncryption::encryptFile(path));
    EXPECT_EQ(TestSupport::readFile(path), "data");
}

TEST(DataAESCrypt, KeyBlockTable) {
    const QByteArray plain("seventeen bytes!!");
    const QByteArray key32("0123456789abcdef0123456789abcdef");
    // The key is taken as UTF-8 and filled with zeros to 32 bytes: "é" becomes C3 A9 and 30 zeros.
    // A key of 32 bytes is used whole, one of 33 is refused and not cut, and a lone surrogate has
    // no UTF-8 form to use.
    const struct {
        QString key;
        std::optional<QByteArray> keyBlock;  // nullopt: no result
    } cases[] = {
        {QString(), QByteArray(32, '\0')},
        {QString(""), QByteArray(32, '\0')},
        {QStringLiteral("é"), zeroPadded("\xc3\xa9")},
        {QString::fromLatin1(key32), key32},
        {QString::fromLatin1(key32) + "x", std::nullopt},
        {QString(QChar(0xDC00)), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto cipher = DataAESCrypt::AES256EncryptWithKey(plain, c.key);
        if (!c.keyBlock) {
            EXPECT_EQ(cipher, std::nullopt) << c.key.size();
            EXPECT_EQ(DataAESCrypt::AES256DecryptWithKey(QByteArray(16, 'x'), c.key), std::nullopt);
            continue;
        }
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->toHex(), opensslEnc(true, *c.keyBlock, plain).toHex()) << c.key.size();
        EXPECT_EQ(DataAESCrypt::AES256DecryptWithKey(*cipher, c.key), std::optional<QByteArray>(plain));
    }
}

TEST(DataAESCrypt, DamagedOrForeignCiphertextGivesNothing) {
    // These 31 bytes leave room for a single padding byte, hence the 32 bytes asserted below. The
    // wrong key further down is noticed by the padding it leaves, so that result belongs to this
    // exact text and pair of keys; other values could happen to end in valid padding.
    const QByteArray plain("the settings of another machine");
    const QByteArray cipher = opensslEnc(true, zeroPadded("123456789"), plain);
    ASSERT_EQ(cipher.size(), 32);
    EXPECT_EQ(DataAESCrypt::AES256DecryptWithKey(cipher, "123456789"), std::optional<QByteArray>(plain));
    EXPECT_EQ(DataAESCrypt::AES256DecryptWithKey(cipher, "987654321"), std::nullopt);  // bad padding
    EXPECT_EQ(DataAESCrypt::AES256DecryptWithKey(cipher.left(31), "123456789"), std::nullopt);
    EXPECT_EQ(DataAESCrypt::AES256DecryptWithKey(QByteArray(), "123456789"), std::nullopt);
    // The text form answers with empty text where the data form gives nullopt.
    EXPECT_EQ(StringAESCrypt::AES256DecryptWithKey("%%%", "123456789"), std::optional<QString>(""));
}

TEST(DataAESCrypt, PrefixAndSuffixBytes) {
    const QByteArray data("\x01\x02\x03\x04", 4);
    EXPECT_TRUE(DataAESCrypt::hasPrefixBytes(data, "\x01\x02", 2));
    // The byte is in the data, but not at the start. Sequences longer than the data never match,
    // and a suffix of length 0 counts as no match, not as a trivial one.
    EXPECT_FALSE(DataAESCrypt::hasPrefixBytes(data, "\x02", 1));
    EXPECT_TRUE(DataAESCrypt::hasSuffixBytes(data, "\x03\x04", 2));
    EXPECT_FALSE(DataAESCrypt::hasSuffixBytes(data, "\x03", 1));
    EXPECT_TRUE(DataAESCrypt::hasPrefixBytes(data, data.constData(), 4));
    EXPECT_FALSE(DataAESCrypt::hasPrefixBytes(data, "\x01\x02\x03\x04\x05", 5));
    EXPECT_FALSE(DataAESCrypt::hasSuffixBytes(data, "\x01", 0));
    EXPECT_FALSE(DataAESCrypt::hasSuffixBytes(data, nullptr, 1));
}

TEST(RC4Encrypt, PublishedVectorAndCodeUnits) {
    RC4Encrypt rc4;
    // A widely published RC4 test vector. The cipher works on each UTF-16 unit and changes its low
    // byte only, so "P", 0x0050, becomes 0x00BB through the keystream byte 0xEB.
    const std::optional<QString> cipher = rc4.encrypt("Plaintext", "Key");
    ASSERT_TRUE(cipher);
    EXPECT_EQ(utf16Hex(*cipher), "00bb00f3001600e800d9004000af000a00d3");
    EXPECT_EQ(rc4.decrypt(*cipher, "Key"), std::optional<QString>("Plaintext"));
    EXPECT_EQ(rc4.sBox().size(), 256);
    // The high byte passes unchanged; the low byte takes the first keystream byte ("P" ^ 0xBB).
    EXPECT_EQ(utf16Hex(*rc4.encrypt(QString(QChar(0x20AC)), "Key")), "2047");  // 0x20AC: 0xAC ^ 0xEB
    // RC4 mixes the key in by repeating it, which an empty key can't provide, so there is neither
    // a result nor a table.
    EXPECT_EQ(rc4.encrypt("text", ""), std::nullopt);
    EXPECT_TRUE(rc4.frameSBox("").isEmpty());
}

TEST(RC4Encrypt, DataFormInBothEncodings) {
    QByteArray data;
    // The values wrap past 255, for instance 37 * 7 = 259 becomes 3, so the data holds a zero and
    // many bytes above 127 that are no valid text by themselves.
    for (int i = 0; i < 100; ++i) data.append(char(i * 7));
    RC4Encrypt rc4;
    for (const quint64 encoding : {quint64(RC4Encrypt::UTF8StringEncoding), quint64(RC4Encrypt::UnicodeStringEncoding)}) {
        const std::optional<QByteArray> cipher = rc4.encryptData(data, encoding, "k3y");
        ASSERT_TRUE(cipher) << encoding;
        EXPECT_EQ(rc4.decryptData(*cipher, encoding, "k3y"), std::optional<QByteArray>(data)) << encoding;
    }
    // UTF-16 starts with the byte-order mark in the machine's order; the text under it is the
    // RC4 text form of the CR LF base64.
    const QByteArray utf16 = *rc4.encryptData(data, RC4Encrypt::UnicodeStringEncoding, "k3y");
    const char16_t mark = 0xFEFF;
    EXPECT_TRUE(DataAESCrypt::hasPrefixBytes(utf16, &mark, 2));
    // Skips the two bytes of the mark and halves the rest, since the length counts bytes and the
    // string counts 16-bit units.
    const QString text(reinterpret_cast<const QChar*>(utf16.constData() + 2), (utf16.size() - 2) / 2);
    EXPECT_EQ(rc4.decrypt(text, "k3y"), std::optional<QString>(DataBase64::base64EncodedString(data)));

    EXPECT_EQ(RC4Encrypt::decryptDataWithKey(*RC4Encrypt::encryptDataWithKey(data, "k3y"), "k3y"),
              std::optional<QByteArray>(data));
    // An encoding value other than the two supported ones gives no result. The next check fails
    // earlier than the cipher, as 0xFF can't occur in UTF-8.
    EXPECT_EQ(rc4.encryptData(data, 1, "k3y"), std::nullopt);
    EXPECT_EQ(rc4.decryptData(QByteArray("\xff", 1), RC4Encrypt::UTF8StringEncoding, "k3y"), std::nullopt);
}

TEST(RC4Encrypt, EncryptFileChunkByChunk) {
    ScopedRoot root;
    writeKeyFile(kFileKey.toLatin1());
    const QString path = root.under("/Data/file.bin");
    ASSERT_TRUE(TestSupport::writeFile(path, "0123456789"));
    RC4Encrypt rc4;
    // A chunk size of 0 could never advance through the file and is refused. Plain digits can't be
    // decrypted either, and neither failure may touch the file.
    EXPECT_FALSE(rc4.encryptFile(path, 0));
    EXPECT_FALSE(rc4.decryptFile(path, 4));
    EXPECT_EQ(TestSupport::readFile(path), "0123456789");

    ASSERT_TRUE(rc4.encryptFile(path, 4));
    // Ten bytes in chunks of four give 4, 4 and 2. Each chunk is encrypted on its own, with a
    // fresh keystream and its own byte-order mark, so the file equals three separate results
    // joined together, not one result for the whole.
    QByteArray expected;
    for (const char* chunk : {"0123", "4567", "89"})
        expected += *rc4.encryptData(chunk, RC4Encrypt::UnicodeStringEncoding, kFileKey);
    EXPECT_EQ(TestSupport::readFile(path), expected);
    EXPECT_EQ(fileMode(path), 0600u);
    EXPECT_FALSE(rc4.encryptFile(root.under("/Data/missing"), 4));
}

TEST(RC4Encrypt, MainKeyIsCreatedWhenMissing) {
    ScopedRoot root;
    const QString path = RC4Encrypt::keyFilePath();
    // Makes sure the key is created below the temporary root and not at the real location.
    EXPECT_TRUE(path.startsWith(root.path() + "/")) << path.toStdString();
    const std::optional<QString> key = RC4Encrypt::mainKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 9);
    EXPECT_NE(key->at(0), QLatin1Char('0'));
    EXPECT_EQ(fileMode(path), 0600u);
    // The second call has to return the stored key; a newly made one would leave earlier
    // ciphertext unreadable.
    EXPECT_EQ(RC4Encrypt::mainKey(), key);
    EXPECT_EQ(TestSupport::readFile(path).trimmed(), key->toLatin1());
}

TEST(RC4Encrypt, MainKeyRejectsUnfitKeyFiles) {
    // Write permission for group or others rules a file out, while 0644, readable by all, is
    // accepted. The contents must be nine digits with a first digit other than 0, optionally
    // followed by a line end.
    const struct {
        QByteArray contents;
        mode_t mode;
        std::optional<QString> key;
    } cases[] = {
        {"123456789\n", 0600, QString("123456789")},
        {"123456789", 0644, QString("123456789")},
        {"123456789", 0620, std::nullopt},
        {"123456789", 0602, std::nullopt},
        {"12345678", 0600, std::nullopt},
        {"012345678", 0600, std::nullopt},
        {"1234567890", 0600, std::nullopt},
        {"12345678x", 0600, std::nullopt},
        {"", 0600, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new root for each row keeps the key file of one row from reaching the next.
        ScopedRoot root;
        writeKeyFile(c.contents, c.mode);
        EXPECT_EQ(RC4Encrypt::mainKey(), c.key) << c.contents.toStdString() << " " << std::oct << c.mode;
        // An unfit file is never replaced.
        EXPECT_EQ(TestSupport::readFile(RC4Encrypt::keyFilePath()), c.contents);
    }
    ScopedRoot root;
    // The target holds a valid key, so the refusal can only come from the key path being a link.
    // The directory is made by hand because QFile::link creates none.
    const QString real = root.under("/elsewhere/key");
    ASSERT_TRUE(TestSupport::writeFile(real, "123456789"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(RC4Encrypt::keyFilePath()).path()));
    ASSERT_TRUE(QFile::link(real, RC4Encrypt::keyFilePath()));
    EXPECT_EQ(RC4Encrypt::mainKey(), std::nullopt);
}

/*
 * Checks that file attributes written through ExtendedFileAttributes can be read singly and as a
 * list, and compares them with what the raw system calls see. Each test works on a file in its own
 * temporary directory, and the first two need that file system to accept user attributes. The size
 * test needs larger values than some file systems take, so it looks for tmpfs, probes it with a
 * raw write, and skips if either step fails.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include "foundation/ExtendedFileAttributes.h"
#include "foundation/PathCodec.h"
#include "support/TestSupport.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

// A negative length covers every failure, a missing attribute included, and gives nullopt; an
// attribute that exists but is empty gives an empty array. The cut to the returned length removes
// the unused zeros of the buffer.
std::optional<QByteArray> rawAttribute(const QString& path, const char* name) {
    QByteArray buffer(65536, '\0');
    const ssize_t length = ::getxattr(PathCodec::encode(path).constData(), name, buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    buffer.truncate(length);
    return buffer;
}

}  // namespace

TEST(ExtendedFileAttributes, RoundTripUnderTheUserNamespace) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/file";
    ASSERT_TRUE(TestSupport::writeFile(path, "x"));
    // The length is given because the first byte is zero and would end a C string at once.
    const QByteArray binary("\x00\x01\xff", 3);

    // Text and byte arrays are accepted. A number is refused, not converted, and leaves no
    // attribute behind, as the later lookup of "number" confirms.
    EXPECT_TRUE(ExtendedFileAttributes::setValue(QStringLiteral("grün"), "com.example.tag", path));
    EXPECT_TRUE(ExtendedFileAttributes::setValue(binary, "blob", path));
    EXPECT_FALSE(ExtendedFileAttributes::setValue(42, "number", path));
    EXPECT_FALSE(ExtendedFileAttributes::setValue(QStringLiteral("v"), "x", dir.path() + "/missing"));

    // Stored under "user.", the text as UTF-8 without a terminating zero.
    EXPECT_EQ(rawAttribute(path, "user.com.example.tag"), std::optional<QByteArray>("gr\xc3\xbcn"));
    EXPECT_EQ(ExtendedFileAttributes::getDataValueForName("com.example.tag", path),
              std::optional<QByteArray>("gr\xc3\xbcn"));
    EXPECT_EQ(ExtendedFileAttributes::getDataValueForName("blob", path), std::optional<QByteArray>(binary));
    EXPECT_EQ(ExtendedFileAttributes::getDataValueForName("number", path), std::nullopt);
    EXPECT_EQ(ExtendedFileAttributes::getDataValueForName("blob", dir.path() + "/missing"), std::nullopt);

    // A system namespace written beside them is neither reachable nor listed.
    const bool trusted = ::setxattr(PathCodec::encode(path).constData(), "trusted.kelvora", "t", 1, 0) == 0;
    // Writing in the trusted namespace takes privileges on Linux, so the raw write may fail. The
    // checks hold either way, and the flag only adds a hint to the failure message.
    EXPECT_EQ(ExtendedFileAttributes::getDataValueForName("trusted.kelvora", path), std::nullopt);
    // The explicit length keeps the zero inside the name. The system call would end the name there
    // and write to "a", so such a name has to be refused.
    EXPECT_FALSE(ExtendedFileAttributes::setValue(QStringLiteral("v"), QString::fromUtf8("a\0b", 3), path));

    // Listed names come without "user.", so they can be passed straight back to
    // getDataValueForName. The refused writes above must not appear.
    const QVariantMap expected = {{"com.example.tag", QByteArray("gr\xc3\xbcn")}, {"blob", binary}};
    EXPECT_EQ(ExtendedFileAttributes::getAllValuesOnFile(path), std::optional<QVariantMap>(expected))
        << (trusted ? "with a trusted attribute beside" : "");
    EXPECT_EQ(ExtendedFileAttributes::getAllValuesOnFile(dir.path() + "/missing"), std::nullopt);
}

// The answer is true only if each write succeeded, and an empty map has nothing that can fail. Key
// order matters to the mixed case: "c", whose number is refused, comes before "d".
TEST(ExtendedFileAttributes, SetAllAnswersForEveryWrite) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/file";
    ASSERT_TRUE(TestSupport::writeFile(path, "x"));

    EXPECT_TRUE(ExtendedFileAttributes::setAllValuesOnFile(path, {}));
    EXPECT_TRUE(ExtendedFileAttributes::setAllValuesOnFile(path, {{"a", "1"}, {"b", QByteArray("2")}}));
    // An early failure shows although the last write succeeds; the other entries are written.
    EXPECT_FALSE(ExtendedFileAttributes::setAllValuesOnFile(path, {{"c", 3}, {"d", "4"}}));
    EXPECT_EQ(ExtendedFileAttributes::getDataValueForName("d", path), std::optional<QByteArray>("4"));
    EXPECT_FALSE(ExtendedFileAttributes::setAllValuesOnFile(dir.path() + "/missing", {{"a", "1"}}));
    EXPECT_FALSE(ExtendedFileAttributes::setAllValuesOnFile(QString(), {{"a", "1"}}));
}

TEST(ExtendedFileAttributes, SizeLimitsOnAFileSystemThatTakesLargeValues) {
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != kTmpfsMagic)
        GTEST_SKIP() << "no tmpfs at /dev/shm to hold attributes larger than 32768 bytes";
    QTemporaryDir dir("/dev/shm/kelvora-xattr-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + "/file";
    ASSERT_TRUE(TestSupport::writeFile(path, "x"));
    // One byte over the limit. The raw probe finds out whether the file system itself takes such a
    // value, so that a later failure can be put down to the wrapper.
    const QByteArray large(ExtendedFileAttributes::kMaxValueSize + 1, 'z');
    if (::setxattr(PathCodec::encode(path).constData(), "user.probe", large.constData(), large.size(), 0) != 0)
        GTEST_SKIP() << "tmpfs refused an attribute of " << large.size() << " bytes: " << strerror(errno);
    ::removexattr(PathCodec::encode(path).constData(), "user.probe");

    const QByteArray fits(ExtendedFileAttributes::kMaxValueSize, 'f');
    ASSERT_TRUE(ExtendedFileAttributes::setValue(fits, "fits", path));
    // The limit applies to reading, not to writing: this call succeeds, and the lookup below then
    // finds nothing.
    ASSERT_TRUE(ExtendedFileAttributes::setValue(large, "large", path));
    EXPECT_EQ(ExtendedFileAttributes::getDataValueForName("fits", path), std::optional<QByteArray>(fits));
    EXPECT_EQ(ExtendedFileAttributes::getDataValueForName("large", path), std::nullopt);
    // The value too large to read is left out of the whole list.
    EXPECT_EQ(ExtendedFileAttributes::getAllValuesOnFile(path), std::optional<QVariantMap>({{"fits", fits}}));

    // Names of more than 4096 bytes in all: the list is not read.
    for (int i = 0; i < 20; ++i) {
        // Each name has 243 or 244 characters; with "user." and the closing zero that is 249 or
        // 250 bytes. Twenty of them come to 4990, past 4096, while each name stays within the 255
        // bytes Linux allows.
        const QString name = QString("n%1-").arg(i) + QString(240, 'n');
        ASSERT_TRUE(ExtendedFileAttributes::setValue(QStringLiteral("v"), name, path)) << i;
    }
    // The caller gets no list at all here, unlike the single oversized value, which only drops its
    // own entry.
    EXPECT_EQ(ExtendedFileAttributes::getAllValuesOnFile(path), std::nullopt);
}

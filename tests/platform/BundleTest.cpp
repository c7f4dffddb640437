/*
 * Writes Info.plist files into temporary folders and checks what Bundle makes of them: the values
 * in both plist encodings, the files that give no dictionary, and the executable names it accepts.
 * Most tests need nothing but Contents/Info.plist, as the executable's path is worked out without
 * the executable being there. One test looks at the running program's own bundle instead, and the
 * last puts a pipe where the file should be.
 */
#include <gtest/gtest.h>

#include <BuildConfig.h>
#include <plist/plist.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "foundation/PathCodec.h"
#include "platform/Bundle.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"

using TestSupport::infoPlist;
using TestSupport::writeFile;

namespace {

// Converts through libplist's own tree, so both encodings hold the same values. The QByteArray
// copies the bytes, which is why the library's buffer can be freed before returning.
QByteArray binaryFrom(const QByteArray& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &root);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    QByteArray binary(bytes, int(length));
    plist_to_bin_free(bytes);
    plist_free(root);
    return binary;
}

}  // namespace

TEST(Bundle, InfoPlistReadsTheSameInXmlAndBinary) {
    const QByteArray xml = infoPlist(
        "<key>CFBundleExecutable</key><string>Sample</string>"
        "<key>Count</key><integer>42</integer>"
        "<key>Enabled</key><true/>"
        "<key>Ratio</key><real>0.5</real>"
        "<key>Built</key><date>2024-05-06T07:08:09Z</date>"
        "<key>Blob</key><data>AAEC</data>"
        "<key>List</key><array><string>a</string><integer>1</integer></array>"
        "<key>Nested</key><dict><key>Inner</key><string>x</string></dict>");
    for (const QByteArray& bytes : {xml, binaryFrom(xml)}) {
        QTemporaryDir dir;
        writeFile(dir.path() + "/Contents/Info.plist", bytes);
        const Bundle bundle(dir.path());
        ASSERT_TRUE(bundle.hasInfoDictionary());
        const QVariantMap info = bundle.infoDictionary();
        EXPECT_EQ(info.value("CFBundleExecutable"), QVariant(QString("Sample")));
        EXPECT_EQ(info.value("Count"), QVariant(qint64(42)));
        EXPECT_EQ(info.value("Enabled"), QVariant(true));
        EXPECT_EQ(info.value("Ratio"), QVariant(0.5));
        EXPECT_EQ(info.value("Built").toDateTime(), QDateTime::fromString("2024-05-06T07:08:09Z", Qt::ISODate));
        // The length is given because the first byte is zero: taken as a C string, the literal
        // would have length 0.
        EXPECT_EQ(info.value("Blob"), QVariant(QByteArray("\x00\x01\x02", 3)));
        EXPECT_EQ(info.value("List"), QVariant(QVariantList{QString("a"), qint64(1)}));
        EXPECT_EQ(info.value("Nested").toMap().value("Inner"), QVariant(QString("x")));
        // No such file was written; the path follows from the bundle's folder and
        // CFBundleExecutable alone.
        EXPECT_EQ(bundle.executablePath(), dir.path() + "/Contents/MacOS/Sample");
    }
}

TEST(Bundle, UnreadableInfoPlistGivesNoDictionary) {
    const struct {
        const char* name;
        QByteArray bytes;  // null: no file
    } cases[] = {
        {"no file", QByteArray()},
        {"empty file", QByteArray("")},
        {"not a property list", "garbage"},
        {"an array at the top", "<plist version=\"1.0\"><array><string>x</string></array></plist>"},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        // A null array means no file, while QByteArray("") is empty but not null, so that row does
        // write a file of zero bytes.
        if (!c.bytes.isNull()) writeFile(dir.path() + "/Contents/Info.plist", c.bytes);
        const Bundle bundle(dir.path());
        EXPECT_FALSE(bundle.hasInfoDictionary()) << c.name;
        EXPECT_TRUE(bundle.infoDictionary().isEmpty()) << c.name;
        EXPECT_EQ(bundle.executablePath(), "") << c.name;
    }
    EXPECT_FALSE(Bundle(QString()).hasInfoDictionary());
}

// A name with a slash is refused even when it would stay inside the bundle, as Sub/Sample does,
// and so is "..". The integer 7 is not turned into a name.
TEST(Bundle, ExecutableMustBeAPlainNameInsideTheBundle) {
    const struct {
        const char* entry;
        const char* expected;  // relative to the bundle; "" for none
    } cases[] = {
        {"<key>CFBundleExecutable</key><string>Sample</string>", "/Contents/MacOS/Sample"},
        {"", ""},
        {"<key>CFBundleExecutable</key><string></string>", ""},
        {"<key>CFBundleExecutable</key><string>../../../bin/sh</string>", ""},
        {"<key>CFBundleExecutable</key><string>Sub/Sample</string>", ""},
        {"<key>CFBundleExecutable</key><string>..</string>", ""},
        {"<key>CFBundleExecutable</key><integer>7</integer>", ""},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        writeFile(dir.path() + "/Contents/Info.plist", infoPlist(c.entry));
        // The first character of "" is its terminator, so such a row expects an empty path and not
        // the bundle's own folder.
        const QString expected = *c.expected ? dir.path() + c.expected : QString();
        EXPECT_EQ(Bundle(dir.path()).executablePath(), expected) << c.entry;
    }
}

TEST(Bundle, MainBundleCarriesTheBuildValues) {
    const Bundle& main = Bundle::mainBundle();
    EXPECT_EQ(main.shortVersionString(), QStringLiteral("%1.%2.%3")
                                             .arg(BuildConfig::kVersionMajor)
                                             .arg(BuildConfig::kVersionMinor)
                                             .arg(BuildConfig::kVersionPatch));
    EXPECT_EQ(main.stringForInfoDictionaryKey("CFBundleVersion"), QString(BuildConfig::kVersion));
    EXPECT_EQ(main.bundleIdentifier(), QString(BuildConfig::kBundleIdentifier));
    EXPECT_EQ(main.displayName(), QString(BuildConfig::kDisplayName));
    // The expected path has its links resolved, so this holds when the tests are started through a
    // link as well.
    EXPECT_EQ(main.executablePath(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    // The main bundle is the folder that directly holds the executable, without the Contents/MacOS
    // levels of the sample bundles.
    EXPECT_EQ(main.bundlePath(), QFileInfo(main.executablePath()).path());
}

TEST(Bundle, InfoPlistThatIsAPipeIsNotWaitedOn) {
    // Running applications' bundles lie in users' folders; a pipe there must not block the reader.
    QTemporaryDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/Contents"));
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a
    // reader that waits would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(PathCodec::encode(dir.path() + "/Contents/Info.plist").constData(), 0600), 0);
    const Bundle bundle(dir.path());
    EXPECT_FALSE(bundle.hasInfoDictionary());
    // With no dictionary the identifier is absent, not an empty text.
    EXPECT_EQ(bundle.bundleIdentifier(), std::nullopt);
}

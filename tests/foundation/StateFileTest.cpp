/*
 * Saves variant values to state files in the agent data folder and reads them back, once encrypted
 * and once in the clear. Each test works under its own ScopedRoot and takes its path from
 * dataFilePath, which also creates the folder that a later write needs. write pairs with read and
 * writePlain with readPlain; the readers take a set of allowed class names and return a status, a
 * reason and the decoded root.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QPoint>
#include <sys/stat.h>

#include "foundation/FileEncryption.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/Utility.h"
#include "support/TestSupport.h"

using TestSupport::ScopedRoot;

namespace {

// Enough for a map of texts and numbers. A date is not covered, which the failure test uses to
// provoke a refusal.
const QSet<QString> kAllowed = {"NSDictionary", "NSString", "NSNumber"};


}  // namespace

TEST(StateFile, DataFilePathMakesAPrivateDataFolder) {
    ScopedRoot root;
    const QString folder = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData);
    ASSERT_FALSE(QFileInfo::exists(folder));
    // Also under a umask that leaves new folders readable by all.
    const mode_t previousMask = ::umask(022);
    const QString path = StateFile::dataFilePath("state.dat");
    ::umask(previousMask);
    EXPECT_EQ(path, folder + "/state.dat");
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // Under the mask 022 a plain mkdir with mode 0777 gives 0755, so exactly 0700 shows that the
    // result does not hang on the umask.
    EXPECT_EQ(Utility::filePermissions(folder) & 07777, 0700u);
}

TEST(StateFile, WritesEncryptedArchivesAndReadsThemBack) {
    ScopedRoot root;
    const QString path = StateFile::dataFilePath("state.dat");
    // An absent file has its own status, so a caller can tell it from one that cannot be read.
    EXPECT_EQ(StateFile::read(path, kAllowed).status, StateFile::Status::Missing);

    // A file left with a wider mode is replaced by one of mode 0600.
    ASSERT_TRUE(TestSupport::writeFile(path, "old"));
    ASSERT_EQ(::chmod(PathCodec::encode(path).constData(), 0644), 0);
    const QVariantMap value = {{"name", "value"}, {"count", qint64(-3)}};
    QString reason;
    ASSERT_TRUE(StateFile::write(path, value, &reason)) << reason.toStdString();
    EXPECT_EQ(Utility::filePermissions(path) & 07777, 0600u);
    // bplist00 opens a binary property list and appears here after decryption. A failed decryption
    // gives an empty array, which fails this check too.
    EXPECT_TRUE(FileEncryption::decryptData(TestSupport::readFile(path)).value_or(QByteArray()).startsWith("bplist00"));

    const StateFile::Contents contents = StateFile::read(path, kAllowed);
    ASSERT_TRUE(contents.ok()) << contents.reason.toStdString();
    EXPECT_EQ(contents.root, QVariant(value));
}

TEST(StateFile, FailuresLeaveTheFileAndSayWhy) {
    ScopedRoot root;
    const QString path = StateFile::dataFilePath("state.dat");
    // The allow-list applies to reading: the date is archived without complaint and refused when
    // read back with kAllowed.
    ASSERT_TRUE(StateFile::write(path, QVariantMap{{"when", QDateTime::currentDateTimeUtc()}}));
    const QByteArray written = TestSupport::readFile(path);

    // A class outside the allow-list is refused.
    const StateFile::Contents refused = StateFile::read(path, kAllowed);
    EXPECT_EQ(refused.status, StateFile::Status::Failed);
    EXPECT_TRUE(refused.reason.startsWith("cannot be decoded")) << refused.reason.toStdString();

    // A value that cannot be archived, or a folder that does not exist, writes nothing.
    QString reason;
    EXPECT_FALSE(StateFile::write(path, QVariant::fromValue(QPoint(1, 2)), &reason));
    EXPECT_TRUE(reason.startsWith("cannot be archived")) << reason.toStdString();
    // The failed write must leave the earlier state byte for byte as it was.
    EXPECT_EQ(TestSupport::readFile(path), written);
    // This path does not come from dataFilePath, and write does not create the missing folder
    // itself.
    EXPECT_FALSE(StateFile::write(root.under("/no/such/folder/state.dat"), QVariantMap{}, &reason));
    EXPECT_FALSE(QFileInfo::exists(root.under("/no/such/folder/state.dat")));

    ASSERT_TRUE(TestSupport::writeFile(path, "not encrypted"));
    // Decryption comes before decoding, so the reason differs from that of a refused class.
    EXPECT_EQ(StateFile::read(path, kAllowed).reason, QString("cannot be decrypted"));
}

TEST(StateFile, PlainFilesHoldTheArchiveInTheClear) {
    ScopedRoot root;
    const QString path = StateFile::dataFilePath("plain.dat");
    EXPECT_EQ(StateFile::readPlain(path, kAllowed).status, StateFile::Status::Missing);
    const QVariantMap value = {{"name", "value"}};
    QString reason;
    ASSERT_TRUE(StateFile::writePlain(path, value, &reason)) << reason.toStdString();
    EXPECT_EQ(Utility::filePermissions(path) & 07777, 0600u);
    EXPECT_TRUE(TestSupport::readFile(path).startsWith("bplist00"));
    const StateFile::Contents contents = StateFile::readPlain(path, kAllowed);
    ASSERT_TRUE(contents.ok()) << contents.reason.toStdString();
    EXPECT_EQ(contents.root, QVariant(value));
    // The two forms do not read each other's files.
    EXPECT_EQ(StateFile::read(path, kAllowed).status, StateFile::Status::Failed);
    ASSERT_TRUE(StateFile::write(path, value));
    EXPECT_EQ(StateFile::readPlain(path, kAllowed).status, StateFile::Status::Failed);
}

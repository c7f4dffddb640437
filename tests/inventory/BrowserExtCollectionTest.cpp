#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/PathCodec.h"
#include "inventory/BrowserExtCollection.h"
#include "support/TestSupport.h"

namespace {

class Extension : public BrowserExtensionItem {
public:
    Extension(QString name, QString path, QString user, QString profile)
        : name_(std::move(name)), path_(std::move(path)), user_(std::move(user)), profile_(std::move(profile)) {}
    // Differs from getName() so that a test can see which of the two getExtensionName() uses: it
    // expects "id-A", not "A".
    QString name() const override { return "id-" + name_; }
    QString getName() const override { return name_; }
    QString filePath() const override { return path_; }
    QString userName() const override { return user_; }
    QString profileName() const override { return profile_; }

private:
    QString name_, path_, user_, profile_;
};

std::shared_ptr<BrowserExtensionItem> extension(const QString& name, const QString& path, const QString& user,
                                                const QString& profile) {
    return std::make_shared<Extension>(name, path, user, profile);
}

QStringList names(const BrowserExtCollection::Extensions& extensions) {
    QStringList list;
    for (const auto& item : extensions) list << item->getName();
    return list;
}

// Sets access and modification time to whole seconds, the precision in which the reports print
// dates. It has to run after the file is written, since writing would renew the time.
bool setModified(const QString& path, const QDateTime& date) {
    const struct timespec times[2] = {{date.toSecsSinceEpoch(), 0}, {date.toSecsSinceEpoch(), 0}};
    return ::utimensat(AT_FDCWD, PathCodec::encode(path).constData(), times, 0) == 0;
}

}  // namespace

TEST(BrowserExtCollection, BoundsAndFilters) {
    BrowserExtCollection collection;
    EXPECT_EQ(collection.getExtensionCount(), 0);
    collection.setExtensionList({extension("A", "/a", "bob", "Default"), extension("B", "/b", "bob", "Work"),
                                 extension("C", "/c", "carol", "Default")});
    EXPECT_EQ(collection.getExtensionCount(), 3);
    EXPECT_EQ(collection.getExtension(2)->getName(), "C");
    EXPECT_EQ(collection.getExtensionName(0), QString("id-A"));
    EXPECT_EQ(collection.getExtensionFilePath(1), QString("/b"));
    // One below the range, the count itself, and 2^40, whose low 32 bits are zero: cut down to 32
    // bits it would become index 0 and wrongly return the first extension.
    for (const qint64 index : {qint64(-1), qint64(3), qint64(1) << 40}) {
        EXPECT_EQ(collection.getExtension(index), nullptr) << index;
        EXPECT_EQ(collection.getExtensionName(index), std::nullopt) << index;
        EXPECT_EQ(collection.getExtensionFilePath(index), std::nullopt) << index;
    }
    // Filters keep the order of the list. The optional second argument narrows a profile to one
    // user, and profile names are compared with regard to case.
    EXPECT_EQ(names(collection.extensionsForUserName("bob")), QStringList({"A", "B"}));
    EXPECT_EQ(names(collection.extensionsForBrowserProfile("Default")), QStringList({"A", "C"}));
    EXPECT_EQ(names(collection.extensionsForBrowserProfile("Default", "carol")), QStringList({"C"}));
    EXPECT_EQ(names(collection.extensionsForBrowserProfile("default", "carol")), QStringList());

    collection.addUserName("bob");
    collection.addUserName("bob");
    collection.addProfileName("Default");
    collection.addProfileName("Default");
    EXPECT_EQ(collection.userNameList(), QStringList({"bob"}));
    EXPECT_EQ(collection.profileNameList(), QStringList({"Default"}));
    // The name counts as a whole path component, even in the middle of a path, and its leading dot
    // is required.
    EXPECT_TRUE(BrowserExtCollection::shouldFileBeIgnored("/x/.DS_Store/y"));
    EXPECT_FALSE(BrowserExtCollection::shouldFileBeIgnored("/x/DS_Store"));
}

TEST(BrowserExtCollection, FlatAndIndentedReports) {
    TestSupport::ScopedTimeZone zone("America/New_York");  // the dates are written in UTC all the same
    QTemporaryDir dir;
    const QString present = dir.path() + "/present";
    const QString shared = dir.path() + "/shared";
    const QString missing = dir.path() + "/missing";
    // In New York this moment would read 08:00, so a report in local time could not match the
    // expected 12:00:00 +0000.
    const QDateTime modified(QDate(2019, 5, 1), QTime(12, 0), Qt::UTC);
    ASSERT_TRUE(TestSupport::writeFile(present, "x"));
    ASSERT_TRUE(TestSupport::writeFile(shared, "x"));
    ASSERT_TRUE(setModified(present, modified));
    ASSERT_TRUE(setModified(shared, modified));

    BrowserExtCollection collection;
    // "Two" points to a file that is not created, so its date line is empty. "Shared" has neither
    // user nor profile and is therefore listed under both bob and carol.
    collection.setExtensionList({extension("One", present, "bob", "Default"), extension("Two", missing, "bob", "Profile 1"),
                                 extension("Shared", shared, "", "")});
    // The repeated bob must not produce a second section, and the profile "Empty", which no
    // extension uses, must not appear in either report.
    collection.addUserName("bob");
    collection.addUserName("carol");
    collection.addUserName("bob");
    for (const char* profile : {"Default", "Empty", "Profile 1"}) collection.addProfileName(profile);

    const QString date = "Modified: 2019-05-01 12:00:00 +0000";
    EXPECT_EQ(collection.getSystemReportInfo(),
              QStringList({"user name: bob", "profile name: Default", "Name: One", "Path: " + present, date,
                           "profile name: Profile 1", "Name: Two", "Path: " + missing, "", "Name: Shared", "Path: " + shared,
                           date, "user name: carol", "Name: Shared", "Path: " + shared, date}));
    const QString four(4, ' '), eight(8, ' ');
    // Users stand at the margin, profiles at four spaces and their extensions at eight; shared
    // extensions have no profile level and stand at four. A line of one space closes each block.
    // For the missing file the date line consists of its eight spaces alone.
    EXPECT_EQ(collection.getSystemReportInfoExt(),
              QStringList({"bob", four + "Default", eight + "Name: One", eight + "Path: " + present, eight + date, " ",
                           four + "Profile 1", eight + "Name: Two", eight + "Path: " + missing, eight, " ",
                           four + "Name: Shared", four + "Path: " + shared, four + date, " ", "carol",
                           four + "Name: Shared", four + "Path: " + shared, four + date, " "}));

    QStringList lines;
    // A level adds four spaces, so 3 gives 12, while zero and negative levels add none.
    BrowserExtCollection::addSystemReportItem(lines, "a", -2);
    BrowserExtCollection::addSystemReportItem(lines, "b", 0);
    BrowserExtCollection::addSystemReportItem(lines, "c", 3);
    EXPECT_EQ(lines, QStringList({"a", "b", QString(12, ' ') + "c"}));
}

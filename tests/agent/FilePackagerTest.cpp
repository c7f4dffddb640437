/*
 * Exercises the packager on its own: files are registered with codes for decryption and
 * conversion, and buildPackageFile() turns them into one zip whose entries are read back and
 * compared. A target folder must be set and must exist before a build. Registering a path and
 * packaging it are separate steps, so a path can be accepted first and still be left out of the
 * zip. Size limits and the forced zip failure are switches on the class, shared by all packagers,
 * so tests that set them also have to reset them. The tests also cover masking of credentials,
 * links and pipes, file modes and package naming.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QStringEncoder>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/FilePackager.h"
#include "foundation/DataAESCrypt.h"
#include "foundation/FileEncryption.h"
#include "foundation/KeyedArchive.h"
#include "foundation/ManualClock.h"
#include "foundation/PathCodec.h"
#include "foundation/RC4Encrypt.h"
#include "foundation/StrictUtf8.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UserHomeFixture.h"
#include "support/ZipFixture.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;
using TestSupport::writeFile;

namespace {

// A user id other than root's, given to planted folders so that they belong to somebody else.
constexpr uid_t kBob = 1001;
// Shows up in converted text as 2024-01-02 03:04:05 +0000.
const QDateTime kDate(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);

QString fileKey() { return RC4Encrypt::mainKey().value_or(QString()); }

// A keyed archive encrypted as the state files are.
QByteArray stateFile(const QVariant& root) {
    // Empty bytes stand for a failed encryption. The table test rejects empty input before using
    // it, so such a failure is not mistaken for a packager fault.
    return DataAESCrypt::AES256EncryptWithKey(KeyedArchive::archivedData(root), fileKey()).value_or(QByteArray());
}

// The package's entries by name, as python3's zipfile reads them.
QMap<QString, QByteArray> contents(const QString& package) {
    // Checks that hold for each package are made here, so the tests that call this get them too.
    QMap<QString, QByteArray> files;
    const auto entries = TestSupport::readZip(package);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a map. An unreadable zip therefore gives an empty map after the
    // recorded failure.
    EXPECT_TRUE(entries) << package.toStdString();
    for (const TestSupport::ReadZipEntry& entry : entries.value_or(QList<TestSupport::ReadZipEntry>())) {
        // A map would silently swallow a second entry of the same name, so duplicates are caught
        // before the insert.
        EXPECT_FALSE(files.contains(entry.name)) << entry.name.toStdString();
        EXPECT_EQ(entry.method, 8) << entry.name.toStdString();           // deflated
        EXPECT_EQ(entry.flags & 1, 0) << entry.name.toStdString();        // no password
        files.insert(entry.name, entry.data);
    }
    return files;
}

// Creates the folder as well, since the packager refuses to build into one that does not exist.
QString targetFolder(const ScopedRoot& root) {
    const QString folder = root.under("/diag");
    QDir().mkpath(folder);
    return folder;
}

// The package files in the folder, by name.
QStringList packages(const QString& folder) {
    return QDir(folder).entryList({"diagnostic_info-*.zip"}, QDir::Files, QDir::Name);
}

// The registered paths in the order the packager holds them, before any build has decided which of
// them can be read.
QStringList entryPaths(const FilePackager& packager) {
    QStringList paths;
    for (const FilePackager::Entry& entry : packager.filePaths()) paths.append(entry.filePath);
    return paths;
}

// Gives 0 when the path cannot be examined, and does not follow a link in the last part of the
// path.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(PathCodec::encode(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the cap for one file and the cap for all files together, in bytes. The destructor puts both
// back to 0 even when an ASSERT leaves the test early, so the small limits do not leak into later
// tests.
struct LimitsForTest {
    LimitsForTest(qint64 file, qint64 scratch) { FilePackager::setLimitsForTesting(file, scratch); }
    ~LimitsForTest() { FilePackager::setLimitsForTesting(0, 0); }
};

}  // namespace

// One row per combination of codes, all packed in a single build, so a row that fails must not
// disturb the others.
TEST(FilePackager, WritesEachEntryByItsCodes) {
    ScopedRoot root;
    LogCapture log;
    const QString data = root.under("/data");
    // As the rows show, decryption 1 is RC4, 2 an AES keyed archive and 3 FileEncryption, while 0
    // and 9 take the bytes as they are. Conversion 0 copies unchanged, 1 turns the content into
    // text and appends .txt, and 4 leaves the file out without a failure line. Bytes that are no
    // valid text, as in binary.bin, keep both content and name despite conversion 1. A dictionary
    // holding a date becomes sorted "key: value" lines in which true reads 1.
    const struct {
        const char* name;
        QByteArray bytes;
        qint64 decryption, conversion;
        const char* packaged;               // the entry's name in the package; nullptr: none
        std::optional<QByteArray> expected;  // nothing: left out with the copy failure line
    } cases[] = {
        {"settings.dat",
         stateFile(QVariantMap{{"zeta", 2}, {"Alpha", "a"}, {"authTokenExpire", kDate}, {"accountToken", "acc"},
                               {"beta", true}, {"authToken", "auth"}, {"refreshToken", "ref"}}),
         2, 1, "settings.dat.txt",
         "accountToken: xxxxxx\nAlpha: a\nauthToken: xxxxxx\nauthTokenExpire: 2024-01-02 03:04:05 +0000\nbeta: 1\n"
         "refreshToken: xxxxxx\nzeta: 2\n"},
        {"useragent.dat", stateFile(QVariantMap{{"accountToken", "acc"}, {"orvestaURL", "https://c.test/"}}), 2, 1,
         "useragent.dat.txt", R"({"accountToken":"xxxxxx","orvestaURL":"https://c.test/"})"},
        {"policy.dat", FileEncryption::encryptString(R"({"name": "p",  "rules": [1, 2]})").value_or("").toUtf8(), 3, 1,
         "policy.dat.txt", R"({"name": "p",  "rules": [1, 2]})"},
        {"schedule.dat", stateFile(QVariantList{QVariantMap{{"id", "t1"}, {"rrule", "FREQ=DAILY"}}}), 2, 1,
         "schedule.dat.txt", "[\n    {\n        \"id\": \"t1\",\n        \"rrule\": \"FREQ=DAILY\"\n    }\n]\n"},
        {"rc4.dat", RC4Encrypt::encryptDataWithKey("hello rc4", fileKey()).value_or(QByteArray()), 1, 1, "rc4.dat.txt",
         "hello rc4"},
        {"plain.log", "line\n\xff", 9, 0, "plain.log", "line\n\xff"},
        {"notes.txt", "some notes", 9, 1, "notes.txt.txt", "some notes"},
        {"binary.bin", QByteArray("\xff\x00\xfe", 3), 0, 1, "binary.bin", QByteArray("\xff\x00\xfe", 3)},
        {"skipped.dat", "anything", 0, 4, nullptr, QByteArray()},
        {"bad.dat", "not encrypted at all", 2, 1, nullptr, std::nullopt},
    };
    FilePackager packager;
    packager.setTargetFolderPath(targetFolder(root));
    QMap<QString, QByteArray> expected;
    QStringList failures;
    for (const auto& c : cases) {
        // Stops at once if building the test input failed, since the helpers turn their errors
        // into empty bytes.
        ASSERT_FALSE(c.bytes.isEmpty()) << c.name;
        ASSERT_TRUE(writeFile(data + "/" + c.name, c.bytes));
        // Expected to be true even for the skipped and the undecryptable file: the codes are acted
        // on during the build, not when the path is added.
        EXPECT_TRUE(packager.addFilePath(data + "/" + c.name, c.decryption, c.conversion)) << c.name;
        if (c.packaged) expected.insert(c.packaged, *c.expected);
        // Only rows without an expected value log a failure. skipped.dat has an empty value
        // instead, so it is neither packaged nor reported.
        if (!c.expected) failures.append("ERROR   Failed to copy file: " + data + "/" + c.name);
    }
    ASSERT_TRUE(packager.buildPackageFile());
    // Comparing whole maps also catches entries that should not be there.
    EXPECT_EQ(contents(packager.packageFilePath()), expected);
    EXPECT_EQ(log.linesWith("Failed to copy file: "), failures);
    EXPECT_EQ(log.linesWith("FilePackager: Packaging files...").size(), 1);
}

// Each secret value begins with MARK-, so one search finds a leak in whatever file, log line or
// nesting depth it turns up.
TEST(FilePackager, NoCredentialReachesThePackage) {
    ScopedRoot root;
    LogCapture log;
    const QString data = root.under("/data");
    const QByteArray damagedArchive = KeyedArchive::archivedData(QVariantMap{{"accountToken", "MARK-DAMAGED"}, {"n", 1}});
    // Cutting off the last 12 bytes makes an archive that decrypts well but cannot be unarchived.
    // It must be dropped, not packed raw, because the token is still in it.
    const QByteArray damaged = damagedArchive.left(damagedArchive.size() - 12);
    ASSERT_FALSE(StrictUtf8::decode(damaged)) << "the damaged archive must not read as text";
    // Writes a byte order mark first. In this encoding a byte search for the key name would find
    // nothing, so masking only works once the text has been decoded.
    QStringEncoder utf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    const QByteArray settings16 = utf16(QStringLiteral("Token=MARK-UTF16\nurl=https://c.test\n"));
    ASSERT_TRUE(writeFile(data + "/settings.dat",
                          stateFile(QVariantMap{{"accountToken", "MARK-ACCOUNT"},
                                                {"authToken", "MARK-AUTH"},
                                                {"refreshToken", "MARK-REFRESH"},
                                                {"authTokenExpire", kDate},
                                                {"nested", QVariantMap{{"token", "MARK-NESTED"},
                                                                       {"list", QVariantList{QVariantMap{{"refresh_token", "MARK-DEEP"}}}}}}})));
    ASSERT_TRUE(writeFile(data + "/useragent.dat", stateFile(QVariantMap{{"auth_token", "MARK-UA"}, {"state", 8}})));
    ASSERT_TRUE(writeFile(data + "/policy.dat",
                          FileEncryption::encryptString(R"({"settings": {"token": "MARK-POLICY"}, "a": [{"Authorization": "MARK-HDR"}]})")
                              .value_or("")
                              .toUtf8()));
    ASSERT_TRUE(writeFile(data + "/damaged.dat", DataAESCrypt::AES256EncryptWithKey(damaged, fileKey()).value_or("")));
    // Mixes line endings, a differently capitalised key, a comment and a harmless setting, so that
    // masking can be seen to change the token values and nothing else.
    ASSERT_TRUE(writeFile(data + "/settings.txt",
                          "url=https://c.test\ntoken=MARK-TXT1\r\nAccountToken=MARK-TXT2\n#comment\nloglevel=LogLevelInfo\n"));
    // Lies in another folder to show that settings files are handled by how they are added, not by
    // where they are.
    ASSERT_TRUE(writeFile(root.under("/other/settings16.txt"), settings16));

    FilePackager packager;
    packager.setTargetFolderPath(targetFolder(root));
    for (const char* name : {"settings.dat", "useragent.dat", "damaged.dat"}) packager.addFilePath(data + "/" + name, 2, 1);
    packager.addFilePath(data + "/policy.dat", 3, 1);
    // Settings files are added without codes. They keep their own name, with no second .txt, and
    // are masked line by line.
    packager.addSettingsFilePath(data + "/settings.txt");
    packager.addSettingsFilePath(root.under("/other/settings16.txt"));
    ASSERT_TRUE(packager.buildPackageFile());

    const QMap<QString, QByteArray> files = contents(packager.packageFilePath());
    EXPECT_EQ(files.keys(), QStringList({"policy.dat.txt", "settings.dat.txt", "settings.txt", "settings16.txt", "useragent.dat.txt"}));
    // The carriage return after the first token survives, so only the value was replaced and not
    // the rest of the line.
    EXPECT_EQ(files.value("settings.txt"), "url=https://c.test\ntoken=xxxxxx\r\nAccountToken=xxxxxx\n#comment\nloglevel=LogLevelInfo\n");
    // Comes out as UTF-8 without the byte order mark.
    EXPECT_EQ(files.value("settings16.txt"), "Token=xxxxxx\nurl=https://c.test\n");
    // A dictionary inside a "key: value" listing is written as compact JSON on one line, with
    // tokens masked at each depth, also inside lists.
    EXPECT_TRUE(files.value("settings.dat.txt").contains("nested: {\"list\":[{\"refresh_token\":\"xxxxxx\"}],\"token\":\"xxxxxx\"}\n"));
    // Masking means parsing and writing the JSON anew, so spaces vanish and keys are sorted. The
    // policy file in the table test has no credential and keeps its double space.
    EXPECT_EQ(files.value("policy.dat.txt"), R"({"a":[{"Authorization":"xxxxxx"}],"settings":{"token":"xxxxxx"}})");
    EXPECT_EQ(files.value("useragent.dat.txt"), R"({"auth_token":"xxxxxx","state":8})");
    // Looks at the raw zip bytes, which covers names and headers. Deflated content would hide a
    // marker here, so the loop below searches the unpacked entries as well.
    EXPECT_FALSE(TestSupport::readFile(packager.packageFilePath()).contains("MARK-"));
    for (auto it = files.cbegin(); it != files.cend(); ++it) EXPECT_FALSE(it.value().contains("MARK-")) << it.key().toStdString();
    EXPECT_EQ(log.linesWith("Failed to copy file: "), QStringList({"ERROR   Failed to copy file: " + data + "/damaged.dat"}));
    // The failure line for damaged.dat names the path, and must not quote any of the content.
    for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("MARK-")) << line.toStdString();
}

// Only dictionaries and lists give text. A list holding a date gives nothing, as JSON has no date
// type, while a dictionary with a date falls back to "key: value" lines sorted without regard to
// case: C, d, x.
TEST(FilePackager, BuildJSONStringTable) {
    const struct {
        const char* what;
        QVariant object;
        std::optional<QString> text;
    } cases[] = {
        {"nothing", QVariant(), std::nullopt},
        {"a text", QString("text"), std::nullopt},
        {"a number", 5, std::nullopt},
        {"a list holding a date", QVariantList{kDate}, std::nullopt},
        {"empty dictionary", QVariantMap(), "{}"},
        {"list with a token", QVariantList{QVariantMap{{"authToken", "t"}}}, "[\n    {\n        \"authToken\": \"xxxxxx\"\n    }\n]\n"},
        {"dictionary with a date", QVariantMap{{"x", QVariantList{QVariantMap{{"Token", "t"}}}}, {"d", kDate}, {"C", "c"}},
         "C: c\nd: 2024-01-02 03:04:05 +0000\nx: [{\"Token\":\"xxxxxx\"}]\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(FilePackager::buildJSONString(c.object), c.text) << c.what;
}

// Covers both ways of listing a folder: everything in it, or only names with a given prefix and
// suffix.
TEST(FilePackager, FolderListings) {
    ScopedRoot root;
    const QString folder = root.under("/logs");
    // Both .DS_Store and x.DS_Store are missing from the listing below, so the ending decides and
    // not the full name. sub/c.log shows that the listing does not go into subfolders.
    for (const char* name : {"a.log", "b.log", ".DS_Store", "x.DS_Store", "sub/c.log"}) ASSERT_TRUE(writeFile(folder + "/" + name, name));
    // The link points to a file that is listed itself, yet the link must not appear as an entry of
    // its own.
    ASSERT_TRUE(TestSupport::makeSymlink(folder + "/a.log", folder + "/link.log"));

    FilePackager packager;
    packager.setTargetFolderPath(targetFolder(root));
    // A missing folder is reported as false and adds nothing to the listing checked next.
    EXPECT_FALSE(packager.addFilesInPath(root.under("/missing")));
    EXPECT_TRUE(packager.addFilesInPath(folder));
    EXPECT_EQ(entryPaths(packager), QStringList({folder + "/a.log", folder + "/b.log", folder + "/sub"}));
    // The subfolder is listed, but is no file: only the two files are packaged.
    ASSERT_TRUE(packager.buildPackageFile());
    EXPECT_EQ(contents(packager.packageFilePath()).keys(), QStringList({"a.log", "b.log"}));

    const QString reports = root.under("/reports");
    for (const char* name : {"KelvoraDaemon_1.crash", "KelvoraDaemon_2.diag", "KelvoraDaemon.crash", "Other_KelvoraDaemon_3.crash",
                             "KelvoraDaemon_4.crash.bak"})
        ASSERT_TRUE(writeFile(reports + "/" + name, "report"));
    // A filter left out matches anything, so prefix alone also takes KelvoraDaemon_4.crash.bak and
    // suffix alone also takes the report of another program. With both left out this form lists
    // nothing, unlike the call without filters.
    const struct {
        std::optional<QString> prefix, suffix;
        QStringList names;
    } cases[] = {
        {"KelvoraDaemon_", ".crash", {"KelvoraDaemon_1.crash"}},
        {"KelvoraDaemon_", ".diag", {"KelvoraDaemon_2.diag"}},
        {"KelvoraDaemon_", std::nullopt, {"KelvoraDaemon_1.crash", "KelvoraDaemon_2.diag", "KelvoraDaemon_4.crash.bak"}},
        {std::nullopt, ".crash", {"KelvoraDaemon.crash", "KelvoraDaemon_1.crash", "Other_KelvoraDaemon_3.crash"}},
        {std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // A new packager for each case, since entries pile up in one that is used again.
        FilePackager listing;
        // The return value says whether anything was added, not whether the folder could be read.
        EXPECT_EQ(listing.addFilesInPath(reports, c.prefix, c.suffix), !c.names.isEmpty());
        QStringList names;
        for (const QString& path : entryPaths(listing)) names.append(QFileInfo(path).fileName());
        EXPECT_EQ(names, c.names) << c.prefix.value_or("(nil)").toStdString() << " " << c.suffix.value_or("(nil)").toStdString();
    }
}

// Entries are stored by file name without their folder, so two agent.log files collide. The one
// added last wins, and contents() makes sure that the zip does not hold both.
TEST(FilePackager, TheLaterOfTwoFilesOfOneNameIsPackaged) {
    ScopedRoot root;
    ASSERT_TRUE(writeFile(root.under("/first/agent.log"), "first"));
    ASSERT_TRUE(writeFile(root.under("/second/agent.log"), "second"));
    FilePackager packager;
    packager.setTargetFolderPath(targetFolder(root));
    EXPECT_TRUE(packager.addFilesInPath(root.under("/first")));
    EXPECT_TRUE(packager.addFilesInPath(root.under("/second")));
    ASSERT_TRUE(packager.buildPackageFile());
    EXPECT_EQ(contents(packager.packageFilePath()), (QMap<QString, QByteArray>{{"agent.log", "second"}}));
}

// Failing early must leave the disk as it was: no zip, no scratch folder and no newly created
// target folder.
TEST(FilePackager, NothingToPackageMakesNoPackage) {
    ScopedRoot root;
    LogCapture log;
    const QString target = targetFolder(root);
    FilePackager packager;
    packager.setTargetFolderPath(target);
    // A path that does not exist is refused when it is added, with or without codes, so the entry
    // list stays empty.
    EXPECT_FALSE(packager.addFilePath(root.under("/missing.log")));
    EXPECT_FALSE(packager.addFilePath(root.under("/missing.dat"), 2, 1));
    EXPECT_TRUE(packager.filePaths().isEmpty());
    EXPECT_FALSE(packager.buildPackageFile());
    // Hidden entries are included, so a leftover scratch or temporary file would be seen too.
    EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    EXPECT_EQ(packager.packageFilePath(), "");

    // With an entry but no target folder.
    ASSERT_TRUE(writeFile(root.under("/a.log"), "a"));
    FilePackager noTarget;
    noTarget.setTargetFolderPath(root.under("/no-such-folder"));
    EXPECT_TRUE(noTarget.addFilePath(root.under("/a.log")));
    EXPECT_FALSE(noTarget.buildPackageFile());
    // The packager must not create the target folder on its own, so callers have to make it first.
    EXPECT_FALSE(QFileInfo::exists(root.under("/no-such-folder")));
}

// The scratch folder lies inside the target folder and is removed after a good build and after a
// failed one.
TEST(FilePackager, ScratchFolderGoesAndModesAreTight) {
    ScopedRoot root;
    LogCapture log;
    const QString target = targetFolder(root);
    const QString scratch = target + "/temp_files";
    // A leftover from an earlier run. It must be cleared before the build, or stale.txt could end
    // up in the new package.
    ASSERT_TRUE(writeFile(scratch + "/stale.txt", "left from an earlier build"));
    ASSERT_TRUE(writeFile(root.under("/a.log"), "a"));

    FilePackager packager;
    packager.setTargetFolderPath(target);
    packager.addFilePath(root.under("/a.log"));
    ASSERT_TRUE(packager.buildPackageFile());
    EXPECT_FALSE(QFileInfo::exists(scratch));
    EXPECT_EQ(QFileInfo(packager.packageFilePath()).path(), target);
    EXPECT_EQ(modeOf(packager.packageFilePath()), 0600u);
    EXPECT_EQ(contents(packager.packageFilePath()).keys(), QStringList({"a.log"}));

    // The switch acts on the class, so it is turned off again before any check is made; a failing
    // check in between could otherwise leave it on for later tests.
    FilePackager::setZipFailsForTesting(true);
    const bool built = packager.buildPackageFile();
    FilePackager::setZipFailsForTesting(false);
    EXPECT_FALSE(built);
    // A failed build clears the path of the earlier good one, so a caller cannot take the old
    // package for the new.
    EXPECT_EQ(packager.packageFilePath(), "");
    EXPECT_FALSE(QFileInfo::exists(scratch));
    // The package of the first build is still there, and the failed build left no partial zip
    // beside it.
    EXPECT_EQ(packages(target).size(), 1);
    EXPECT_EQ(log.linesWith("FilePackager: Failed to create a zip package with the diagnostic files.").size(), 1);
}

// Traced with caps of 1000 and 2500: a.log brings the total to 900, b.log is over the single cap
// by one byte, c.log makes 1900, d.log would make 2600 and is left out, e.log makes exactly 2500.
// Both caps are inclusive, a rejected file does not count towards the total, and later files are
// still tried.
TEST(FilePackager, CapsLeaveOutLargeFiles) {
    ScopedRoot root;
    LogCapture log;
    const LimitsForTest limits(1000, 2500);
    const struct {
        const char* name;
        qint64 size;
        bool packaged;
    } cases[] = {
        {"a.log", 900, true},
        {"b.log", 1001, false},  // above the cap of one file
        {"c.log", 1000, true},
        {"d.log", 700, false},   // past the cap of all files
        {"e.log", 600, true},
    };
    FilePackager packager;
    packager.setTargetFolderPath(targetFolder(root));
    QStringList packaged, failures;
    for (const auto& c : cases) {
        const QString path = root.under("/logs/") + c.name;
        ASSERT_TRUE(writeFile(path, QByteArray(c.size, 'x')));
        packager.addFilePath(path);
        if (c.packaged) packaged.append(c.name);
        else failures.append("ERROR   Failed to copy file: " + path);
    }
    ASSERT_TRUE(packager.buildPackageFile());
    EXPECT_EQ(contents(packager.packageFilePath()).keys(), packaged);
    EXPECT_EQ(log.linesWith("Failed to copy file: "), failures);
}

// Files below a user's home can be arranged by that user, while the packager reads them as root.
// Each planted arrangement must stay out of the package, and the ordinary files must still get in.
TEST(FilePackager, FilesAUserLeadsToAreNotPackaged) {
    // Giving folders to another user id needs root, so the test is skipped for other users instead
    // of failing.
    if (::geteuid() != 0) GTEST_SKIP() << "users' folders of other owners need root";
    const QByteArray secret = "SECRET-OF-ROOT";
    for (const TestSupport::HostileEntry hostile : TestSupport::kHostileEntries) {
        SCOPED_TRACE(TestSupport::hostileEntryName(hostile));
        ScopedRoot root;
        LogCapture log;
        // The size 4097 passed to the fixture below is one byte above this cap for a single file.
        const LimitsForTest limits(4096, 0);
        const QString home = root.under("/home/bob");
        ASSERT_TRUE(TestSupport::makeOwnedFolder(home, kBob));
        const QString base = home + "/Library/Application Support/Quelvane";
        const auto planted = TestSupport::plantHostileEntry(hostile, {base, "Quelvane User Agent/Logs", "agent.log", kBob},
                                                            root.under("/secret"), secret, 4097);
        ASSERT_TRUE(planted);
        // An ordinary log that must be packaged each time. Without it an empty result could simply
        // mean that nothing works, and the build would fail for want of entries.
        const QString control = root.under("/var/log/com.quelvane.Kelvora.log");
        ASSERT_TRUE(writeFile(control, "daemon log"));

        FilePackager packager;
        packager.setTargetFolderPath(targetFolder(root));
        packager.addFilesInPath(base + "/Quelvane User Agent/Logs/");
        packager.addFilePath(control);
        ASSERT_TRUE(packager.buildPackageFile());
        const QMap<QString, QByteArray> files = contents(packager.packageFilePath());
        EXPECT_EQ(files.keys(), QStringList({"com.quelvane.Kelvora.log"}));
        EXPECT_FALSE(TestSupport::readFile(packager.packageFilePath()).contains(secret));
        // The planted files must be unchanged afterwards: the packager may neither write through a
        // link nor alter what it points to.
        for (auto it = planted->begin(); it != planted->end(); ++it)
            EXPECT_EQ(TestSupport::readFile(it.key()), it.value()) << it.key().toStdString();
    }

    // Outside the home folders, a link or a FIFO put in place of a file after the listing.
    ScopedRoot root;
    const QString logs = root.under("/var/log");
    ASSERT_TRUE(writeFile(root.under("/secret/key"), secret));
    ASSERT_TRUE(writeFile(logs + "/plain.log", "plain"));
    ASSERT_TRUE(TestSupport::makeSymlink(root.under("/secret/key"), logs + "/linked.log"));
    // Opening a FIFO for reading normally blocks until somebody writes to it, so a packager that
    // opened it carelessly would hang here rather than fail.
    ASSERT_EQ(::mkfifo(PathCodec::encode(logs + "/pipe.log").constData(), 0600), 0);
    FilePackager packager;
    packager.setTargetFolderPath(targetFolder(root));
    // All three are accepted as entries, so it is the build that has to notice that two of them
    // are not regular files.
    for (const char* name : {"linked.log", "pipe.log", "plain.log"}) EXPECT_TRUE(packager.addFilePath(logs + "/" + name)) << name;
    ASSERT_TRUE(packager.buildPackageFile());
    EXPECT_EQ(contents(packager.packageFilePath()).keys(), QStringList({"plain.log"}));
}

// Names come from the UTC time, and a name already taken is avoided by moving on one second at a
// time.
TEST(FilePackager, PackageNamesAreUtcAndNeverReused) {
    ScopedRoot root;
    // Local time here is five and a half hours ahead of UTC, so a name built from local time would
    // begin with 20240302052958 and be noticed.
    TestSupport::ScopedTimeZone zone("Asia/Kolkata");
    // Two seconds before midnight, so that the third name has to carry over into the next day. The
    // clock is not moved between the builds.
    const auto clock = std::make_shared<ManualClock>(QDateTime(QDate(2024, 3, 1), QTime(23, 59, 58), Qt::UTC));
    const QString target = targetFolder(root);
    ASSERT_TRUE(writeFile(root.under("/a.log"), "a"));
    FilePackager packager(clock);
    packager.setTargetFolderPath(target);
    packager.addFilePath(root.under("/a.log"));
    QStringList made;
    QByteArray first;
    for (int build = 0; build < 3; ++build) {
        ASSERT_TRUE(packager.buildPackageFile());
        made.append(QFileInfo(packager.packageFilePath()).fileName());
        // Keeps the bytes of the first package, to show at the end that the later builds did not
        // write over it.
        if (build == 0) first = TestSupport::readFile(packager.packageFilePath());
    }
    // A plain count on the digits would give 20240301235960; the expected name shows that the
    // second is added to the date itself.
    EXPECT_EQ(made, QStringList({"diagnostic_info-20240301235958.zip", "diagnostic_info-20240301235959.zip",
                                 "diagnostic_info-20240302000000.zip"}));
    EXPECT_EQ(packages(target), made);
    EXPECT_EQ(TestSupport::readFile(target + "/" + made.first()), first);
}

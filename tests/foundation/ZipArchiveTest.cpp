/*
 * Builds small archives, unpacks them and checks the result code together with what is left on
 * disk. Every test works in a Workspace, whose sentinel folder beside the target shows whether
 * unpacking wrote outside. A refused archive must leave no target folder, while an accepted one
 * must give normalised modes and links that stay inside. The caps on entries and bytes are state
 * of ZipArchive shared by all tests, so each Workspace resets them when it goes.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "foundation/ZipArchive.h"
#include "platform/CodeSignature.h"
#include "support/TestSupport.h"
#include "support/ZipFixture.h"

using TestSupport::makeZip;
using TestSupport::readFile;
using TestSupport::writeFile;
using TestSupport::zipEntry;
using Result = ZipArchive::Result;

// GoogleTest shows a result as its text.
void PrintTo(Result result, std::ostream* out) { *out << ZipArchive::resultText(result).toStdString(); }

namespace {

// A folder holding the archive, the folder it unpacks into ("out") and, beside them, a sentinel
// folder that no archive may touch.
class Workspace {
public:
    Workspace() { writeFile(sentinelFile(), "sentinel"); }
    // Runs even when an ASSERT leaves the test early, so a cap set by one case, such as 3 entries,
    // can't reach the next test.
    ~Workspace() { ZipArchive::setLimitsForTesting(0, 0); }

    QString path(const QString& name) const { return dir_.path() + "/" + name; }
    QString archive() const { return path("archive.zip"); }
    QString out() const { return path("out"); }
    QString sentinelFolder() const { return path("sentinel"); }
    QString sentinelFile() const { return path("sentinel/sentinel.txt"); }

    // Whether the sentinel folder holds its one file, unchanged, and nothing but the archive and
    // the sentinel lies beside the unpacking folder.
    bool untouchedOutside() const {
        // Hidden and System bring in dot files, dangling links and special files, which a plain
        // listing would leave out.
        const QStringList outside = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        const QStringList inSentinel =
            QDir(sentinelFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        // The archive is expected unconditionally, so the check can hold only once the archive has
        // been written.
        QStringList expected{"archive.zip", "sentinel"};
        if (QFileInfo::exists(out())) expected.append("out");
        // entryList answers in name order, while "out" was appended last; sorting gives
        // archive.zip, out, sentinel.
        expected.sort();
        return outside == expected && inSentinel == QStringList{"sentinel.txt"} && readFile(sentinelFile()) == "sentinel";
    }

private:
    QTemporaryDir dir_;
};

QVariantMap entry(const QString& name, const QString& data, const QString& type, int mode) {
    QVariantMap e = zipEntry(name, data, type);
    e.insert("mode", mode);
    return e;
}

// Uses lstat so that a link reports itself and a dangling one still has a mode. A failure gives 0,
// which equals no expected mode, as each of those carries a file type bit.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(PathCodec::encode(path).constData(), &st) != 0) return 0;
    return st.st_mode;
}

}  // namespace

// The refusal must hold on three counts: the right result, no target folder, and nothing changed
// beside it.
TEST(ZipArchive, RefusesAnArchiveThatReachesOutOrBreaksARuleAndLeavesNothing) {
    // Placeholders for the absolute paths of each case's own workspace.
    const QString absoluteName = "@SENTINEL_FILE@", absoluteTarget = "@SENTINEL_FOLDER@";
    QVariantMap corrupt = zipEntry("data.bin", "some stored data");
    corrupt.insert("corrupt", true);
    // Caps left at 0 belong to cases that test something else. The byte case needs the running
    // total: 24 bytes of the leading good file and 600 make 624, under 1000, and the second 600
    // makes 1224. In "link through a link to the top", "../r/.." seen from "d" looks like the top
    // folder, but "r" is itself a link to the top, so its ".." lies outside.
    const struct {
        const char* name;
        QVariantList entries;
        Result expected;
        qint64 maxEntries = 0, maxBytes = 0;
    } cases[] = {
        {"parent name", {zipEntry("../sentinel/sentinel.txt", "x")}, Result::UnsafeName},
        {"absolute name", {zipEntry(absoluteName, "x")}, Result::UnsafeName},
        {"climbing through a folder", {zipEntry("a/../../sentinel/sentinel.txt", "x")}, Result::UnsafeName},
        {"link to ../..", {zipEntry("up", "../..", "link")}, Result::LinkLeadsOut},
        {"absolute link", {zipEntry("abs", absoluteTarget, "link")}, Result::LinkLeadsOut},
        {"entry under a link leading out", {zipEntry("l", "../sentinel", "link"), zipEntry("l/sentinel.txt", "x")},
         Result::EntryUnderLink},
        {"entry under a link inside", {zipEntry("sub/", "", "folder"), zipEntry("l", "sub", "link"), zipEntry("l/x", "x")},
         Result::EntryUnderLink},
        {"link through a link to the top", {zipEntry("r", ".", "link"), zipEntry("d/x", "../r/..", "link")},
         Result::LinkLeadsOut},
        {"link through a later link", {zipEntry("a", "b/../..", "link"), zipEntry("b", "c", "link")}, Result::LinkLeadsOut},
        {"FIFO", {zipEntry("pipe", "", "fifo")}, Result::SpecialFile},
        {"character device", {zipEntry("dev", "", "chardev")}, Result::SpecialFile},
        {"bad CRC", {corrupt}, Result::BadChecksum},
        {"file where a folder stands", {zipEntry("a/b", "x"), zipEntry("a", "x")}, Result::NameClash},
        {"entry under a file", {zipEntry("a", "x"), zipEntry("a/b", "x")}, Result::NameClash},
        {"more entries than the cap", {zipEntry("1", "x"), zipEntry("2", "x"), zipEntry("3", "x"), zipEntry("4", "x")},
         Result::TooManyEntries, 3, 0},
        {"more bytes than the cap", {zipEntry("1", QString(600, 'x')), zipEntry("2", QString(600, 'x'))}, Result::TooLarge, 0, 1000},
    };
    for (const auto& c : cases) {
        // A new workspace for each case, so that leftovers of one can't hide or cause a failure in
        // the next.
        Workspace workspace;
        // A valid entry comes first, so a fault in a later one must still end with no target
        // folder at all.
        QVariantList entries{zipEntry("good/first.txt", "written before the fault")};
        for (const QVariant& e : c.entries) {
            QVariantMap map = e.toMap();
            // The real paths are known only once the temporary folder exists, so they replace the
            // placeholders here.
            if (map.value("name") == absoluteName) map.insert("name", workspace.sentinelFile());
            if (map.value("data") == absoluteTarget) map.insert("data", workspace.sentinelFolder());
            entries.append(map);
        }
        ASSERT_TRUE(makeZip(workspace.archive(), entries)) << c.name;
        ZipArchive::setLimitsForTesting(c.maxEntries, c.maxBytes);
        const Result result = ZipArchive::unpack(workspace.archive(), workspace.out());
        EXPECT_EQ(result, c.expected) << c.name << ": " << ZipArchive::resultText(result).toStdString();
        EXPECT_FALSE(QFileInfo::exists(workspace.out())) << c.name;
        EXPECT_TRUE(workspace.untouchedOutside()) << c.name;
    }
}

// Modes are normalised, not copied: 0600 and 0666 both become 0644, 0700 becomes 0755, and 04755
// loses its setuid bit.
TEST(ZipArchive, UnpacksWithSafeModesAndKeepsLinksInside) {
    Workspace workspace;
    QVariantMap noMode = zipEntry("plain.txt", "from a host without modes");
    noMode.insert("no_mode", true);
    ASSERT_TRUE(makeZip(workspace.archive(),
                        {
                            entry("private.txt", "p", "file", 0600),
                            entry("tool", "#!/bin/sh\n", "file", 0700),
                            entry("setuid-tool", "s", "file", 04755),
                            entry("shared.txt", "w", "file", 0666),
                            entry("open/", "", "folder", 0777),
                            zipEntry("deep/er/data.bin", "data"),
                            zipEntry("./dots//file.txt", "dots"),
                            zipEntry("current", "deep/er/data.bin", "link"),
                            zipEntry("deep/up", "../private.txt", "link"),
                            zipEntry("dangling", "missing/file", "link"),
                            zipEntry("twice.txt", "first"),
                            zipEntry("twice.txt", "second"),
                            noMode,
                        }));
    ASSERT_EQ(ZipArchive::unpack(workspace.archive(), workspace.out()), Result::Ok);
    const QString out = workspace.out();
    // The empty path is the target folder itself, which stays at 0700. "deep" and "deep/er" have
    // no entries of their own and are made as parents of data.bin; "./dots//file.txt" must land at
    // dots/file.txt.
    const struct {
        const char* path;
        mode_t mode;
    } modes[] = {
        {"", S_IFDIR | 0700},
        {"private.txt", S_IFREG | 0644},
        {"tool", S_IFREG | 0755},
        {"setuid-tool", S_IFREG | 0755},
        {"shared.txt", S_IFREG | 0644},
        {"open", S_IFDIR | 0755},
        {"deep", S_IFDIR | 0755},
        {"deep/er", S_IFDIR | 0755},
        {"deep/er/data.bin", S_IFREG | 0644},
        {"dots/file.txt", S_IFREG | 0644},
        {"plain.txt", S_IFREG | 0644},
    };
    // The whole st_mode is compared, so a wrong file type or a surviving setuid bit fails as well
    // as wrong permissions.
    for (const auto& m : modes) EXPECT_EQ(modeOf(out + "/" + m.path), m.mode) << m.path;
    // symLinkTarget answers an absolute path even for a relative link, so the expected path is
    // made absolute too.
    EXPECT_EQ(QFileInfo(out + "/current").symLinkTarget(), QFileInfo(out + "/deep/er/data.bin").absoluteFilePath());
    EXPECT_EQ(readFile(out + "/current"), "data");
    EXPECT_EQ(readFile(out + "/deep/up"), "p");
    // A link whose target is missing but would lie inside is kept as a link, not refused.
    EXPECT_TRUE(S_ISLNK(modeOf(out + "/dangling")));
    // Of two entries with the same name, the later one wins; this is no name clash.
    EXPECT_EQ(readFile(out + "/twice.txt"), "second");
    EXPECT_TRUE(workspace.untouchedOutside());
}

TEST(ZipArchive, RefusesWhatIsNoArchiveAndAFolderThatExists) {
    Workspace workspace;
    writeFile(workspace.archive(), QByteArray(4096, 'z'));
    EXPECT_EQ(ZipArchive::unpack(workspace.archive(), workspace.out()), Result::Unreadable);
    EXPECT_EQ(ZipArchive::unpack(workspace.path("missing.zip"), workspace.out()), Result::Unreadable);
    EXPECT_FALSE(QFileInfo::exists(workspace.out()));

    ASSERT_TRUE(makeZip(workspace.archive(), {zipEntry("a.txt", "a")}));
    ASSERT_TRUE(QDir().mkdir(workspace.out()));
    writeFile(workspace.out() + "/kept.txt", "kept");
    // An existing target is refused, not merged into: its own file stays and nothing from the
    // archive joins it.
    EXPECT_EQ(ZipArchive::unpack(workspace.archive(), workspace.out()), Result::CannotCreate);
    EXPECT_EQ(readFile(workspace.out() + "/kept.txt"), "kept");
    EXPECT_FALSE(QFileInfo::exists(workspace.out() + "/a.txt"));
}

TEST(ZipArchive, SignedBundleStaysValidOnceUnpacked) {
    Workspace workspace;
    const QString fixture = TestSupport::binaryDir() + "/tests/fixtures/Fixture.plugin";
    // Checked before packing, so that a failure at the end points to the round trip and not to the
    // fixture.
    ASSERT_EQ(CodeSignature::validateBundle(fixture), CodeSignStateValid);
    ASSERT_TRUE(makeZip(workspace.archive(), {}, fixture, "build/Fixture.plugin/"));
    ASSERT_EQ(ZipArchive::unpack(workspace.archive(), workspace.out()), Result::Ok);
    EXPECT_EQ(CodeSignature::validateBundle(workspace.out() + "/build/Fixture.plugin"), CodeSignStateValid);
}

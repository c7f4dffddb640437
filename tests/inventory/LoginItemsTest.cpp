/*
 * Checks how autostart desktop entries are listed, hidden and matched to programs, inside a
 * temporary root that stands in for the file system. Homes builds the programs and home folders, a
 * test writes entries into them, and LoginItems is then asked to list or remove them. Listing goes
 * two ways: by user, and as the caller's session, where system entries and the caller's own are
 * merged. Removal never deletes in these tests; it is expected to mark an entry hidden, so the
 * checks compare file bytes, owners and modes afterwards. Tests that create files for other owners
 * skip themselves unless run as root.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "inventory/LoginItems.h"
#include "support/TestSupport.h"
#include "support/UserHomeFixture.h"

using TestSupport::readFile;
using TestSupport::writeFile;
using TestSupport::writeOwnedFile;

namespace {

// The fixture gives bob's files this number as owner, and the removal test expects it as the group
// id too.
constexpr uid_t kBob = 1001;
constexpr uid_t kCarol = 1002;

struct stat statusOf(const QString& path) {
    // Zeroed first, so that a failed lstat does not hand stack garbage to the checks. lstat also
    // reports a link itself rather than its target.
    struct stat st {};
    ::lstat(PathCodec::encode(path).constData(), &st);
    return st;
}

// "name|url path|user|file name" of each entry, "-" for an absent value.
QStringList described(const LoginItems::Entries& entries) {
    // One line per entry keeps the order visible in a comparison. A value that is present but
    // empty leaves nothing between the bars, which sets it apart from the "-" of an absent one.
    QStringList lines;
    for (const auto& entry : entries) {
        const auto url = entry->url();
        const auto file = entry->plistFilePath();
        // Only the last path section is kept, so ".../autostart/a.desktop" becomes "a.desktop";
        // the folder has to be checked separately.
        lines << QStringList{entry->name().value_or("-"), url ? url->toLocalFile() : QString("-"), entry->user().value_or("-"),
                             file ? file->section('/', -1) : QString("-")}
                     .join('|');
    }
    return lines;
}

// A root with the programs the entries name, the caller's (root's) home and the homes of bob and
// carol, who own them.
class Homes {
public:
    // The steps are chained with &&, so the first failure stops the later ones and ok() reports
    // it. notes-app exists in both /usr/local/bin and /usr/bin, which lets a test see which folder
    // is searched first. The file x is there to make "My Tool.app" a folder.
    Homes() {
        for (const char* program : {"/usr/local/bin/notes-app", "/usr/bin/notes-app", "/opt/My Tool/run", "/usr/bin/alpha",
                                    "/usr/bin/beta", "/usr/bin/delta", "/opt/My Tool.app/Contents/x"})
            ok_ = ok_ && writeFile(root_.under(program), "program");
        ok_ = ok_ && TestSupport::makeOwnedFolder(root_.under("/root"), 0) &&
              TestSupport::makeOwnedFolder(home("bob"), kBob) && TestSupport::makeOwnedFolder(home("carol"), kCarol);
    }

    bool ok() const { return ok_; }

    QString home(const QString& user) const { return root_.under("/home/" + user); }
    QString bobEntry(const QString& name) const { return home("bob") + "/.config/autostart/" + name; }
    QString callerEntry(const QString& name) const { return root_.under("/root/.config/autostart/" + name); }
    QString systemEntry(const QString& name) const { return root_.under("/etc/xdg/autostart/" + name); }
    QString under(const QString& path) const { return root_.under(path); }

    // Bob's folder: two items named Notes, items with a missing program, without Exec and
    // without Name, a hidden one, and files that are no items.
    bool writeBobsEntries() {
        // The first five files are expected in a listing and the other four are not: f is marked
        // hidden, g has another suffix, the name in h holds the byte e9, which is not valid UTF-8
        // there, and i lacks the group header. Files a and b end up with the same name because the
        // ".app" ending is dropped.
        const struct {
            const char* name;
            QByteArray bytes;
        } entries[] = {
            {"a.desktop", "[Desktop Entry]\nName=Notes\nExec=notes-app --start\n"},
            {"b.desktop", "[Desktop Entry]\nName=Notes.app\nExec=\"/opt/My Tool/run\" --flag\n"},
            {"c.desktop", "[Desktop Entry]\nName=Missing\nExec=nowhere\n"},
            {"d.desktop", "[Desktop Entry]\nName=NoExec\n"},
            {"e.desktop", "[Desktop Entry]\nExec=/usr/bin/notes-app\n"},
            {"f.desktop", "[Desktop Entry]\nName=Gone\nExec=notes-app\nHidden=true\n"},
            {"g.txt", "[Desktop Entry]\nName=Text\nExec=notes-app\n"},
            {"h.desktop", "[Desktop Entry]\nName=Caf\xe9\nExec=notes-app\n"},
            {"i.desktop", "Name=NoGroup\nExec=notes-app\n"},
        };
        bool ok = true;
        // Mode 0640 is chosen to be recognisable, so that the removal test can tell a kept mode
        // from a default one.
        for (const auto& entry : entries) ok = ok && writeOwnedFile(bobEntry(entry.name), entry.bytes, kBob, 0640);
        return ok;
    }

    TestSupport::ScopedRoot root_;
    // False from the start when not run as root, which keeps the constructor from writing any file
    // or folder of its own.
    bool ok_ = ::geteuid() == 0;
};

const char* const kNeedsRoot = "users' folders of other owners need root";

}  // namespace

TEST(LoginItems, EnumeratesEveryUsersEntries) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    Homes homes;
    ASSERT_TRUE(homes.ok());
    ASSERT_TRUE(homes.writeBobsEntries());
    // Entries come in the order of their file names. A bare "notes-app" resolves to /usr/local/bin
    // before /usr/bin, while e names the /usr/bin copy by its full path. An entry whose program is
    // missing, or that has no Exec, stays listed without a URL.
    const QStringList bobs = {
        "Notes|" + homes.under("/usr/local/bin/notes-app") + "|bob|a.desktop",
        "Notes|" + homes.under("/opt/My Tool/run") + "|bob|b.desktop",
        "Missing|-|bob|c.desktop",
        "NoExec|-|bob|d.desktop",
        "-|" + homes.under("/usr/bin/notes-app") + "|bob|e.desktop",
    };
    const LoginItems::Entries entries = LoginItems::enumerateLoginItems();
    EXPECT_EQ(described(entries), bobs);
    ASSERT_FALSE(entries.isEmpty());
    // described() drops the folder, so the full path is checked once here.
    EXPECT_EQ(entries.first()->plistFilePath(), homes.bobEntry("a.desktop"));

    // Carol has no autostart folder: no map of hers.
    const auto users = LoginItems::enumerateLoginItemsForUsers();
    // The result is a list of maps from user name to entries; a user without entries adds no empty
    // map.
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users.first().keys(), QStringList({"bob"}));
    EXPECT_EQ(described(users.first().value("bob")), bobs);
}

TEST(LoginItems, RemovalByNameHidesTheFirstOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    Homes homes;
    ASSERT_TRUE(homes.ok());
    ASSERT_TRUE(homes.writeBobsEntries());
    // Taken before the removal to show that the second item of the same name keeps its bytes.
    const QByteArray second = readFile(homes.bobEntry("b.desktop"));
    EXPECT_TRUE(LoginItems::removeLoginItemName("Notes", "bob"));
    // The Hidden line goes straight after the group header and the remaining lines stay as they
    // were.
    EXPECT_EQ(readFile(homes.bobEntry("a.desktop")), "[Desktop Entry]\nHidden=true\nName=Notes\nExec=notes-app --start\n");
    const struct stat hidden = statusOf(homes.bobEntry("a.desktop"));
    // Root does the rewriting, so owner, group and mode must be carried over; otherwise bob would
    // be left with a file that belongs to root.
    EXPECT_EQ(hidden.st_uid, kBob);
    EXPECT_EQ(hidden.st_gid, kBob);
    EXPECT_EQ(hidden.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(homes.bobEntry("b.desktop")), second);

    EXPECT_TRUE(LoginItems::removeLoginItemName("Notes", "bob"));  // now the one named Notes.app
    EXPECT_TRUE(readFile(homes.bobEntry("b.desktop")).contains("\nHidden=true\n"));
    // Both items of that name are hidden by now, and a hidden item no longer matches. The same
    // holds for "Gone", which was hidden from the beginning. Carol has no entries at all.
    EXPECT_FALSE(LoginItems::removeLoginItemName("Notes", "bob"));
    EXPECT_FALSE(LoginItems::removeLoginItemName("Missing", "carol"));
    EXPECT_FALSE(LoginItems::removeLoginItemName("Gone", "bob"));
    // All nine files are still there and no helper file was left behind; QDir::Hidden makes the
    // count include names starting with a dot.
    EXPECT_EQ(QDir(homes.home("bob") + "/.config/autostart").entryList(QDir::Files | QDir::Hidden).size(), 9);
}

TEST(LoginItems, SessionMergesTheSystemEntriesWithTheCallersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    Homes homes;
    ASSERT_TRUE(homes.ok());
    // The five files cover the merge: alpha exists in the system folder only, beta is masked by a
    // hidden caller file of the same name, the program of gamma does not exist, and delta and
    // epsilon belong to the caller. Epsilon points at a folder, not a file.
    ASSERT_TRUE(writeOwnedFile(homes.systemEntry("alpha.desktop"), "[Desktop Entry]\nName=A\nExec=alpha\n", 0));
    ASSERT_TRUE(writeOwnedFile(homes.systemEntry("beta.desktop"), "[Desktop Entry]\nExec=beta\n", 0));
    ASSERT_TRUE(writeOwnedFile(homes.systemEntry("gamma.desktop"), "[Desktop Entry]\nExec=ghost\n", 0));
    ASSERT_TRUE(writeOwnedFile(homes.callerEntry("beta.desktop"), "[Desktop Entry]\nHidden=true\n", 0));
    ASSERT_TRUE(writeOwnedFile(homes.callerEntry("delta.desktop"), "[Desktop Entry]\nExec=/usr/bin/delta\n", 0));
    ASSERT_TRUE(writeOwnedFile(homes.callerEntry("epsilon.desktop"), "[Desktop Entry]\nExec=\"/opt/My Tool.app\"\n", 0));
    const QByteArray systemAlpha = readFile(homes.systemEntry("alpha.desktop"));

    const LoginItems::Entries items = LoginItems::loginItems();
    // In a session the name comes from the program and not from the Name key: alpha.desktop says
    // "A" but is listed as "alpha", and "My Tool.app" becomes "My Tool". Unlike the listing by
    // user, an entry without an existing program is left out.
    EXPECT_EQ(described(items), QStringList({"alpha|" + homes.under("/usr/bin/alpha") + "||",
                                             "delta|" + homes.under("/usr/bin/delta") + "||",
                                             "My Tool|" + homes.under("/opt/My Tool.app") + "||"}));
    EXPECT_EQ(LoginItems::loginItemNames(), QStringList({"alpha", "delta", "My Tool"}));
    // An assertion, because the list is indexed up to 2 below.
    ASSERT_EQ(items.size(), 3);

    // A system entry is hidden by a copy in the caller's folder; the caller's own is rewritten.
    EXPECT_TRUE(LoginItems::removeLoginItemName("alpha"));
    // The copy must carry the whole system entry plus the Hidden line, while the system file
    // itself stays untouched.
    EXPECT_EQ(readFile(homes.callerEntry("alpha.desktop")), "[Desktop Entry]\nHidden=true\nName=A\nExec=alpha\n");
    EXPECT_EQ(readFile(homes.systemEntry("alpha.desktop")), systemAlpha);
    EXPECT_TRUE(LoginItems::removeLoginItemURL(*items.at(1)->url()));
    EXPECT_EQ(readFile(homes.callerEntry("delta.desktop")), "[Desktop Entry]\nHidden=true\nExec=/usr/bin/delta\n");
    EXPECT_TRUE(LoginItems::removeLoginItem(*items.at(2)));
    EXPECT_TRUE(LoginItems::loginItems().isEmpty());

    // Nothing visible is left to match: alpha was hidden above, and beta was masked from the start
    // although its program exists.
    EXPECT_FALSE(LoginItems::removeLoginItemName("alpha"));
    EXPECT_FALSE(LoginItems::removeLoginItemURL(QUrl::fromLocalFile(homes.under("/usr/bin/beta"))));
    EXPECT_FALSE(LoginItems::removeLoginItem(*LoginItemEntry::initWithName(QString("alpha"), QString(""))));
}

TEST(LoginItems, HidingASystemEntryMakesTheCallersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    Homes homes;
    ASSERT_TRUE(homes.ok());
    ASSERT_TRUE(writeOwnedFile(homes.systemEntry("alpha.desktop"), "[Desktop Entry]\nExec=alpha\n", 0));
    // The umask belongs to the whole process, so it is put back right after the call. The check in
    // between is an EXPECT, which does not leave the test early and skip that step.
    const mode_t previous = ::umask(077);
    EXPECT_TRUE(LoginItems::removeLoginItemName("alpha"));
    ::umask(previous);
    EXPECT_EQ(statusOf(homes.under("/root/.config/autostart")).st_mode & 07777, 0700u);
    // Under umask 077 a file created with 0644 would end up as 0600, so the expected 0644 shows
    // that its mode does not depend on the umask. The folder, in contrast, is expected to be
    // closed to others.
    EXPECT_EQ(statusOf(homes.callerEntry("alpha.desktop")).st_mode & 07777, 0644u);
    EXPECT_TRUE(LoginItems::loginItems().isEmpty());
}

TEST(LoginItems, HostileEntriesAreNeitherListedNorRewritten) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    const QByteArray bytes = "[Desktop Entry]\nName=evil\nExec=/usr/bin/evil\n";
    for (const TestSupport::HostileEntry hostile : TestSupport::kHostileEntries) {
        SCOPED_TRACE(TestSupport::hostileEntryName(hostile));
        // A fresh root for each kind keeps the files of one round from influencing the next.
        TestSupport::ScopedRoot root;
        // The program really exists, so an empty session list cannot be explained by a missing
        // program.
        ASSERT_TRUE(writeFile(root.under("/usr/bin/evil"), "program"));
        ASSERT_TRUE(TestSupport::makeOwnedFolder(root.under("/home/bob"), kBob));
        const TestSupport::UserEntryPlace places[] = {
            {root.under("/home/bob"), ".config/autostart", "evil.desktop", kBob},
            {root.under("/root"), ".config/autostart", "evil.desktop", 0},  // the caller's own
        };
        QMap<QString, QByteArray> files;
        for (const auto& place : places) {
            // The third path is built from the last part of the home, giving /secretbob and
            // /secretroot, so the two places do not share a file. The returned map holds paths
            // with their expected bytes.
            const auto planted = TestSupport::plantHostileEntry(hostile, place, root.under("/secret") + place.home.section('/', -1),
                                                                bytes, 1024 * 1024);
            ASSERT_TRUE(planted);
            files.insert(*planted);
        }

        EXPECT_TRUE(LoginItems::enumerateLoginItems().isEmpty());
        EXPECT_TRUE(LoginItems::loginItems().isEmpty());
        EXPECT_FALSE(LoginItems::removeLoginItemName("evil", "bob"));
        EXPECT_FALSE(LoginItems::removeLoginItemName("evil"));
        EXPECT_FALSE(LoginItems::removeLoginItemURL(QUrl::fromLocalFile(root.under("/usr/bin/evil"))));
        // After the refused removals, the planted files must still hold the bytes recorded when
        // they were made.
        for (auto it = files.begin(); it != files.end(); ++it) EXPECT_EQ(readFile(it.key()), it.value()) << it.key().toStdString();
    }
}

TEST(LoginItems, ProgramOfAnExecValue) {
    TestSupport::ScopedRoot root;
    for (const char* path : {"/usr/local/bin/tool", "/usr/bin/tool", "/bin/only-bin", "/opt/My Tool/run"})
        ASSERT_TRUE(writeFile(root.under(path), "program"));
    // A link in a searched folder whose target does not exist must not count as a program.
    ASSERT_TRUE(TestSupport::makeSymlink(root.under("/nowhere"), root.under("/usr/bin/dangling")));
    // Paths are given without the root, which is added in the comparison. The program is the first
    // word, or the quoted part: "tool %U" gives /usr/local/bin/tool. Without quotes "/opt/My
    // Tool/run" is cut at the space and /opt/My does not exist. Relative paths containing a slash,
    // an unclosed quote and bytes that are not UTF-8 give no URL.
    const struct {
        QByteArray exec;
        std::optional<QString> path;
    } cases[] = {
        {"tool %U", "/usr/local/bin/tool"},
        {"only-bin", "/bin/only-bin"},
        {"/usr/bin/tool --x", "/usr/bin/tool"},
        {"\"/opt/My Tool/run\" -x", "/opt/My Tool/run"},
        {"/opt/My Tool/run", std::nullopt},
        {"./tool", std::nullopt},
        {"bin/tool", std::nullopt},
        {"missing", std::nullopt},
        {"dangling", std::nullopt},
        {"", std::nullopt},
        {"\"/usr/bin/tool", std::nullopt},
        {"/usr/bin/t\xffol", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = LoginItems::getFileURLFromAliasData(c.exec);
        EXPECT_EQ(url, c.path ? std::optional<QUrl>(QUrl::fromLocalFile(root.under(*c.path))) : std::nullopt)
            << c.exec.toStdString();
    }
}

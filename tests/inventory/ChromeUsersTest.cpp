/*
 * Checks how ChromeUsers locates the Local State file below a home folder and reads profile names
 * from the keys of profile.info_cache. Results come in two kinds of emptiness, no value and an
 * empty list, and the table pins down which input leads to which. The files are created below a
 * scoped root, and the last test plants unsuitable entries at the same place and requires them to
 * be passed over unchanged.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "inventory/ChromeUsers.h"
#include "support/TestSupport.h"
#include "support/UserHomeFixture.h"

namespace {

constexpr uid_t kBob = 1001;
const QString kStateFolder = "/.config/google-chrome";

}  // namespace

TEST(ChromeUsers, StateFilePaths) {
    TestSupport::ScopedRoot root;
    EXPECT_EQ(ChromeUsers::chromeStateFilePath("/home/bob"), "/home/bob/.config/google-chrome/Local State");
    EXPECT_EQ(ChromeUsers::chromeStateFilePath("/home/bob/"), "/home/bob/.config/google-chrome/Local State");
    // Without an argument the path belongs to the calling user's home, which must lie below the
    // scoped root; otherwise these tests would touch real files.
    EXPECT_TRUE(ChromeUsers::chromeStateFilePath().startsWith(root.path() + "/"));
    EXPECT_TRUE(ChromeUsers::chromeStateFilePath().endsWith("/.config/google-chrome/Local State"));
}

// No value means broken or empty JSON, or an object that lacks profile or info_cache. A missing
// file, invalid UTF-8 and members of an unexpected kind give an empty list instead.
TEST(ChromeUsers, ProfileNamesTable) {
    const QStringList none;
    const struct {
        const char* what;
        std::optional<QByteArray> bytes;  // nullopt: no file
        std::optional<QStringList> names;
    } cases[] = {
        {"two profiles", R"({"profile": {"info_cache": {"Profile 1": {"name": "Work"}, "Default": {}}}, "x": 1})",
         QStringList({"Default", "Profile 1"})},
        {"no profiles", R"({"profile": {"info_cache": {}}})", none},
        {"not JSON", "{\"profile\": ", std::nullopt},
        {"empty", "", std::nullopt},
        {"no profile", R"({"browser": {}})", std::nullopt},
        {"no info_cache", R"({"profile": {"last_used": "Default"}})", std::nullopt},
        {"profile an array", R"({"profile": [{"info_cache": {}}]})", none},
        {"info_cache a text", R"({"profile": {"info_cache": "Default"}})", none},
        {"info_cache null", R"({"profile": {"info_cache": null}})", none},
        {"top level an array", R"([{"profile": {}}])", none},
        {"invalid UTF-8", "{\"profile\": {\"info_cache\": {\"caf\xe9\": {}}}}", none},
        {"no file", std::nullopt, none},
    };
    for (const auto& c : cases) {
        TestSupport::ScopedRoot root;
        const QString home = root.under("/home/bob");
        // Creates the home folder itself, so that in the "no file" case just the state file is
        // missing.
        ASSERT_TRUE(TestSupport::writeFile(home + "/.keep", ""));
        if (c.bytes) {
            ASSERT_TRUE(TestSupport::writeFile(ChromeUsers::chromeStateFilePath(home), *c.bytes));
        }
        auto names = ChromeUsers::getChromeUsers(home);
        // The order of the names is not part of the contract tested here, so they are sorted to
        // match the expected lists.
        if (names) names->sort();
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(ChromeUsers::getChromeUsers(home + "/"), names) << c.what;
    }
}

TEST(ChromeUsers, CallingUsersProfiles) {
    TestSupport::ScopedRoot root;
    ASSERT_TRUE(TestSupport::writeFile(ChromeUsers::chromeStateFilePath(), R"({"profile": {"info_cache": {"Default": {}}}})"));
    EXPECT_EQ(ChromeUsers::getChromeUsers(), QStringList({"Default"}));
}

TEST(ChromeUsers, HostileStateFilesAreNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "users' folders of other owners need root";
    const QByteArray bytes = R"({"profile": {"info_cache": {"Secret": {}}}})";
    for (const TestSupport::HostileEntry hostile : TestSupport::kHostileEntries) {
        SCOPED_TRACE(TestSupport::hostileEntryName(hostile));
        TestSupport::ScopedRoot root;
        const QString home = root.under("/home/bob");
        ASSERT_TRUE(TestSupport::makeOwnedFolder(home, kBob));
        // The bytes are valid and would yield the profile "Secret" if parsed, so an empty result
        // shows that they were not used. The size passed is one byte over the limit of 8 MiB,
        // 8388609 bytes.
        const auto files = TestSupport::plantHostileEntry(hostile, {home, ".config/google-chrome", "Local State", kBob},
                                                          root.under("/secret"), bytes, 8 * 1024 * 1024 + 1);
        ASSERT_TRUE(files);
        EXPECT_EQ(ChromeUsers::getChromeUsers(home), QStringList());
        // The map pairs planted paths with their contents, which must be the same after the call.
        for (auto it = files->begin(); it != files->end(); ++it)
            EXPECT_EQ(TestSupport::readFile(it.key()), it.value()) << it.key().toStdString();
    }
    // Exactly at the limit the file is read.
    TestSupport::ScopedRoot root;
    const QString home = root.under("/home/bob");
    ASSERT_TRUE(TestSupport::makeOwnedFolder(home, kBob));
    // Trailing spaces leave the JSON valid while filling the file to exactly 8388608 bytes.
    ASSERT_TRUE(TestSupport::writeOwnedFile(home + kStateFolder + "/Local State",
                                            bytes + QByteArray(8 * 1024 * 1024 - bytes.size(), ' '), kBob));
    EXPECT_EQ(ChromeUsers::getChromeUsers(home), QStringList({"Secret"}));
}

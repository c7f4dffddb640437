// The installer's variables file: which lines apply, what is saved, and that the file is consumed
// whatever it holds, a link or a file others could have written never being applied.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <unistd.h>

#include "agent/shared/AgentSettings.h"
#include "agent/controller/InstallVars.h"
#include "foundation/PathCodec.h"
#include "support/FakeAgentServices.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// The values stored before each import.
const QString kOldAccount = QStringLiteral("old-account-token");
const QString kOldAuth = QStringLiteral("old-auth-token");
const QString kOldURL = QStringLiteral("https://old.example/");
const QString kOldChannel = QStringLiteral("release");
const QString kOldGroup = QStringLiteral("old-group");
const QString kNewAccount = QStringLiteral("acct-5e1f-secret");

class InstallVars : public ::testing::Test {
protected:
    InstallVars() {
        storeOldValues(settings);
        settings.setSaveHookForTesting([this] { ++agentSaves; });
    }

    static void storeOldValues(AgentSettings& store) {
        store.setAccountToken(kOldAccount);
        store.setAuthToken(kOldAuth);
        store.setOrvestaURL(kOldURL);
        store.setChannel(kOldChannel);
        store.setRequested_group_id(kOldGroup);
        store.setDebugNotifications(true);
    }

    // The installer's file, root-only as an installer leaves it.
    void writeVariables(const QByteArray& bytes) {
        ASSERT_TRUE(TestSupport::writeFile(::InstallVars::filePath(), bytes));
        QFile::setPermissions(::InstallVars::filePath(), QFile::ReadOwner | QFile::WriteOwner);
    }
    void import() { ::InstallVars::importSettings(settings, *fakes.userAgentLink); }
    bool fileGone() const { return !QFileInfo(::InstallVars::filePath()).isSymLink() && !QFile::exists(::InstallVars::filePath()); }

    TestSupport::ScopedRoot root;
    TestSupport::LogCapture capture;
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    int agentSaves = 0;
};

// One value of the stores, as a text.
using Reading = std::function<std::optional<QString>(const AgentSettings&, const TestSupport::FakeUserAgentLink&)>;
const Reading kAccount = [](const AgentSettings& s, const auto&) { return s.accountToken(); };
const Reading kAuth = [](const AgentSettings& s, const auto&) { return s.authToken(); };
const Reading kURL = [](const AgentSettings& s, const auto&) { return s.orvestaURL(); };
const Reading kChannel = [](const AgentSettings& s, const auto&) { return s.channel(); };
const Reading kGroup = [](const AgentSettings& s, const auto&) { return s.requested_group_id(); };
const Reading kDebugNotifications = [](const AgentSettings& s, const auto&) {
    return std::optional<QString>(s.debugNotifications() ? "on" : "off");
};
const Reading kUserAgentDebug = [](const AgentSettings&, const TestSupport::FakeUserAgentLink& u) {
    return std::optional<QString>(u.debug ? "on" : "off");
};

TEST_F(InstallVars, EachKeyInAnyCaseAppliesItsRuleToTheValueAsItStands) {
    struct Case {
        QByteArray file;
        Reading reading;
        QString expected;
        QString line;  // a log line that must appear ("" for none)
        int agentSaves;
        int userAgentSaves;
        Reading also = nullptr;  // a second value and what it must be
        QString alsoExpected = {};
    };
    const QList<Case> cases = {
        {"QUELVANE_GROUP=grp-7\n", kGroup, "grp-7", "INFO    InstallVars: Extracting QUELVANE_GROUP: grp-7", 1, 0},
        {"quelvane_group=", kGroup, "", "InstallVars: Extracting quelvane_group: ", 1, 0},
        {"accounttoken=" + kNewAccount.toUtf8() + "\n", kAccount, kNewAccount,
         "InstallVars: Extracting accounttoken: xxxxxx", 1, 0, kAuth, ""},
        {"ACCOUNTTOKEN=\n", kAccount, kOldAccount, "ERROR   InstallVars: AccountToken value is not specified.", 0, 0,
         kAuth, kOldAuth},
        {"OrvestaURL=https://ops:pw-91c@console.example/\n", kURL, "https://ops:pw-91c@console.example/",
         "InstallVars: Extracting OrvestaURL: https://console.example/", 1, 0},
        {"ORVESTAURL=https://console.example/?tenant=5\n", kURL, kOldURL, "", 0, 0},
        {"ORVESTAURL=\n", kURL, kOldURL, "ERROR   InstallVars: OrvestaURL value is not specified.", 0, 0},
        {"CHANNEL=Beta\n", kChannel, "Beta", "INFO    InstallVars: Set channel to: Beta", 1, 0},
        {"channel=stable\n", kChannel, kOldChannel, "ERROR   InstallVars: Invalid channel specified: stable", 0, 0},
        {"CHANNEL=\n", kChannel, kOldChannel, "ERROR   InstallVars: Channel value is not specified.", 0, 0},
        // Carriage-return line endings stay part of the value (the log line shows it escaped).
        {"CHANNEL=dev\r\n", kChannel, kOldChannel, "InstallVars: Invalid channel specified: dev\\r", 0, 0},
        {"DEBUGNOTIFICATIONS=1\r\n", kDebugNotifications, "on", "InstallVars: Invalid DebugNotifications setting: 1\\r",
         0, 0},
        {"DebugNotifications=False\n", kDebugNotifications, "off", "INFO    InstallVars: Set DebugNotifications to off.", 1,
         0},
        {"DEBUGNOTIFICATIONS=yes\n", kDebugNotifications, "on", "ERROR   InstallVars: Invalid DebugNotifications setting: yes",
         0, 0},
        // The user agent's switch saves its own settings alone.
        {"useragentdebug=TRUE\n", kUserAgentDebug, "on", "INFO    InstallVars: Set UserAgentDebug to on.", 0, 1},
        {"USERAGENTDEBUG=2\n", kUserAgentDebug, "off", "ERROR   InstallVars: Invalid UserAgentDebug setting: 2", 0, 0},
        // Blanks stay part of the key; comments and lines without exactly one "=" are ignored.
        {" CHANNEL=dev\n", kChannel, kOldChannel, "", 0, 0},
        {"# CHANNEL=dev\n//CHANNEL=dev\n;CHANNEL=dev\nCHANNEL=dev=x\nCHANNEL\n", kChannel, kOldChannel, "", 0, 0},
        // A key given twice applies twice: the last valid line wins, and the settings are saved once.
        {"CHANNEL=dev\nCHANNEL=Test\nCHANNEL=bogus\nQUELVANE_GROUP=g2\n", kChannel, "Test", "", 1, 0, kGroup, "g2"},
        // The text's encoding is read as a file's text is: a UTF-16 byte-order mark, else UTF-8, else Latin-1.
        {QByteArray("\xff\xfe", 2) + QByteArray("C\0H\0A\0N\0N\0E\0L\0=\0b\0e\0t\0a\0\n\0", 26), kChannel, "beta", "", 1, 0},
        {"QUELVANE_GROUP=caf\xe9\n", kGroup, QString::fromUtf8("caf\xc3\xa9"), "", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        TestSupport::FakeAgentServices caseFakes;
        AgentSettings caseSettings;
        storeOldValues(caseSettings);
        int saves = 0;
        caseSettings.setSaveHookForTesting([&] { ++saves; });
        capture.clear();
        writeVariables(c.file);

        ::InstallVars::importSettings(caseSettings, *caseFakes.userAgentLink);

        EXPECT_EQ(c.reading(caseSettings, *caseFakes.userAgentLink), c.expected);
        if (c.also) {
            EXPECT_EQ(c.also(caseSettings, *caseFakes.userAgentLink), c.alsoExpected);
        }
        if (!c.line.isEmpty()) {
            EXPECT_EQ(capture.linesWith(c.line).size(), 1) << capture.lines().join('\n').toStdString();
        }
        EXPECT_EQ(saves, c.agentSaves);
        EXPECT_EQ(caseFakes.log->count(QStringLiteral("userAgent.saveSettings")), c.userAgentSaves);
        EXPECT_TRUE(fileGone());
        for (const QString& line : capture.lines()) {
            EXPECT_FALSE(line.contains(kNewAccount)) << line.toStdString();
            EXPECT_FALSE(line.contains(QStringLiteral("pw-91c"))) << line.toStdString();
        }
    }
}

TEST_F(InstallVars, TheFileIsConsumedWhenNothingAppliesAndLeftAloneWhenMissing) {
    writeVariables("# written by the installer\n// nothing to set\n;\n");
    import();
    EXPECT_TRUE(fileGone());
    EXPECT_EQ(agentSaves, 0);
    EXPECT_TRUE(fakes.log->calls().isEmpty());
    EXPECT_EQ(capture.linesWith(QStringLiteral("INFO    InstallVars: Deleting file: ") + ::InstallVars::filePath()).size(), 1);

    // Too large to be read: nothing applies, the file goes all the same.
    writeVariables("CHANNEL=dev\n" + QByteArray(64 * 1024, '#'));
    import();
    EXPECT_TRUE(fileGone());
    EXPECT_EQ(settings.channel(), kOldChannel);
    EXPECT_EQ(agentSaves, 0);

    capture.clear();
    import();
    EXPECT_EQ(capture.lines(),
              QStringList({"INFO    InstallVars: importSettings",
                           "INFO    InstallVars: Installer variable file does not exist: " + ::InstallVars::filePath()}));
}

TEST_F(InstallVars, AFileOthersCouldHaveWrittenIsRemovedUnapplied) {
    const QByteArray values = "CHANNEL=dev\nACCOUNTTOKEN=" + kNewAccount.toUtf8() + "\n";
    struct Case {
        const char* name;
        std::function<void()> place;
        bool needsRoot;
    };
    const QString target = root.under(QStringLiteral("/elsewhere/values.txt"));
    const QList<Case> cases = {
        {"a link to a root-only file",
         [&] {
             ASSERT_TRUE(TestSupport::writeFile(target, values));
             QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
             ASSERT_TRUE(QDir().mkpath(QFileInfo(::InstallVars::filePath()).path()));
             ASSERT_TRUE(QFile::link(target, ::InstallVars::filePath()));
         },
         false},
        {"group-writable",
         [&] {
             writeVariables(values);
             QFile::setPermissions(::InstallVars::filePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup);
         },
         false},
        {"owned by another user",
         [&] {
             writeVariables(values);
             ASSERT_EQ(::chown(PathCodec::encode(::InstallVars::filePath()).constData(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
        capture.clear();
        c.place();
        import();
        EXPECT_EQ(settings.channel(), kOldChannel);
        EXPECT_EQ(settings.accountToken(), kOldAccount);
        EXPECT_EQ(agentSaves, 0);
        EXPECT_EQ(capture.linesWith(QStringLiteral("ERROR   InstallVars: Installer variable file is not used: ")).size(), 1)
            << capture.lines().join('\n').toStdString();
        EXPECT_TRUE(fileGone());
    }
    EXPECT_EQ(TestSupport::readFile(target), values) << "the link's target is untouched";
}

}  // namespace

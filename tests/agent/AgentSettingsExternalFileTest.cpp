// The merge of the external settings file into the settings store, and the store's reset, with
// fake neighbours under a temporary root.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <functional>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BuildConfig.h"
#include "agent/shared/AgentSettings.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "support/FakeAgentServices.h"
#include "support/LogCapture.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"

namespace {

const QString kConsoleUrl = QString::fromUtf8(BuildConfig::kConsoleUrl);

// A store loaded in a fresh root, the file's path, and the store's saves counted.
struct ExternalFile {
    ExternalFile() {
        QDir().mkpath(QFileInfo(path).absolutePath());
        settings.load();
        settings.setSaveHookForTesting([this] { ++saves; });
    }

    void write(const QByteArray& bytes) const { ASSERT_TRUE(TestSupport::writeFile(path, bytes)); }
    void merge() { settings.loadExternalSettingsFile(path, true, fakes.services()); }
    // Writes the file and merges it.
    void merge(const QByteArray& bytes) {
        write(bytes);
        merge();
    }
    bool fileIsThere() const { return FileSystemCalls::itemStatus(path).has_value(); }
    static std::unique_ptr<AgentSettings> reread() {
        auto reloaded = std::make_unique<AgentSettings>();
        reloaded->load();
        return reloaded;
    }
    // No line holds the text.
    bool logShowsNo(const QString& text) const { return capture.linesWith(text).isEmpty(); }

    TestSupport::ScopedRoot root;
    TestSupport::LogCapture capture;
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    int saves = 0;
    const QString path = AgentSettings::externalSettingsFilePath();
};

TEST(AgentSettingsExternalFile, LinesThatMatchNoRowChangeNothingAndTheFileIsRemoved) {
    const QByteArray files[] = {
        "url = https://a.example/",  // the key ends in a blank
        "url =https://a.example/",
        "orvestaurl=https://a.example/",      // only the two long forms, exactly
        "url=https://a.example/?x=1",         // two "="
        "# url=https://a.example/\n// url=https://a.example/\n; url=https://a.example/",
        "unknown=1\nurl\n\n",
        "",
    };
    for (const QByteArray& file : files) {
        ExternalFile e;
        e.merge(file);
        EXPECT_EQ(e.settings.orvestaURL(), kConsoleUrl) << file.constData();
        EXPECT_TRUE(e.logShowsNo("Using external setting")) << file.constData();
        EXPECT_EQ(e.saves, 0) << file.constData();
        EXPECT_FALSE(e.fileIsThere()) << file.constData();
        EXPECT_EQ(e.capture.lines(),
                  QStringList({"INFO    AgentSettings: Reading custom settings.txt file...",
                               "INFO    AgentSettings: External settings file was deleted: " + e.path}))
            << file.constData();
    }
}

TEST(AgentSettingsExternalFile, TheUrlRowTakesThreeKeyFormsTheLastLineWinsAndTheLogHidesUserInformation) {
    const struct {
        QByteArray file;
        QString url;
    } cases[] = {
        {"URL=https://a.example/", "https://a.example/"},
        {"OrvestaUrl=https://b.example/", "https://b.example/"},
        {"OrvestaURL=https://c.example/\nurl=https://d.example/", "https://d.example/"},
    };
    for (const auto& c : cases) {
        ExternalFile e;
        e.merge(c.file);
        EXPECT_EQ(e.settings.orvestaURL(), c.url) << c.file.constData();
        EXPECT_EQ(e.reread()->orvestaURL(), c.url) << c.file.constData();
    }

    ExternalFile e;
    e.merge("url=https://admin:hunter2@console.example/");
    EXPECT_EQ(e.settings.orvestaURL(), QString("https://admin:hunter2@console.example/"));
    EXPECT_EQ(e.capture.linesWith("Using external setting").value(0),
              "INFO    AgentSettings: Using external setting: url=https://console.example/");
    EXPECT_TRUE(e.logShowsNo("hunter2"));
}

TEST(AgentSettingsExternalFile, ATokenOtherThanTheStoredOneReplacesItAndEmptiesTheAuthToken) {
    const struct {
        std::optional<QString> stored;
        QByteArray line;
        std::optional<QString> accountToken;
        QString authToken;
        int saves;
    } cases[] = {
        {QString("acc-old"), "token=acc-new", QString("acc-new"), "", 1},
        {std::nullopt, "TOKEN=acc-new", QString("acc-new"), "", 1},
        {QString("acc-old"), "token=", QString(""), "", 1},
        {QString("acc-old"), "AccountToken=acc-old", QString("acc-old"), "auth-old", 0},
        {QString("acc-old"), "accounttoken=acc-new", QString("acc-old"), "auth-old", 0},
    };
    for (const auto& c : cases) {
        ExternalFile e;
        e.settings.setAccountToken(c.stored);
        e.settings.setAuthToken(QString("auth-old"));
        e.merge(c.line);
        EXPECT_EQ(e.settings.accountToken(), c.accountToken) << c.line.constData();
        EXPECT_EQ(e.settings.authToken(), c.authToken) << c.line.constData();
        EXPECT_EQ(e.saves, c.saves) << c.line.constData();
        EXPECT_TRUE(e.logShowsNo("acc-new")) << c.line.constData();
    }

    ExternalFile e;
    e.merge("AccountToken=acc-new");
    EXPECT_EQ(e.capture.linesWith("Using external setting"),
              QStringList({"INFO    AgentSettings: Using external setting: AccountToken=xxxxxx"}));
}

TEST(AgentSettingsExternalFile, AChannelOtherThanTheLastOneFromTheFileRemovesEveryPlugin) {
    OrvestaPalomirWebService& updateService = OrvestaPalomirWebService::instance();
    const std::optional<QString> serviceChannel = updateService.channel();
    ExternalFile e;
    const QString changed = QStringLiteral("AgentSettings: Palomir channel was changed from");

    // The first channel is recorded and removes nothing.
    e.merge("channel=beta");
    EXPECT_EQ(e.settings.channel(), QString("beta"));
    EXPECT_EQ(e.settings.lastPalomirChannel(), QString("beta"));
    EXPECT_EQ(e.reread()->lastPalomirChannel(), QString("beta"));
    EXPECT_EQ(updateService.channel(), QString("beta"));
    EXPECT_TRUE(e.fakes.log->calls().isEmpty());

    // Another one, whatever its name, removes them; the same again does not.
    e.merge("Channel=stable\nchannel=stable");
    EXPECT_EQ(e.capture.linesWith(changed), QStringList({"INFO    " + changed + " beta to stable"}));
    EXPECT_EQ(e.fakes.log->calls(), QStringList({"pluginManager.removeAllPlugins(1)"}));
    EXPECT_EQ(e.settings.lastPalomirChannel(), QString("stable"));

    // A channel set elsewhere does not count as the last one from the file.
    e.settings.setChannel(QString("dev"));
    e.merge("channel=stable");
    EXPECT_EQ(e.settings.channel(), QString("stable"));
    EXPECT_EQ(e.fakes.log->calls().size(), 1);
    updateService.setChannel(serviceChannel);
}

TEST(AgentSettingsExternalFile, TheLogLevelNeedsItsFullNameInAnyCase) {
    TestSupport::ScopedLogLevel level(LogLevelInfo);
    ExternalFile e;
    e.merge("loglevel=debug");
    EXPECT_EQ(e.capture.linesWith("AgentSettings: Invalid log level specified: debug").size(), 1);
    EXPECT_TRUE(e.logShowsNo("Using external setting"));
    EXPECT_EQ(e.settings.logLevel(), LogLevelInfo);
    EXPECT_TRUE(e.fakes.log->calls().isEmpty());

    e.merge("LogLevel=logleveldebug");
    EXPECT_EQ(e.settings.logLevel(), LogLevelDebug);
    EXPECT_EQ(e.reread()->logLevel(), LogLevelDebug);
    EXPECT_EQ(SystemLogger::instance().logLevel(), LogLevelDebug);
    EXPECT_EQ(e.fakes.log->calls(), QStringList({"userAgent.setLogLevel(4)", "userAgent.saveSettings"}));
    EXPECT_EQ(e.capture.linesWith("AgentSettings: Setting log level: logleveldebug").size(), 1);

    e.merge("LOGLEVEL=LOGLEVELNONE");
    EXPECT_EQ(e.settings.logLevel(), LogLevelNone);
}

TEST(AgentSettingsExternalFile, TheDebugFlagsAreOnForYesTrueOrOneAndAreNotSaved) {
    const struct {
        QByteArray value;
        bool on;
    } cases[] = {{"yes", true}, {"YES", true}, {"True", true}, {"1", true}, {"no", false}, {"2", false}, {"yes ", false}};
    for (const auto& c : cases) {
        ExternalFile e;
        e.settings.setDebugNotifications(!c.on);
        e.merge("debugnotifications=" + c.value + "\nUserAgentDebug=" + c.value);
        EXPECT_EQ(e.settings.debugNotifications(), c.on) << c.value.constData();
        QStringList userAgent = {"userAgent.setUserAgentDebug(0)"};
        if (c.on) userAgent << "userAgent.setUserAgentDebug(1)";
        EXPECT_EQ(e.fakes.log->calls(), userAgent) << c.value.constData();
        EXPECT_EQ(e.saves, 0) << c.value.constData();
        EXPECT_TRUE(e.capture.linesWith("ERROR").isEmpty()) << c.value.constData();
    }
}

TEST(AgentSettingsExternalFile, TheFileIsReadInTheEncodingItsMarkNamesAndNothingHappensWithoutIt) {
    ExternalFile e;
    e.merge();
    EXPECT_TRUE(e.capture.lines().isEmpty());

    QStringEncoder utf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    e.merge(utf16(QStringLiteral("url=https://wide.example/\n")));
    EXPECT_EQ(e.settings.orvestaURL(), QString("https://wide.example/"));

    // Bytes that are not text give no lines; the file goes all the same.
    e.merge("url=https://latin.example/\xe9\n");
    EXPECT_EQ(e.settings.orvestaURL(), QString("https://wide.example/"));
    EXPECT_FALSE(e.fileIsThere());
}

TEST(AgentSettingsExternalFile, AFileThatIsNotRootOnlyIsNotAppliedAndIsRemoved) {
    struct Case {
        const char* name;
        std::function<void(ExternalFile&)> place;
        QString reason;
    };
    const QByteArray line = "url=https://untrusted.example/";
    const Case cases[] = {
        {"writable by its group", [&](ExternalFile& e) { e.write(line); ::chmod(PathCodec::encode(e.path).constData(), 0664); },
         "writable by group or others"},
        {"a link", [&](ExternalFile& e) {
             const QString target = e.root.path() + "/target.txt";
             ASSERT_TRUE(TestSupport::writeFile(target, line));
             ASSERT_TRUE(QFile::link(target, e.path));
         },
         "not a regular file"},
        {"too large", [&](ExternalFile& e) { e.write(line + '\n' + QByteArray(70000, '#')); }, "too large"},
        {"owned by another user", [&](ExternalFile& e) {
             e.write(line);
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(PathCodec::encode(e.path).constData(), 65534, 65534), 0);
             }
         },
         "not owned by root"},
    };
    for (const Case& c : cases) {
        if (QString(c.name) == "owned by another user" && ::geteuid() != 0) continue;  // only root can give a file away
        ExternalFile e;
        c.place(e);
        e.merge();
        EXPECT_EQ(e.settings.orvestaURL(), kConsoleUrl) << c.name;
        EXPECT_EQ(e.capture.linesWith("ERROR"),
                  QStringList({"ERROR   AgentSettings: The external settings file is not applied: " + e.path + ": " + c.reason}))
            << c.name;
        EXPECT_FALSE(e.fileIsThere()) << c.name;
    }
    // The link's target stays.
    ExternalFile e;
    cases[1].place(e);
    e.merge();
    EXPECT_TRUE(QFile::exists(e.root.path() + "/target.txt"));
}

// Makes the folder refuse the removal of its entries, even to root, while it lives.
class UndeletableEntries {
public:
    explicit UndeletableEntries(const QString& folder) : folder_(PathCodec::encode(folder)) {
        if (::geteuid() != 0) {
            locked_ = ::chmod(folder_.constData(), 0555) == 0;
            return;
        }
        const int fd = ::open(folder_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            locked_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    ~UndeletableEntries() {
        if (!locked_) return;
        if (::geteuid() != 0) {
            ::chmod(folder_.constData(), 0755);
            return;
        }
        const int fd = ::open(folder_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    bool locked() const { return locked_; }

private:
    QByteArray folder_;
    bool locked_ = false;
};

TEST(AgentSettingsExternalFile, AFailedRemovalIsLoggedAndTheFileStaysForTheNextStart) {
    ExternalFile e;
    e.write("url=https://kept.example/");
    // The file key is made in the install folder at the first save.
    e.settings.save();
    {
        UndeletableEntries undeletable(QFileInfo(e.path).absolutePath());
        if (!undeletable.locked()) GTEST_SKIP() << "this file system cannot refuse a removal to this user";
        e.merge();
    }
    EXPECT_EQ(e.settings.orvestaURL(), QString("https://kept.example/"));
    const QStringList errors = e.capture.linesWith("ERROR");
    ASSERT_EQ(errors.size(), 1) << errors.join("\n").toStdString();
    EXPECT_TRUE(errors[0].startsWith("ERROR   AgentSettings: An error occurred deleting the external settings file: " +
                                     e.path + ": "))
        << errors[0].toStdString();
    EXPECT_TRUE(e.logShowsNo("External settings file was deleted"));
    EXPECT_TRUE(e.fileIsThere());
}

TEST(AgentSettingsExternalFile, ResetEmptiesTheAuthTokenAndTheConsoleStateWithoutSaving) {
    ExternalFile e;
    e.settings.setAuthToken(QString("auth-old"));
    e.settings.save();
    e.saves = 0;
    e.settings.reset(e.fakes.services());
    EXPECT_EQ(e.settings.authToken(), QString(""));
    EXPECT_EQ(e.saves, 0);
    EXPECT_EQ(e.reread()->authToken(), QString("auth-old"));
    EXPECT_EQ(e.fakes.log->calls(), QStringList({"scheduler.reset", "exclusions.reset", "policy.reset"}));
}

}  // namespace

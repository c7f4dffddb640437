// The command line: the outcome of each argument as a table, and its application to the
// controller, the stored settings and the user agent's settings, with fake neighbours.
#include <gtest/gtest.h>

#include <QFile>
#include <cstdio>

#include "agent/shared/AgentSettings.h"
#include "agent/controller/CmdLine.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ManualClock.h"
#include "foundation/Utility.h"
#include "support/FakeAgentServices.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// The effects of an outcome besides its text, in a fixed order.
QString effects(const CmdLine::Outcome& outcome) {
    QStringList parts;
    if (outcome.run) parts << "run";
    if (outcome.shouldUnregister) parts << "unregister";
    if (outcome.shouldDelete) parts << "delete";
    if (outcome.logLevel) parts << QStringLiteral("level=%1").arg(*outcome.logLevel);
    if (outcome.accountToken) parts << "token=" + *outcome.accountToken;
    if (outcome.orvestaURL) parts << "url=" + *outcome.orvestaURL;
    if (outcome.channel) parts << "channel=" + *outcome.channel;
    if (outcome.debugNotifications) parts << QStringLiteral("debug=%1").arg(int(*outcome.debugNotifications));
    if (outcome.saveSettings) parts << "save";
    if (outcome.userAgentDebug) parts << QStringLiteral("uadebug=%1").arg(int(*outcome.userAgentDebug));
    if (outcome.saveUserAgentSettings) parts << "uasave";
    if (outcome.exitStatus != 0) parts << QStringLiteral("status=%1").arg(outcome.exitStatus);
    return parts.join(' ');
}

TEST(CmdLine, EachArgumentHasItsOutcome) {
    const struct {
        QByteArray argument;
        QString printed;
        QString effects;
    } cases[] = {
        {"version", "Kelvora version: 1.5.0b142\n", ""},
        {"-version", "Kelvora version: 1.5.0b142\n", ""},
        {"--version", "Kelvora version: 1.5.0b142\n", ""},
        {"--help", CmdLine::helpText(), ""},
        {"-h", CmdLine::helpText(), ""},
        {"help", CmdLine::helpText(), ""},
        {"-help", "Invalid parameter: -help\n", "status=2"},
        {"unregister", "", "run unregister"},
        {"-uninstall", "", "run unregister delete"},
        {"UNREGISTER", "Invalid parameter: UNREGISTER\n", "status=2"},
        // The log level: prefix and words exact, the line with the value always first.
        {"loglevel=info", "Endpoint logging: info\n", "level=3"},
        {"-loglevel=debug", "Endpoint logging: debug\n", "level=4"},
        {"loglevel=warning", "Endpoint logging: warning\n", "level=2"},
        {"loglevel=error", "Endpoint logging: error\n", "level=1"},
        {"loglevel=Debug", "Endpoint logging: Debug\nInvalid logging setting: Debug\n", "status=2"},
        {"loglevel=", "Endpoint logging: \nNo logging value was provided.\n", "status=2"},
        {"loglevel=trace", "Endpoint logging: trace\nInvalid logging setting: trace\n", "status=2"},
        {"loglevel=none", "Endpoint logging: none\nInvalid logging setting: none\n", "status=2"},
        {"LOGLEVEL=info", "Invalid parameter: LOGLEVEL=info\n", "status=2"},
        // The other prefixes in any case; the value as typed, after the first "=".
        {"ACCOUNTTOKEN=t1", "Set AccountToken to: xxxxxx\n", "token=t1 save"},
        {"-accountToken=a=b", "Set AccountToken to: xxxxxx\n", "token=a=b save"},
        {"accounttoken=", "No valid token was specified.\n", "status=2"},
        {"OrvestaURL=https://console.example/api?x=1&y=2", "Set OrvestaURL to: https://console.example/api?x=1&y=2\n",
         "url=https://console.example/api?x=1&y=2 save"},
        {"orvestaurl=https://user:secret@console.example/", "Set OrvestaURL to: https://console.example/\n",
         "url=https://user:secret@console.example/ save"},
        {"orvestaurl=", "No URL was specified.\n", "status=2"},
        {"-orvestaurl=https://console.example/", "Invalid parameter: -orvestaurl=https://console.example/\n", "status=2"},
        {"channel=Beta", "Set channel to: Beta\n", "channel=Beta save"},
        {"-CHANNEL=release", "Set channel to: release\n", "channel=release save"},
        {"channel=stable", "Invalid channel specified: stable\n", "status=2"},
        {"channel=%1", "Invalid channel specified: %1\n", "status=2"},
        {"debugnotifications=yes", "Invalid DebugNotifications setting: yes\n", "save status=2"},
        {"-DebugNotifications=TRUE", "Set DebugNotifications to on.\n", "debug=1 save"},
        {"debugnotifications=0", "Set DebugNotifications to off.\n", "debug=0 save"},
        {"useragentdebug=False", "Set UserAgentDebug to off.\n", "uadebug=0 uasave"},
        {"-useragentdebug=1", "Set UserAgentDebug to on.\n", "uadebug=1 uasave"},
        {"useragentdebug=2", "Invalid UsetAgentDebug setting: 2\n", "uasave status=2"},
        {"", "Invalid parameter: \n", "status=2"},
        {"\xff\xfeloglevel=info", QStringLiteral("Invalid parameter: \uFFFD\uFFFDloglevel=info\n"), "status=2"},
    };
    for (const auto& c : cases) {
        const CmdLine::Outcome outcome = CmdLine::outcome(c.argument, QStringLiteral("1.5.0b142"));
        EXPECT_EQ(outcome.printed, c.printed) << c.argument.constData();
        EXPECT_EQ(effects(outcome), c.effects) << c.argument.constData();
    }
    // A build number with a dot is the version by itself.
    EXPECT_EQ(CmdLine::outcome("version", Utility::appVersionText(QString("1.5.0"), QString("1.5.0.142"))).printed,
              "Kelvora version: 1.5.0.142\n");
}

TEST(CmdLine, TheHelpListsEveryOptionTheCommandLineTakes) {
    const QString help = CmdLine::helpText();
    // Every form the command line accepts, each on a line of its own option.
    const QStringList accepted = {"help", "-h", "--help", "version", "-version", "--version", "unregister", "-unregister",
                                  "uninstall", "-uninstall", "loglevel=", "-loglevel=", "accounttoken=", "-accounttoken=",
                                  "orvestaurl=", "channel=", "-channel=", "debugnotifications=", "-debugnotifications=",
                                  "useragentdebug=", "-useragentdebug="};
    QStringList listed;
    for (const QString& helpLine : help.split('\n')) {
        if (!helpLine.startsWith("  ")) continue;
        // The forms are the first column: up to two blanks in a row.
        const QString forms = helpLine.mid(2).section("  ", 0, 0);
        for (QString form : forms.split(", ")) {
            form = form.trimmed();
            const qsizetype equals = form.indexOf('=');
            listed << (equals < 0 ? form : form.left(equals + 1));
            // Each listed form, with a value where it takes one, is taken as it is written.
            QString argument = form;
            argument.replace("LEVEL", "info").replace("TOKEN", "t-1").replace("URL", "https://console.example/");
            argument.replace("NAME", "beta").replace("VALUE", "1");
            const CmdLine::Outcome outcome = CmdLine::outcome(argument.toUtf8(), "1.5.0");
            EXPECT_EQ(outcome.exitStatus, 0) << argument.toStdString();
            EXPECT_FALSE(outcome.printed.startsWith("Invalid")) << argument.toStdString();
        }
    }
    listed.sort();
    QStringList expected = accepted;
    expected.sort();
    EXPECT_EQ(listed, expected) << help.toStdString();
    for (const char* status : {"0 success", "1 the command failed", "2 a wrong parameter", "3 another daemon", "4 not run as root"})
        EXPECT_TRUE(QString(help).replace('\n', ' ').contains(status)) << status;
}

// A controller over fake neighbours in a fresh root whose stored settings hold two tokens; the
// command line run on it.
struct Applied {
    Applied() {
        stored.load();
        stored.setAccountToken(QString("account-old"));
        stored.setAuthToken(QString("auth-old"));
        stored.save();
        settings.load();
    }

    // Runs the command line with the arguments; its standard output.
    QByteArray parse(const QList<const char*>& arguments, bool* run = nullptr) {
        QList<const char*> argv{"KelvoraDaemon"};
        argv.append(arguments);
        std::FILE* output = std::tmpfile();
        const bool started = CmdLine::parseCommand(*agent, int(argv.size()), argv.data(), output);
        if (run) *run = started;
        std::rewind(output);
        QByteArray text;
        char buffer[256];
        while (const size_t got = std::fread(buffer, 1, sizeof buffer, output)) text.append(buffer, qsizetype(got));
        std::fclose(output);
        return text;
    }

    // The settings as the file holds them now.
    static std::unique_ptr<AgentSettings> reread() {
        auto reloaded = std::make_unique<AgentSettings>();
        reloaded->load();
        return reloaded;
    }

    TestSupport::ScopedRoot root;
    TestSupport::LogCapture capture;
    AgentSettings stored;
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<OrvestaAgent> agent =
        OrvestaAgent::create(fakes.services(), std::make_shared<ManualClock>(), settings, queue, webService);
};

TEST(CmdLine, ASetterStoresItsValuePrintsOneLineAndEndsTheProcess) {
    Applied a;
    bool run = true;
    EXPECT_EQ(a.parse({"AccountToken=account-new"}, &run), "Set AccountToken to: xxxxxx\n");
    EXPECT_FALSE(run);
    EXPECT_EQ(a.fakes.log->calls(), QStringList({"process.exit(0)"}));
    EXPECT_EQ(a.reread()->accountToken(), QString("account-new"));
    EXPECT_EQ(a.reread()->authToken(), QString(""));
    for (const QString& line : a.capture.lines()) EXPECT_FALSE(line.contains("account-new")) << line.toStdString();

    // An empty token keeps both stored tokens (the file written anew by a store that never read it).
    AgentSettings restored;
    restored.setAccountToken(QString("account-old"));
    restored.setAuthToken(QString("auth-old"));
    restored.save();
    a.settings.load();
    EXPECT_EQ(a.parse({"accounttoken="}), "No valid token was specified.\n");
    EXPECT_EQ(a.reread()->accountToken(), QString("account-old"));
    EXPECT_EQ(a.reread()->authToken(), QString("auth-old"));

    // A URL holding "=" is stored whole.
    a.parse({"orvestaurl=https://console.example/base?a=b"});
    EXPECT_EQ(a.reread()->orvestaURL(), QString("https://console.example/base?a=b"));
}

TEST(CmdLine, AnInvalidDebugNotificationValueStillSavesTheSettings) {
    Applied a;
    QFile::remove(AgentSettings::settingsFilePath());
    EXPECT_EQ(a.parse({"debugnotifications=yes"}), "Invalid DebugNotifications setting: yes\n");
    EXPECT_TRUE(QFile::exists(AgentSettings::settingsFilePath()));
    EXPECT_FALSE(a.settings.debugNotifications());

    // The user agent's flag goes to its settings, which are saved.
    a.fakes.log->clear();
    EXPECT_EQ(a.parse({"-useragentdebug=TRUE"}), "Set UserAgentDebug to on.\n");
    EXPECT_EQ(a.fakes.log->calls(),
              QStringList({"userAgent.setUserAgentDebug(1)", "userAgent.saveSettings", "process.exit(0)"}));
}

TEST(CmdLine, TwoArgumentsEndTheProcessSilentlyAndUnregisterStartsTheDaemon) {
    Applied a;
    bool run = true;
    EXPECT_EQ(a.parse({"version", "extra"}, &run), "");
    EXPECT_FALSE(run);
    EXPECT_EQ(a.fakes.log->calls(), QStringList({"process.exit(2)"}));

    a.fakes.log->clear();
    EXPECT_EQ(a.parse({"unregister"}, &run), "");
    EXPECT_TRUE(run);
    EXPECT_TRUE(a.agent->shouldUnregister());
    EXPECT_FALSE(a.agent->shouldDelete());
    EXPECT_TRUE(a.fakes.log->calls().isEmpty());
    // Nothing was written to the settings.
    EXPECT_EQ(a.reread()->dictionary(), a.stored.dictionary());
}

}  // namespace

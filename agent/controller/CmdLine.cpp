/*
 * Turns the daemon's single command-line argument into an outcome and carries it out. outcome()
 * only decides: it fills in the text to print, the values to set, the save flags and the exit
 * status, and changes nothing outside its result. parseCommand() then prints the text, hands the
 * values to the agent, its settings and the user agent link, and saves after the values are set.
 * It answers true when the caller is to go on running, and otherwise ends the process with the
 * outcome's status.
 */
#include "agent/controller/CmdLine.h"

#include <QStringList>

#include "agent/shared/AgentSettings.h"
#include "agent/ExitStatus.h"
#include "agent/controller/OrvestaAgent.h"
#include "foundation/LogFormat.h"
#include "foundation/Redaction.h"
#include "foundation/StrictUtf8.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"

namespace {

// The text begins with the prefix or with "-" and the prefix.
bool hasSetterPrefix(const QString& text, QLatin1String prefix) {
    // One leading dash is skipped, not two: "channel=" and "-channel=" match, "--channel=" does
    // not. The comparison is case-sensitive, so a caller that wants to ignore case passes lowered
    // text.
    return text.startsWith(prefix) || (text.startsWith(QLatin1Char('-')) && QStringView(text).mid(1).startsWith(prefix));
}

// A setter's value: the argument after its first "=", as typed.
QString setterValue(const QString& argument) { return argument.mid(argument.indexOf(QLatin1Char('=')) + 1); }

QString line(const char* format, const QString& text) { return LogFormat::format(QString::fromLatin1(format), text); }

// "0" or "false" is off, "1" or "true" on (the words in any case); nothing for another value.
std::optional<bool> onOffValue(const QString& value) {
    const QString lower = value.toLower();
    if (lower == QLatin1String("0") || lower == QLatin1String("false")) return false;
    if (lower == QLatin1String("1") || lower == QLatin1String("true")) return true;
    return std::nullopt;
}

// "Set <name> to on." or "... off.", or the invalid line with the value.
QString onOffLine(std::optional<bool> flag, const char* name, const char* invalidFormat, const QString& value) {
    if (!flag) return line(invalidFormat, value);
    return QStringLiteral("Set %1 to %2.\n").arg(QLatin1String(name), *flag ? QLatin1String("on") : QLatin1String("off"));
}

// The four words the command line accepts, exactly as written.
std::optional<qint64> commandLineLogLevel(const QString& value) {
    if (value == QLatin1String("info")) return LogLevelInfo;
    if (value == QLatin1String("debug")) return LogLevelDebug;
    if (value == QLatin1String("warning")) return LogLevelWarning;
    if (value == QLatin1String("error")) return LogLevelError;
    return std::nullopt;
}

}  // namespace

// Written by hand, apart from the parsing: an option or exit status that changes in the code has
// to be changed here too.
QString CmdLine::helpText() {
    return QStringLiteral(
        "Usage: KelvoraDaemon [option]\n"
        "Without an option the daemon runs (as root, one per installation). Options:\n"
        "  help, -h, --help                     print this help\n"
        "  version, -version, --version         print the version\n"
        "  unregister, -unregister              unregister this machine from the console, then end\n"
        "  uninstall, -uninstall                unregister, then remove the installation\n"
        "  loglevel=LEVEL, -loglevel=LEVEL      set the log level: error, warning, info or debug\n"
        "  accounttoken=TOKEN, -accounttoken=TOKEN  set the account token; the daemon registers anew\n"
        "  orvestaurl=URL                       set the console's address\n"
        "  channel=NAME, -channel=NAME          set the update channel: dev, test, beta or release\n"
        "  debugnotifications=VALUE, -debugnotifications=VALUE  debug notifications: 0, 1, false or true\n"
        "  useragentdebug=VALUE, -useragentdebug=VALUE  the user agent's debug mode: 0, 1, false or true\n"
        "Exit status: 0 success, 1 the command failed, 2 a wrong parameter, 3 another daemon runs on\n"
        "this installation, 4 not run as root.\n");
}

CmdLine::Outcome CmdLine::outcome(const QByteArray& bytes, const QString& agentVersion) {
    Outcome result;
    // Decoded strictly before the argument is compared with an option, so bytes that are not valid
    // UTF-8 can never end up in a stored token, address or channel.
    const std::optional<QString> decoded = StrictUtf8::decode(bytes);
    if (!decoded) {
        // The lenient decoder puts replacement characters where the bytes are malformed, so the
        // refused argument can still be shown.
        result.printed = line("Invalid parameter: %1\n", QString::fromUtf8(bytes));
        result.exitStatus = ExitStatusInvalidParameter;
        return result;
    }
    const QString& argument = *decoded;
    const QString lower = argument.toLower();
    // Cut from the argument as typed, not from its lowered copy, because a token or URL must keep
    // its case. "accounttoken=Ab=c" gives "Ab=c". Without a "=" the search answers -1 and the
    // value is the whole argument, which the branches for plain words do not use.
    const QString value = setterValue(argument);

    if (argument == QLatin1String("unregister") || argument == QLatin1String("-unregister")) {
        // `run` keeps the process going after the parsing: the work itself is left to the agent,
        // which parseCommand() tells through its flags.
        result.run = true;
        result.shouldUnregister = true;
    } else if (argument == QLatin1String("uninstall") || argument == QLatin1String("-uninstall")) {
        result.run = true;
        result.shouldUnregister = true;
        result.shouldDelete = true;
    } else if (argument == QLatin1String("version") || argument == QLatin1String("-version") ||
               argument == QLatin1String("--version")) {
        result.printed = line("Kelvora version: %1\n", agentVersion);
    } else if (argument == QLatin1String("help") || argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
        result.printed = helpText();
    } else if (hasSetterPrefix(argument, QLatin1String("loglevel="))) {
        // Printed before the value is checked, so "loglevel=loud" gives two lines, "Endpoint
        // logging: loud" and "Invalid logging setting: loud", and exit status 2.
        result.printed = line("Endpoint logging: %1\n", value);
        result.logLevel = commandLineLogLevel(value);
        if (!result.logLevel) {
            result.printed += value.isEmpty() ? QStringLiteral("No logging value was provided.\n")
                                              : line("Invalid logging setting: %1\n", value);
            result.exitStatus = ExitStatusInvalidParameter;
        }
    } else if (hasSetterPrefix(lower, QLatin1String("accounttoken="))) {
        if (value.isEmpty()) {
            result.printed = QStringLiteral("No valid token was specified.\n");
            result.exitStatus = ExitStatusInvalidParameter;
        } else {
            result.accountToken = value;
            result.saveSettings = true;
            result.printed = line("Set AccountToken to: %1\n", Redaction::kRedactedValue);
        }
    } else if (lower.startsWith(QLatin1String("orvestaurl="))) {
        if (value.isEmpty()) {
            result.printed = QStringLiteral("No URL was specified.\n");
            result.exitStatus = ExitStatusInvalidParameter;
        } else {
            result.orvestaURL = value;
            result.saveSettings = true;
            result.printed = line("Set OrvestaURL to: %1\n", Redaction::redactURLText(value));
        }
    } else if (hasSetterPrefix(lower, QLatin1String("channel="))) {
        static const QStringList channels = {QStringLiteral("dev"), QStringLiteral("test"), QStringLiteral("beta"),
                                             QStringLiteral("release")};
        // Another name, or an empty one, leaves both the channel and the save flag alone, so the
        // stored channel stays and only the exit status tells of the mistake.
        if (channels.contains(value.toLower())) {
            result.channel = value;
            result.saveSettings = true;
            result.printed = line("Set channel to: %1\n", value);
        } else {
            result.printed = line("Invalid channel specified: %1\n", value);
            result.exitStatus = ExitStatusInvalidParameter;
        }
    } else if (hasSetterPrefix(lower, QLatin1String("debugnotifications="))) {
        result.debugNotifications = onOffValue(value);
        // Saved in every case; the flag itself is not among the stored values.
        result.saveSettings = true;
        result.printed = onOffLine(result.debugNotifications, "DebugNotifications",
                                   "Invalid DebugNotifications setting: %1\n", value);
        if (!result.debugNotifications) result.exitStatus = ExitStatusInvalidParameter;
    } else if (hasSetterPrefix(lower, QLatin1String("useragentdebug="))) {
        // For a value such as "yes" the flag stays empty, and parseCommand() then leaves the user
        // agent's debug mode as it was.
        result.userAgentDebug = onOffValue(value);
        result.saveUserAgentSettings = true;
        result.printed =
            onOffLine(result.userAgentDebug, "UserAgentDebug", "Invalid UsetAgentDebug setting: %1\n", value);
        if (!result.userAgentDebug) result.exitStatus = ExitStatusInvalidParameter;
    } else {
        // Also the end of near misses such as "--channel=beta", with one dash too many, and
        // "-orvestaurl=...", since that setter is accepted only without a dash.
        result.printed = line("Invalid parameter: %1\n", argument);
        result.exitStatus = ExitStatusInvalidParameter;
    }
    return result;
}

bool CmdLine::parseCommand(OrvestaAgent& agent, int argc, const char* const* argv, std::FILE* output) {
    // `argc` counts the program's name: 1 is a plain start of the daemon, 2 is one option, and 3
    // or more is refused before an argument is read, so two options cannot be combined in one
    // call.
    if (argc > 2) {
        agent.services().process->exitProcess(ExitStatusInvalidParameter);
        return false;
    }
    if (argc < 2) return true;
    const Outcome result = outcome(QByteArray(argv[1]), Utility::getAppVersion());

    if (!result.printed.isEmpty()) {
        const QByteArray bytes = result.printed.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), output);
    }
    // Flushed before the settings are touched, so that the text is out however the process ends
    // later.
    std::fflush(output);

    if (result.shouldUnregister && !result.shouldDelete)
        SystemLogger::instance().debug(QStringLiteral("OrvestaAgent: Unregistering agent from Orvesta..."));
    if (result.shouldUnregister) agent.setShouldUnregister(true);
    if (result.shouldDelete) {
        agent.setShouldDelete(true);
        agent.setCmdLineUninstall(true);
    }

    AgentSettings& settings = agent.settings();
    if (result.accountToken) {
        settings.setAccountToken(result.accountToken);
        // The auth token belongs to the former registration. It is cleared even when the given
        // token equals the stored one, which makes this option a way to force a new registration.
        settings.setAuthToken(QString(""));
    }
    if (result.orvestaURL) settings.setOrvestaURL(result.orvestaURL);
    if (result.channel) settings.setChannel(result.channel);
    if (result.debugNotifications) settings.setDebugNotifications(*result.debugNotifications);
    // One save after all the setters above; moved before them, it would write the old values.
    if (result.saveSettings) settings.save();
    if (result.userAgentDebug) agent.services().userAgentLink->setUserAgentDebug(*result.userAgentDebug);
    if (result.saveUserAgentSettings) agent.services().userAgentLink->saveSettings();
    // The log level sets neither save flag in outcome(); it is handed to the agent alone.
    if (result.logLevel) agent.setLogLevel(*result.logLevel);

    // Only "unregister" and "uninstall" get past this point with true. The other options have done
    // their work by now, and the process ends with their status; the false after it counts where
    // exitProcess() returns, as it does in a test.
    if (result.run) return true;
    agent.services().process->exitProcess(result.exitStatus);
    return false;
}

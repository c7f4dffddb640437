/*
 * Imports a settings file once at start-up. importSettings has RootOnlyFile read and check it,
 * splits the text into lines and passes each two-part line to applyLine, which judges the value
 * and sets it on the agent settings or on the user agent's service. applyLine's result keeps the
 * two stores apart: true means that the agent settings changed, which are then saved once after
 * the loop, while the user agent's settings are saved on the spot. The functions keep no state
 * between calls, so the order of the lines alone decides which of two values for a key stands.
 */
#include "agent/controller/InstallVars.h"

#include <QUrl>
#include <functional>
#include <optional>
#include <unistd.h>

#include "agent/controller/AgentServices.h"
#include "agent/shared/AgentSettings.h"
#include "cloud/WebService.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/Redaction.h"
#include "foundation/RootOnlyFile.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"

namespace {

constexpr qint64 kMaxFileBytes = 64 * 1024;

SystemLogger& logger() { return SystemLogger::instance(); }

// Looks at the very start of the line only. " #CHANNEL=beta", with a leading blank, is no comment:
// it goes on to applyLine, where the key " #CHANNEL" matches nothing.
bool isComment(const QString& line) {
    return line.startsWith(QLatin1String("//")) || line.startsWith(QLatin1Char(';')) ||
           line.startsWith(QLatin1Char('#'));
}

// "0" and "1" exactly, "false" and "true" in any case; nothing for any other value.
std::optional<bool> switchValue(const QString& value) {
    // Only the words need folding, so the digits are compared with the value itself. "TRUE" gives
    // true, while "yes", an empty value or "1" followed by a carriage return gives nothing.
    const QString lower = value.toLower();
    if (value == QLatin1String("0") || lower == QLatin1String("false")) return false;
    if (value == QLatin1String("1") || lower == QLatin1String("true")) return true;
    return std::nullopt;
}

// Only the comparison ignores case. The caller stores the value as written, so "Beta" passes and
// is stored as "Beta".
bool isChannel(const QString& value) {
    const QString lower = value.toLower();
    return lower == QLatin1String("dev") || lower == QLatin1String("test") || lower == QLatin1String("beta") ||
           lower == QLatin1String("release");
}

// A debug switch ("DebugNotifications", "UserAgentDebug"): the setter takes a valid value; an
// invalid one gets its error line. True when it was set.
bool applySwitch(const QString& name, const QString& value, const std::function<void(bool)>& set) {
    // The test below asks whether there is a value, not whether the value is true: "0" gives an
    // optional holding false, which passes and switches the setting off.
    const std::optional<bool> on = switchValue(value);
    if (!on) {
        logger().error(QStringLiteral("InstallVars: Invalid %1 setting: %2"), name, value);
        return false;
    }
    set(*on);
    logger().info(QStringLiteral("InstallVars: Set %1 to %2."), name, *on ? QStringLiteral("on") : QStringLiteral("off"));
    return true;
}

// Applies one "KEY=value" line; true when it applied a value of the agent settings.
bool applyLine(const QString& key, const QString& value, AgentSettings& settings, UserAgentLinkService& userAgent) {
    // The upper-case name serves the matching, the key as written serves the log. A key that
    // matches no case below falls through to the last return and leaves no line.
    const QString name = key.toUpper();
    const QString extracting = QStringLiteral("InstallVars: Extracting %1: %2");
    if (name == QLatin1String("QUELVANE_GROUP")) {
        logger().info(extracting, key, value);
        // An empty group is accepted, unlike an empty token, URL or channel: "QUELVANE_GROUP="
        // stores the empty text and counts as applied.
        settings.setRequested_group_id(value);
        return true;
    }
    if (name == QLatin1String("ACCOUNTTOKEN")) {
        logger().info(extracting, key, Redaction::kRedactedValue);
        // Checked before either token is touched, so an empty value leaves both the account token
        // and the auth token as they were.
        if (value.isEmpty()) {
            logger().error(QStringLiteral("InstallVars: AccountToken value is not specified."));
            return false;
        }
        settings.setAccountToken(value);
        // A new account token means a new registration.
        settings.setAuthToken(QString(""));
        return true;
    }
    if (name == QLatin1String("ORVESTAURL")) {
        // The URL may carry user information; the log shows it without.
        logger().info(extracting, key, WebService::displayURL(QUrl(value)));
        if (value.isEmpty()) {
            logger().error(QStringLiteral("InstallVars: OrvestaURL value is not specified."));
            return false;
        }
        settings.setOrvestaURL(value);
        return true;
    }
    if (name == QLatin1String("CHANNEL")) {
        logger().info(extracting, key, value);
        if (isChannel(value)) {
            settings.setChannel(value);
            logger().info(QStringLiteral("InstallVars: Set channel to: %1"), value);
            return true;
        }
        if (value.isEmpty()) {
            logger().error(QStringLiteral("InstallVars: Channel value is not specified."));
        } else {
            logger().error(QStringLiteral("InstallVars: Invalid channel specified: %1"), value);
        }
        return false;
    }
    if (name == QLatin1String("DEBUGNOTIFICATIONS"))
        return applySwitch(QStringLiteral("DebugNotifications"), value, [&](bool on) { settings.setDebugNotifications(on); });
    // Falls through to false even when the switch was set: the value belongs to the user agent's
    // settings, saved right here, and must not make the caller save the agent settings.
    if (name == QLatin1String("USERAGENTDEBUG")) {
        if (applySwitch(QStringLiteral("UserAgentDebug"), value, [&](bool on) { userAgent.setUserAgentDebug(on); }))
            userAgent.saveSettings();
    }
    return false;
}

}  // namespace

const QString InstallVars::kFileName = QStringLiteral("install_vars.txt");

QString InstallVars::filePath() {
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QLatin1Char('/') + kFileName;
}

void InstallVars::importSettings(AgentSettings& settings, UserAgentLinkService& userAgent) {
    logger().info(QStringLiteral("InstallVars: importSettings"));
    const QString path = filePath();
    const RootOnlyFile::Contents contents = RootOnlyFile::read(path, kMaxFileBytes);
    if (contents.status == RootOnlyFile::Status::Missing) {
        logger().info(QStringLiteral("InstallVars: Installer variable file does not exist: %1"), path);
        return;
    }
    logger().info(QStringLiteral("InstallVars: Installer variable file exists: %1"), path);
    if (!contents.ok()) {
        // Anyone but root could have placed its values: none of them is applied.
        logger().error(QStringLiteral("InstallVars: Installer variable file is not used: %1"),
                       RootOnlyFile::statusText(contents.status));
    } else {
        bool applied = false;
        const QString text = Utility::textOfFileBytes(contents.bytes);
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (isComment(line)) continue;
            // "CHANNEL=" gives two parts, the second empty, and reaches applyLine, which logs the
            // missing value; a blank line gives one part and "A=b=c" three, and both are passed
            // over.
            const QStringList parts = line.split(QLatin1Char('='));
            if (parts.size() != 2) continue;
            if (applyLine(parts[0], parts[1], settings, userAgent)) applied = true;
        }
        if (applied) settings.save();
    }
    // The removal follows the save, so a process killed between the two finds the file again at
    // its next start and applies the same values once more.
    logger().info(QStringLiteral("InstallVars: Deleting file: %1"), path);
    // unlink removes a link itself, never the file it leads to.
    ::unlink(PathCodec::encode(path).constData());
}

// The settings store's merge of the external settings file "settings.txt", which an administrator
// places in the install folder for the next start, and its reset of the console state.
#include <cerrno>
#include <cstring>
#include <exception>
#include <unistd.h>

#include "agent/controller/AgentServices.h"
#include "agent/shared/AgentSettings.h"
#include "agent/ExternalSettingsFile.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/Redaction.h"
#include "foundation/RootOnlyFile.h"
#include "foundation/SystemLogger.h"
#include "plugins/OrvestaPalomirWebService.h"

namespace {

// A file of a few lines; a larger one is not applied.
constexpr qint64 kMaxExternalSettingsBytes = 64 * 1024;

// The one logger of the process, which the log level row below also sets.
SystemLogger& logger() { return SystemLogger::instance(); }

// One setting of the file, applied in its row's order of effects.
void applyExternalSetting(AgentSettings& settings, const ExternalSettingsFile::Line& line, bool saveChanges,
                          const AgentServices& services) {
    using Row = ExternalSettingsFile::Row;
    const QString& value = line.value;
    // Takes the text to show apart from the value, so that the URL and token rows can log a
    // redacted text while the setting gets the real one.
    const auto usingSetting = [&line](const QString& shownValue) {
        logger().info(QStringLiteral("AgentSettings: Using external setting: %1=%2"), line.key, shownValue);
    };
    // With `saveChanges` false the new values live only in memory; the calls on other services
    // below are made either way.
    const auto save = [&] {
        if (saveChanges) settings.save();
    };

    switch (line.row) {
    case Row::URL:
        usingSetting(Redaction::redactURLText(value));
        settings.setOrvestaURL(value);
        save();
        break;
    case Row::Token:
        usingSetting(Redaction::kRedactedValue);
        // Only a changed token clears the auth token. A file that repeats the stored token leaves
        // the registration as it is and writes nothing.
        if (settings.accountToken() != value) {
            settings.setAccountToken(value);
            // A new account: the daemon registers anew.
            settings.setAuthToken(QString(""));
            save();
        }
        break;
    case Row::Channel: {
        usingSetting(value);
        settings.setChannel(value);
        OrvestaPalomirWebService::instance().setChannel(value);
        // With no channel recorded yet, the value is only recorded. With "beta" recorded and
        // "release" in the file, all plugins are removed first and then "release" is recorded;
        // with "release" in both, neither happens.
        const std::optional<QString> lastChannel = settings.lastPalomirChannel();
        if (lastChannel != value) {
            if (lastChannel) {
                logger().info(QStringLiteral("AgentSettings: Palomir channel was changed from %1 to %2"), *lastChannel, value);
                // Plugins of another channel are not kept; the next load requests this channel's.
                services.pluginManager->removeAllPlugins(true);
            }
            settings.setLastPalomirChannel(value);
        }
        save();
        break;
    }
    case Row::LogLevel: {
        // A word the logger does not know comes back negative. The check stands before the
        // setters, so a bad level leaves the logger, the settings and the user agent's level as
        // they were.
        const qint64 level = SystemLogger::logLevelForStringValue(value);
        if (level < 0) {
            logger().error(QStringLiteral("AgentSettings: Invalid log level specified: %1"), value);
            break;
        }
        usingSetting(value);
        logger().info(QStringLiteral("AgentSettings: Setting log level: %1"), value);
        logger().setLogLevel(level);
        settings.setLogLevel(level);
        services.userAgentLink->setLogLevel(level);
        services.userAgentLink->saveSettings();
        save();
        break;
    }
    case Row::DebugNotifications:
        // Off is set first, and on only for a value that isOn() accepts, so a misspelt value turns
        // debug notifications off.
        settings.setDebugNotifications(false);
        usingSetting(value);
        if (ExternalSettingsFile::isOn(value)) settings.setDebugNotifications(true);
        logger().info(QStringLiteral("AgentSettings: debugNotifications: %1"), value);
        break;
    case Row::UserAgentDebug:
        // Saved with the user agent's settings at their next save.
        services.userAgentLink->setUserAgentDebug(false);
        usingSetting(value);
        if (ExternalSettingsFile::isOn(value)) services.userAgentLink->setUserAgentDebug(true);
        logger().info(QStringLiteral("AgentSettings: userAgentDebug: %1"), value);
        break;
    }
}

// The item itself is removed, a link included, never what it leads to.
void removeExternalSettingsFile(const QString& path) {
    if (::unlink(PathCodec::encode(path).constData()) == 0) {
        logger().info(QStringLiteral("AgentSettings: External settings file was deleted: %1"), path);
    } else {
        // Copied at once: building the log arguments can call code that overwrites errno.
        const int error = errno;
        logger().error(QStringLiteral("AgentSettings: An error occurred deleting the external settings file: %1: %2"), path,
                       QString::fromLocal8Bit(std::strerror(error)));
    }
}

}  // namespace

QString AgentSettings::externalSettingsFilePath() {
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/settings.txt");
}

void AgentSettings::loadExternalSettingsFile(const QString& path, bool saveChanges, const AgentServices& services) {
    try {
        if (!FileSystemCalls::itemStatus(path)) return;
        logger().info(QStringLiteral("AgentSettings: Reading custom settings.txt file..."));
        const RootOnlyFile::Contents contents = RootOnlyFile::read(path, kMaxExternalSettingsBytes);
        if (contents.ok()) {
            for (const ExternalSettingsFile::Line& line : ExternalSettingsFile::read(contents.bytes))
                applyExternalSetting(*this, line, saveChanges, services);
        } else {
            logger().error(QStringLiteral("AgentSettings: The external settings file is not applied: %1: %2"), path,
                           RootOnlyFile::statusText(contents.status));
        }
        // Reached whether the file was applied or refused, so that a refused one is not reported
        // again at each start. An exception above skips this step and leaves the file in place.
        removeExternalSettingsFile(path);
    } catch (const std::exception& exception) {
        // Nothing thrown in the block above reaches the caller. Lines applied before the exception
        // keep their effect, since nothing is rolled back.
        logger().exception(QStringLiteral("AgentSettings: loadExternalSettingsFile: %1"), exception.what());
    } catch (...) {
        logger().exception(QStringLiteral("AgentSettings: loadExternalSettingsFile: %1"), "unknown exception");
    }
}

// Clears the auth token, the tasks, the exclusions and the policy, but not the account token or
// the console's address. The three stores save their emptied state in their own reset(); this
// function does not call save() for the settings.
void AgentSettings::reset(const AgentServices& services) {
    setAuthToken(QString(""));
    services.scheduler->reset();
    services.exclusions->reset();
    services.policy->reset();
}

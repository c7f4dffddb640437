// Registration with the console, the tokens, unregistration and the end of an uninstall; the
// installer variables.
//
// A failed registration or token refresh is tried again after 60 s on one timer per kind: arming
// replaces the pending retry and a success cancels it, so triggers during an outage (401 answers,
// reconnects, update checks) leave one retry, not a chain each, and start-up continues once. A
// replaced refresh retry keeps the start-up flag when either had it; a refresh that hands over to
// a registration drops its pending retry, as does a successful registration (its tokens are new).
//
// No token reaches the log: the answers written there pass through the redaction.
#include <QUrl>
#include <cmath>

#include "agent/AgentSettings.h"
#include "agent/ExitStatus.h"
#include "agent/InstallVars.h"
#include "agent/OrvestaAgent.h"
#include "agent/RecordFields.h"
#include "agent/RequestFlag.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/DateExtensions.h"
#include "foundation/Redaction.h"
#include "foundation/SystemLogger.h"
#include "inventory/ActiveDirectory.h"

namespace {

constexpr double kRetrySeconds = 60;
constexpr double kSecondsPerDay = 86400;
// Fewer than four whole days left: the tokens are refreshed.
constexpr qint64 kRefreshWithinDays = 3;
// The waits of a console-requested uninstall: for the user agent to let go of its link, then for
// the plugins' and the log's last writes.
constexpr double kUserAgentStopSeconds = 2;
constexpr double kBeforeUninstallSeconds = 3;

SystemLogger& logger() { return SystemLogger::instance(); }

QString yesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

// The object under the key; nothing when the key is absent or holds anything else.
std::optional<QVariantMap> objectForKey(const QVariantMap& dictionary, const QString& key) {
    const auto it = dictionary.constFind(key);
    if (it == dictionary.cend() || it->typeId() != QMetaType::QVariantMap) return std::nullopt;
    return it->toMap();
}

std::optional<QVariantMap> answerObject(const std::optional<QVariant>& response) {
    if (!response || response->typeId() != QMetaType::QVariantMap) return std::nullopt;
    return response->toMap();
}

// An answer as the log may show it: its token values replaced.
QVariant shownAnswer(const std::optional<QVariant>& response) {
    return response ? Redaction::redactValue(*response) : QVariant();
}

// A token object's expiry: UTC, with or without milliseconds.
std::optional<QDateTime> expiryDate(const QVariantMap& token) {
    const std::optional<QString> text = RecordFields::textForKey(token, QStringLiteral("expiration"));
    if (!text) return std::nullopt;
    return DateExtensions::parseExact(*text, {QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"),
                                              QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'")});
}

bool isSuccess(qint64 status) { return status == 200 || status == 201; }

}  // namespace

// ---- Registration ---------------------------------------------------------------------------------

void OrvestaAgent::registerAgent() {
    if (registeringAgent_) return;
    registeringAgent_ = true;
    logger().info(QStringLiteral("Kelvora: Registering kelvora with Orvesta."));
    settings_.setMachine_object_id(ActiveDirectory::machineUUID());
    settings_.save();
    orvestaWebService_.registerAgent(consoleCompletion(
        [this](qint64 status, const std::optional<QVariant>& response) { registerCompleted(status, response); }));
}

void OrvestaAgent::registerCompleted(qint64 status, const std::optional<QVariant>& response) {
    const FlagClearer clear(registeringAgent_);

    if (!isSuccess(status)) {
        logger().error(QStringLiteral("Kelvora: Register returned: %1 = %2"), status, shownAnswer(response));
        logger().error(QStringLiteral("Kelvora: Register will retry in 60 seconds"));
        registerRetryTimer_ = later(kRetrySeconds, [this] { registerAgent(); });
        return;
    }
    logger().info(QStringLiteral("Kelvora: Register successful...parsing results..."));
    const std::optional<QVariantMap> answer = answerObject(response);
    if (!answer) {
        logger().error(QStringLiteral("Kelvora: Invalid JSON response from register call."));
        return;
    }
    registerRetryTimer_.cancel();
    refreshRetryTimer_.cancel();
    try {
        if (const std::optional<QVariantMap> tokens = objectForKey(*answer, QStringLiteral("tokens")))
            parseTokenValues(tokens);
        logger().info(QStringLiteral("Kelvora: Registered with the console successfully."));
        if (const std::optional<QVariantMap> machine = objectForKey(*answer, QStringLiteral("this_machine"))) {
            settings_.setOrvestaMachineID(RecordFields::textForKey(*machine, QStringLiteral("id")));
            settings_.setMachine_object_id(RecordFields::textForKey(*machine, QStringLiteral("machine_object_id")));
            settings_.setRequested_group_id(RecordFields::textForKey(*machine, QStringLiteral("requested_group_id")));
            logger().info(QStringLiteral("Kelvora: Machine ID returned from register: %1"), settings_.orvestaMachineID());
            settings_.save();
        }
        services_.pluginManager->updateTelemetryData();
        finishStartup(true);
    } catch (const std::exception& exception) {
        logger().exception(QStringLiteral("Kelvora: parsing register response: %1"), exception.what());
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: parsing register response: %1"), "unknown exception");
    }
}

// ---- Tokens -----------------------------------------------------------------------------------------

bool OrvestaAgent::parseTokenValues(const std::optional<QVariantMap>& tokens) {
    if (!tokens) return false;
    if (const std::optional<QVariantMap> auth = objectForKey(*tokens, QStringLiteral("auth_token"))) {
        settings_.setAuthToken(RecordFields::textForKey(*auth, QStringLiteral("token")));
        settings_.setAuthTokenExpire(expiryDate(*auth));
    }
    if (const std::optional<QVariantMap> refresh = objectForKey(*tokens, QStringLiteral("refresh_token"))) {
        settings_.setRefreshToken(RecordFields::textForKey(*refresh, QStringLiteral("token")));
        settings_.setRefreshTokenExpire(expiryDate(*refresh));
    }
    settings_.save();
    return true;
}

qint64 OrvestaAgent::daysUntil(const QDateTime& now, const QDateTime& expiry) {
    const double seconds = double(now.msecsTo(expiry)) / 1000.0;
    return qint64(std::trunc(seconds / kSecondsPerDay));
}

bool OrvestaAgent::checkRefreshTokens(bool startupForm) {
    logger().info(QStringLiteral("Kelvora: checkRefreshTokens: %1"), yesNo(startupForm));
    if (const std::optional<QDateTime> expiry = settings_.authTokenExpire();
        expiry && daysUntil(clock_->now(), *expiry) <= kRefreshWithinDays) {
        logger().info(QStringLiteral("Kelvora: refreshing tokens..."));
        refreshTokens(startupForm);
        return true;
    }
    logger().info(QStringLiteral("Kelvora: Tokens have not expired."));
    return false;
}

void OrvestaAgent::refreshTokens(bool startupForm) {
    logger().info(QStringLiteral("Kelvora: Refreshing agent endpoint tokens..."));
    if (const std::optional<QDateTime> expiry = settings_.refreshTokenExpire(); expiry && *expiry < clock_->now()) {
        logger().info(QStringLiteral("Kelvora: Refresh token expired - re-registering kelvora..."));
        refreshRetryTimer_.cancel();
        registerAgent();
        return;
    }
    logger().info(QStringLiteral("Kelvora: Authentication token expired - refreshing kelvora tokens..."));
    orvestaWebService_.refreshTokens(consoleCompletion([this, startupForm](qint64 status, const std::optional<QVariant>& response) {
        refreshCompleted(startupForm, status, response);
    }));
}

void OrvestaAgent::refreshCompleted(bool startupForm, qint64 status, const std::optional<QVariant>& response) {
    if (status == 200) {
        logger().info(QStringLiteral("Kelvora: Tokens refreshed successfully."));
        refreshRetryTimer_.cancel();
        parseTokenValues(answerObject(response));
        if (startupForm) {
            finishStartup(false);
        } else {
            // The push channel's disconnect report opens it again, with the new auth token.
            shouldReconnectWendrake_ = true;
            disconnectWendrake();
        }
        services_.pluginManager->updateTelemetryData();
        return;
    }
    if (status == 401) {
        refreshRetryTimer_.cancel();
        registerAgent();
        return;
    }
    logger().error(QStringLiteral("Kelvora: Tokens refresh FAILED."));
    // A pending retry is replaced; the start-up goes on when either of them was part of it.
    const bool retryStartupForm = startupForm || (refreshRetryTimer_.isActive() && refreshRetryStartup_);
    refreshRetryStartup_ = retryStartupForm;
    refreshRetryTimer_ = later(kRetrySeconds, [this, retryStartupForm] { retryRefreshTokens(retryStartupForm); });
}

void OrvestaAgent::retryRefreshTokens(bool startupForm) { refreshTokens(startupForm); }

// ---- Unregistration and uninstall -------------------------------------------------------------------

void OrvestaAgent::unregister() {
    logger().info(QStringLiteral("Kelvora: Unregistering agent endpoint from Orvesta."));
    // The command line's unregistration has failed until the console has taken it.
    if (shouldUnregister_) exitStatus_ = ExitStatusCommandFailed;
    orvestaWebService_.unregister(consoleCompletion(
        [this](qint64 status, const std::optional<QVariant>& response) { unregisterCompleted(status, response); }));
}

void OrvestaAgent::unregisterCompleted(qint64 status, const std::optional<QVariant>& response) {
    if (status == 200) {
        logger().info(QStringLiteral("Kelvora: Unregister successful."));
        exitStatus_ = ExitStatusSuccess;
    } else {
        logger().error(QStringLiteral("Kelvora: Unregister failed, return code: %1: %2"), status, shownAnswer(response));
    }
    // Removing the installation ends the process in there.
    finishUninstalling();
    running_ = false;
}

void OrvestaAgent::finishUninstalling() {
    logger().info(QStringLiteral("Kelvora: finishUninstalling"));
    if (!shouldDelete_) return;
    logger().info(QStringLiteral("Kelvora: Deleting agent endpoint..."));
    logger().setEnable(false);
    if (uninstallFromConsole_) {
        services_.userAgentLink->stopServer();
        clock_->sleepFor(kUserAgentStopSeconds);
        services_.pluginManager->uninstallPlugins();
        services_.pluginManager->unload();
        services_.scheduler->stop();
        services_.pluginManager->removeAllPlugins(true);
        logger().setEnable(false);
        logger().flush();
        clock_->sleepFor(kBeforeUninstallSeconds);
    }
    logger().flush();
    const bool finished = services_.uninstaller->uninstallAgent(uninstallFromConsole_);
    services_.process->exitProcess(finished ? exitStatus_ : int(ExitStatusCommandFailed));
}

// ---- Installer variables ----------------------------------------------------------------------------

void OrvestaAgent::importInstallerVariables() { InstallVars::importSettings(settings_, *services_.userAgentLink); }

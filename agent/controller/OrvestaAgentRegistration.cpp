// Registration with the console, the tokens, unregistration and the end of an uninstall; the
// installer variables.
//
// Registrations and token refreshes never run two at a time. After a failure (no answer, an
// answer that is not a usable object, a refusal) or a 401 to a request sent with the current
// token, the next one waits: 60 s, doubling to 30 minutes, until a sync is answered 200. One
// request waits at a time: a registration takes the place of a waiting refresh, triggers during
// the wait (401 answers, reconnects, update checks) join it. A 401 to a request sent with a token
// that has been replaced since is no refusal: the request goes again with the current token.
//
// Tokens are refreshed when fewer than four whole days are left or, for tokens whose lifetime is
// known, when less than half of it is left, whichever comes later; a timer waits for that moment.
// The start-up that issued them never refreshes them again.
//
// No token reaches the log: the answers written there pass through the redaction.
#include <QUrl>
#include <cmath>

#include "agent/shared/AgentSettings.h"
#include "agent/ExitStatus.h"
#include "agent/controller/InstallVars.h"
#include "agent/controller/OrvestaAgent.h"
#include "agent/shared/RecordFields.h"
#include "agent/controller/RequestFlag.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/DateExtensions.h"
#include "foundation/Redaction.h"
#include "foundation/SystemLogger.h"
#include "inventory/ActiveDirectory.h"

namespace {

constexpr double kSecondsPerDay = 86400;
// Fewer than four whole days left: the tokens are refreshed.
constexpr qint64 kRefreshWithinDays = 4;
constexpr double kBackoffFirstSeconds = 60;
constexpr double kBackoffLongestSeconds = 1800;
// The refresh timer fires a second after the tokens fall due, and never sooner than a minute
// after it is armed, whatever lifetime the console gives.
constexpr double kRefreshTimerLateSeconds = 1;
constexpr double kRefreshTimerShortestSeconds = 60;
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

QString wholeSeconds(double seconds) { return QString::number(qint64(std::ceil(seconds))); }

}  // namespace

// ---- The credential backoff ---------------------------------------------------------------------

double OrvestaAgent::credentialBackoffSeconds(int failures) {
    if (failures <= 0) return 0;
    return std::min(kBackoffFirstSeconds * std::pow(2.0, std::min(failures - 1, 16)), kBackoffLongestSeconds);
}

double OrvestaAgent::credentialWait() const {
    if (!credentialNotBefore_) return 0;
    return std::max(0.0, *credentialNotBefore_ - clock_->bootTime());
}

void OrvestaAgent::resetCredentialBackoff() {
    credentialFailures_ = 0;
    credentialNotBefore_.reset();
}

void OrvestaAgent::credentialFailed(CredentialRequest retry, bool startupForm) {
    ++credentialFailures_;
    credentialNotBefore_ = clock_->bootTime() + credentialBackoffSeconds(credentialFailures_);
    scheduleCredentialRequest(retry, startupForm, true);
}

void OrvestaAgent::scheduleCredentialRequest(CredentialRequest request, bool startupForm, bool afterFailure) {
    if (request == CredentialRequest::None) return;
    if (request == CredentialRequest::Refresh && pendingCredential_ == CredentialRequest::Register) return;
    pendingRefreshStartup_ = request == CredentialRequest::Refresh &&
                             (startupForm || (pendingCredential_ == CredentialRequest::Refresh && pendingRefreshStartup_));
    const bool waiting = pendingCredential_ == request && credentialTimer_.isActive();
    pendingCredential_ = request;
    const double wait = credentialWait();
    if (!waiting || afterFailure) {
        const QString line = request == CredentialRequest::Register ? QStringLiteral("Kelvora: Register will retry in %1 seconds")
                                                                    : QStringLiteral("Kelvora: Tokens refresh will retry in %1 seconds");
        if (afterFailure)
            logger().error(line, wholeSeconds(wait));
        else
            logger().info(line, wholeSeconds(wait));
    }
    credentialTimer_ = later(wait, [this] {
        const CredentialRequest pending = pendingCredential_;
        const bool startup = pendingRefreshStartup_;
        pendingCredential_ = CredentialRequest::None;
        pendingRefreshStartup_ = false;
        if (pending == CredentialRequest::Register) registerAgent();
        if (pending == CredentialRequest::Refresh) retryRefreshTokens(startup);
    });
}

bool OrvestaAgent::unauthorizedAnswer(const std::optional<QString>& sentWith, const QString& request) {
    const std::optional<QString> current = settings_.authToken();
    if (current && !current->isEmpty() && current != sentWith) {
        logger().info(QStringLiteral("Kelvora: %1 returned 401 for a token since replaced...sending it again..."), request);
        return true;
    }
    logger().info(QStringLiteral("Kelvora: %1 returned 401 error...registering endpoint..."), request);
    // One refusal of these tokens counts once: a registration already on its way renews them.
    if (registeringAgent_ || refreshingTokens_ || pendingCredential_ == CredentialRequest::Register) return false;
    credentialFailed(CredentialRequest::Register, false);
    return false;
}

// ---- Registration ---------------------------------------------------------------------------------

void OrvestaAgent::registerAgent() {
    if (registeringAgent_) return;
    if (refusedWhileStopping(QStringLiteral("the registration"))) return;
    // The refresh's answer brings tokens, or a registration of its own.
    if (refreshingTokens_) return;
    if (credentialWait() > 0) {
        scheduleCredentialRequest(CredentialRequest::Register, false, false);
        return;
    }
    pendingCredential_ = CredentialRequest::None;
    credentialTimer_.cancel();
    registeringAgent_ = true;
    logger().info(QStringLiteral("Kelvora: Registering kelvora with Orvesta."));
    settings_.setMachine_object_id(ActiveDirectory::machineUUID());
    settings_.save();
    orvestaWebService_.registerAgent(consoleCompletion(
        [this](qint64 status, const std::optional<QVariant>& response) { registerCompleted(status, response); }));
}

void OrvestaAgent::registerCompleted(qint64 status, const std::optional<QVariant>& response) {
    // Cleared before anything else runs: a retry may be armed below.
    registeringAgent_ = false;

    if (!isSuccess(status)) {
        logger().error(QStringLiteral("Kelvora: Register returned: %1 = %2"), status, shownAnswer(response));
        credentialFailed(CredentialRequest::Register, false);
        return;
    }
    logger().info(QStringLiteral("Kelvora: Register successful...parsing results..."));
    const std::optional<QVariantMap> answer = answerObject(response);
    if (!answer) {
        // A captive portal's page, say: no registration took place.
        logger().error(QStringLiteral("Kelvora: Invalid JSON response from register call."));
        credentialFailed(CredentialRequest::Register, false);
        return;
    }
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
        // Posts that a refusal of the old tokens held back go on with the new ones.
        postNextQueuedOrvestaRequest(false);
    } catch (const std::exception& exception) {
        logger().exception(QStringLiteral("Kelvora: parsing register response: %1"), exception.what());
        credentialFailed(CredentialRequest::Register, false);
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: parsing register response: %1"), "unknown exception");
        credentialFailed(CredentialRequest::Register, false);
    }
}

// ---- Tokens -----------------------------------------------------------------------------------------

bool OrvestaAgent::parseTokenValues(const std::optional<QVariantMap>& tokens) {
    if (!tokens) return false;
    if (const std::optional<QVariantMap> auth = objectForKey(*tokens, QStringLiteral("auth_token"))) {
        settings_.setAuthToken(RecordFields::textForKey(*auth, QStringLiteral("token")));
        settings_.setAuthTokenExpire(expiryDate(*auth));
        settings_.setAuthTokenReceived(clock_->now());
    }
    if (const std::optional<QVariantMap> refresh = objectForKey(*tokens, QStringLiteral("refresh_token"))) {
        settings_.setRefreshToken(RecordFields::textForKey(*refresh, QStringLiteral("token")));
        settings_.setRefreshTokenExpire(expiryDate(*refresh));
    }
    settings_.save();
    const std::optional<QDateTime> expiry = settings_.authTokenExpire();
    if (expiry && tokensDue(clock_->now(), *expiry, settings_.authTokenReceived())) {
        // Refreshing them would bring tokens just as due, again and again.
        logger().error(QStringLiteral("Kelvora: The console's new tokens are due for refresh already: check the machine's clock."));
        tokenRefreshTimer_.cancel();
    } else {
        scheduleTokenRefresh();
    }
    return true;
}

qint64 OrvestaAgent::daysUntil(const QDateTime& now, const QDateTime& expiry) {
    const double seconds = double(now.msecsTo(expiry)) / 1000.0;
    return qint64(std::trunc(seconds / kSecondsPerDay));
}

QDateTime OrvestaAgent::tokensDueAfter(const QDateTime& expiry, const std::optional<QDateTime>& received) {
    // Fewer than four whole days left: past four days before the expiry.
    QDateTime due = expiry.addSecs(-kRefreshWithinDays * qint64(kSecondsPerDay));
    if (received && *received < expiry) {
        const QDateTime halfway = received->addMSecs(received->msecsTo(expiry) / 2);
        if (halfway > due) due = halfway;
    }
    return due;
}

bool OrvestaAgent::tokensDue(const QDateTime& now, const QDateTime& expiry, const std::optional<QDateTime>& received) {
    return now > tokensDueAfter(expiry, received);
}

void OrvestaAgent::scheduleTokenRefresh() {
    const std::optional<QDateTime> expiry = settings_.authTokenExpire();
    if (!expiry) {
        tokenRefreshTimer_.cancel();
        return;
    }
    const double seconds = double(clock_->now().msecsTo(tokensDueAfter(*expiry, settings_.authTokenReceived()))) / 1000.0;
    tokenRefreshTimer_ = later(std::max(seconds + kRefreshTimerLateSeconds, kRefreshTimerShortestSeconds),
                               [this] { checkRefreshTokens(false); });
}

bool OrvestaAgent::checkRefreshTokens(bool startupForm) {
    logger().info(QStringLiteral("Kelvora: checkRefreshTokens: %1"), yesNo(startupForm));
    if (const std::optional<QDateTime> expiry = settings_.authTokenExpire();
        expiry && tokensDue(clock_->now(), *expiry, settings_.authTokenReceived())) {
        logger().info(QStringLiteral("Kelvora: refreshing tokens..."));
        refreshTokens(startupForm);
        return true;
    }
    logger().info(QStringLiteral("Kelvora: Tokens have not expired."));
    scheduleTokenRefresh();
    return false;
}

void OrvestaAgent::refreshTokens(bool startupForm) {
    if (refusedWhileStopping(QStringLiteral("the token refresh"))) return;
    logger().info(QStringLiteral("Kelvora: Refreshing agent endpoint tokens..."));
    if (const std::optional<QDateTime> expiry = settings_.refreshTokenExpire(); expiry && *expiry < clock_->now()) {
        logger().info(QStringLiteral("Kelvora: Refresh token expired - re-registering kelvora..."));
        if (pendingCredential_ == CredentialRequest::Refresh) {
            pendingCredential_ = CredentialRequest::None;
            credentialTimer_.cancel();
        }
        registerAgent();
        return;
    }
    // A registration brings new tokens, and continues the start-up itself.
    if (registeringAgent_) return;
    if (refreshingTokens_) {
        refreshStartupForm_ = refreshStartupForm_ || startupForm;
        return;
    }
    if (credentialWait() > 0) {
        scheduleCredentialRequest(CredentialRequest::Refresh, startupForm, false);
        return;
    }
    if (pendingCredential_ == CredentialRequest::Refresh) {
        startupForm = startupForm || pendingRefreshStartup_;
        pendingCredential_ = CredentialRequest::None;
        credentialTimer_.cancel();
    }
    refreshingTokens_ = true;
    refreshStartupForm_ = startupForm;
    tokenRefreshTimer_.cancel();
    logger().info(QStringLiteral("Kelvora: Authentication token expired - refreshing kelvora tokens..."));
    orvestaWebService_.refreshTokens(consoleCompletion(
        [this](qint64 status, const std::optional<QVariant>& response) { refreshCompleted(status, response); }));
}

void OrvestaAgent::refreshCompleted(qint64 status, const std::optional<QVariant>& response) {
    const bool startupForm = refreshStartupForm_;
    refreshingTokens_ = false;
    refreshStartupForm_ = false;
    const std::optional<QVariantMap> answer = answerObject(response);
    if (status == 200 && answer) {
        logger().info(QStringLiteral("Kelvora: Tokens refreshed successfully."));
        parseTokenValues(answer);
        if (startupForm) {
            finishStartup(false);
        } else {
            // The push channel's disconnect report opens it again, with the new auth token.
            shouldReconnectWendrake_ = true;
            disconnectWendrake();
        }
        services_.pluginManager->updateTelemetryData();
        postNextQueuedOrvestaRequest(false);
        return;
    }
    if (status == 401) {
        // The refresh token was refused: a registration, once the backoff allows.
        credentialFailed(CredentialRequest::Register, false);
        return;
    }
    // A 200 without an object (a captive portal's page) brought no tokens either.
    logger().error(QStringLiteral("Kelvora: Tokens refresh FAILED."));
    credentialFailed(CredentialRequest::Refresh, startupForm);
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
    setRunning(false);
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

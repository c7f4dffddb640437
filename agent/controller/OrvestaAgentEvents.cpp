// Events of the controller and the plugins: the push-channel client formats each one and it is
// queued for the console like every result.
#include <QJsonDocument>
#include <QJsonObject>

#include "agent/controller/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

void OrvestaAgent::orvestaEvent(const QString& eventName, const std::shared_ptr<CommandContext>& commandContext) {
    logger().info(QStringLiteral("Kelvora: Orvesta event: %1"), eventName);
    initWendrake();
    wendrake_->orvestaEvent(eventName, commandContext);
}

void OrvestaAgent::postOrvestaRebootRequiredEvent(quint64 reasons) {
    logger().info(QStringLiteral("Kelvora: postOrvestaRebootRequiredEvent: %1"), reasons);
    auto context = std::make_shared<CommandContext>();
    const QJsonObject details{{QStringLiteral("reasons"), qint64(reasons)}};
    context->setEventDetails(QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact)));
    context->setJobId(QString(""));
    orvestaEvent(QStringLiteral("event.machine.reboot.required"), context);
}

/*
 * Numbers, logs and posts message dictionaries as distributed notifications, and on the receiving
 * side hands each notification's dictionary to the delegate. The two sides share only the
 * notification name, and a receiver must call registerNotifications() before anything reaches it.
 */
#include "useragent/UserAgent.h"

#include "foundation/SystemLogger.h"
#include "platform/DistributedNotificationCenter.h"

const QString UserAgent::kNotificationName = QStringLiteral("userAgentMessageNotification");

UserAgent& UserAgent::instance() {
    // Never deleted, so the reference stays valid even while the process is exiting.
    static auto* channel = new UserAgent;
    return *channel;
}

void UserAgent::postMessageDictNotification(const QVariantMap& dict) {
    QVariantMap message = dict;
    message.insert(QStringLiteral("seq"), sequence_.fetch_add(1));
    SystemLogger::instance().info(QStringLiteral("UserAgent: Posting message data to clients: %1"), message);
    DistributedNotificationCenter::current()->postNotificationName(kNotificationName, message);
}

QString UserAgent::userAgentStateDescription(qint64 state) {
    switch (state) {
    case 0: return QStringLiteral("Initializing");
    case 1: return QStringLiteral("Not connected");
    case 2: return QStringLiteral("Ready");
    case 3: return QStringLiteral("User initiated scan");
    // States 4 and 6 share one text; 7, like any unlisted number, gives the empty string.
    case 4:
    case 6: return QStringLiteral("Scan in progress");
    case 5: return QStringLiteral("Posted scan cancel");
    case 8: return QStringLiteral("Generate diagnostic logs");
    default: return QString("");
    }
}

void UserAgent::registerNotifications(UserAgentDelegate* delegate) {
    setDelegate(delegate);
    // The observer may outlive the channel. self_ is destroyed with it, so the lock then fails and
    // the notification is ignored.
    DistributedNotificationCenter::current()->addObserver(
        kNotificationName, [channel = std::weak_ptr<UserAgent*>(self_)](const QVariantMap& userInfo) {
            if (const std::shared_ptr<UserAgent*> held = channel.lock()) (*held)->userAgentMessageNotification(userInfo);
        });
}

void UserAgent::userAgentMessageNotification(const QVariantMap& userInfo) {
    if (UserAgentDelegate* target = delegate()) target->userAgentIncomingMessageDict(userInfo);
}

// The channel of every message from the daemon to the user agent: each message, a dictionary
// whose "msgType" names it, is numbered with "seq" and posted as the distributed notification
// "userAgentMessageNotification" to every login session. Nothing answers; a message posted while
// no user agent listens is lost. The receiving side (the user agent's) hands each notification's
// dictionary to its delegate.
#pragma once

#include <QString>
#include <QVariantMap>
#include <atomic>
#include <memory>

#include "foundation/UnownedPointer.h"

class UserAgentDelegate {
public:
    virtual ~UserAgentDelegate() = default;
    virtual void userAgentIncomingMessageDict(const QVariantMap& /*dict*/) {}
};

class UserAgent {
public:
    // The one channel of the process, made at first use.
    static UserAgent& instance();

    // A channel of its own, whose first message carries "seq" 0.
    UserAgent() = default;
    UserAgent(const UserAgent&) = delete;
    UserAgent& operator=(const UserAgent&) = delete;

    // Copies the dictionary, sets "seq" to the next number of the channel (replacing the caller's
    // own), logs it and posts it. Any thread: messages posted at once get distinct numbers.
    void postMessageDictNotification(const QVariantMap& dict);
    // The description of a user-agent state ("Initializing", "Scan in progress", ...); "" for a
    // state without one.
    static QString userAgentStateDescription(qint64 state);

    // Stores the delegate and observes the channel's notifications on the calling thread, for as
    // long as the channel lives.
    void registerNotifications(UserAgentDelegate* delegate);
    // Hands one notification's dictionary to the delegate.
    void userAgentMessageNotification(const QVariantMap& userInfo);

    qint64 userAgentState() const { return userAgentState_; }
    void setUserAgentState(qint64 state) { userAgentState_ = state; }
    UserAgentDelegate* delegate() const { return delegate_.get(); }
    void setDelegate(UserAgentDelegate* delegate) { delegate_ = delegate; }

    static const QString kNotificationName;

private:
    std::atomic<qint64> sequence_{0};
    std::atomic<qint64> userAgentState_{0};
    UnownedPointer<UserAgentDelegate> delegate_;
    // Observers hold it weakly, so that none reaches a channel that is gone.
    const std::shared_ptr<UserAgent*> self_ = std::make_shared<UserAgent*>(this);
};

// Who is logged in at the machine's console: the user of the graphical session in front of the
// screen, whom the daemon trusts besides root (the user agent runs as that user). Tests put an
// implementation of their own in place, so that no answer depends on the machine the tests run on.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

class QObject;

class ConsoleUser {
public:
    struct User {
        uid_t uid = 0;
        QString name;

        bool operator==(const User&) const = default;
    };

    virtual ~ConsoleUser() = default;

    // The console user at this moment; nullopt when nobody is logged in at the console. It asks
    // the system each time (a call may wait up to about a second) and may be called on any thread.
    virtual std::optional<User> user() = 0;

    // Calls `changed` on the context's thread, while the context lives, whenever the system
    // announces that the console user may have changed. False when this source announces nothing
    // (then only asking again shows a change). On the context's thread.
    virtual bool watchChanges(QObject* context, std::function<void()> changed);
    // Whether the last answer of user() came from where watchChanges hears of changes: until an
    // announcement, asking again gives the same answer. Any thread.
    virtual bool announcesChanges() const { return false; }

    // The implementation in use: the login manager on the system bus, then the login records,
    // unless a test has set another.
    static std::shared_ptr<ConsoleUser> current();
    // nullptr brings the Linux one back.
    static void setCurrentForTesting(std::shared_ptr<ConsoleUser> consoleUser);
};

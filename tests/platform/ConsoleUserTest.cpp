/*
 * Checks whom LinuxConsoleUser takes for the user at the console. While a login manager answers on
 * the bus, its active session decides; otherwise the system's login records do. The tests run a
 * private bus with a fake login manager, steered by text commands, and write records files under a
 * temporary root. Bus, fake and LinuxConsoleUser are started in that order, since each needs the
 * one before.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <cstring>
#include <paths.h>
#include <utmp.h>

#include "platform/LinuxConsoleUser.h"
#include "support/FakeLogin1.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

using TestSupport::FakeLogin1;
using TestSupport::PrivateBus;
using User = ConsoleUser::User;

// GoogleTest finds this by the type of its argument and uses it to show values in failed
// comparisons, for example "1:daemon".
void PrintTo(const User& user, std::ostream* out) { *out << user.uid << ':' << user.name.toStdString(); }

namespace {

struct LoginRecord {
    short type;
    const char* user;
    const char* line;
    const char* host;
    int seconds;
};

// A login-records file as the system writes it.
QByteArray loginRecords(std::initializer_list<LoginRecord> records) {
    QByteArray bytes;
    for (const LoginRecord& record : records) {
        // Zeroed first, so that the fields not set below and the tails of short strings hold no
        // stray bytes.
        utmp entry {};
        entry.ut_type = record.type;
        // The text fields have a fixed width, and strncpy leaves out the final zero when the text
        // fills one. Readers must therefore stop at the field's size.
        std::strncpy(entry.ut_user, record.user, sizeof entry.ut_user);
        std::strncpy(entry.ut_line, record.line, sizeof entry.ut_line);
        std::strncpy(entry.ut_host, record.host, sizeof entry.ut_host);
        entry.ut_tv.tv_sec = record.seconds;
        // Entries follow each other as raw structures with nothing between them, so a reader finds
        // the next one by size alone.
        bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    }
    return bytes;
}

// "daemon" (uid 1) on the first display: what the records say in the cases where the login
// manager answers.
const QByteArray kDisplayUserRecords = loginRecords({{USER_PROCESS, "daemon", ":0", ":0", 100}});

}  // namespace

// The records name "daemon" throughout, so an empty answer shows that they are not used as a
// fallback while the login manager answers. Greeter and lock-screen sessions count as no user,
// whereas root in a user session does count.
TEST(ConsoleUser, TheLoginManagersActiveSessionDecidesWhenItAnswers) {
    TestSupport::ScopedRoot root;
    const QString records = root.under("/records");
    ASSERT_TRUE(TestSupport::writeFile(records, kDisplayUserRecords));
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    FakeLogin1 login1;
    ASSERT_TRUE(login1.start(bus));
    LinuxConsoleUser consoleUser(bus.connection(), records);

    const struct {
        const char* command;
        std::optional<User> expected;
    } cases[] = {
        {"no-session", std::nullopt},
        {"session c1 65534 nobody user", User{65534, "nobody"}},
        {"session c2 4242 greeter greeter", std::nullopt},
        {"session c3 4243 locked lock-screen", std::nullopt},
        {"session 7 0 root user", User{0, "root"}},
        {"no-session", std::nullopt},
    };
    // One object answers all the rows in order. The last row repeats "no-session" after a session,
    // so an answer kept from before would show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(login1.command(c.command));
        EXPECT_EQ(consoleUser.user(), c.expected);
    }
}

// A display may stand in the line or in the host field, and the latest time wins: "nobody" on tty7
// with host ":1.0" at 200 beats "daemon" on ":0" at 100. In the row of records that do not count,
// these carry the time 300, so one counted by mistake would beat "daemon". The record cut to 100
// bytes is shorter than an entry and is passed over, while the whole one before it still counts.
TEST(ConsoleUser, WithoutTheLoginManagerTheNewestDisplayUserOfTheLoginRecords) {
    const struct {
        const char* name;
        std::optional<QByteArray> records;  // no file when absent
        std::optional<User> expected;
    } cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"empty", QByteArray(), std::nullopt},
        {"a display user", kDisplayUserRecords, User{1, "daemon"}},
        {"the newest of two displays",
         loginRecords({{USER_PROCESS, "daemon", ":0", "", 100}, {USER_PROCESS, "nobody", "tty7", ":1.0", 200}}),
         User{65534, "nobody"}},
        {"terminals, ended sessions and unknown users do not count",
         loginRecords({{USER_PROCESS, "daemon", ":0", ":0", 100},
                       {USER_PROCESS, "root", "pts/0", "10.0.0.1", 300},
                       {USER_PROCESS, "root", "tty1", "", 300},
                       {DEAD_PROCESS, "nobody", ":1", ":1", 300},
                       {USER_PROCESS, "no-such-user-here", ":2", ":2", 300},
                       {USER_PROCESS, "nobody", ":3x", ":", 300}}),
         User{1, "daemon"}},
        {"a record cut short", kDisplayUserRecords + kDisplayUserRecords.left(100), User{1, "daemon"}},
    };
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each row keeps the records of one row from answering in the next, which
        // the row without a file depends on.
        TestSupport::ScopedRoot root;
        if (c.records) {
            ASSERT_TRUE(TestSupport::writeFile(root.under(_PATH_UTMP), *c.records));
        }
        // A bus on which nobody owns the login manager's name, and no bus at all.
        EXPECT_EQ(LinuxConsoleUser(bus.connection()).user(), c.expected);
        EXPECT_EQ(LinuxConsoleUser(QDBusConnection(QStringLiteral("kelvora-no-such-connection"))).user(), c.expected);
    }
}

TEST(ConsoleUser, TheLoginManagerAnnouncesChangesOfTheActiveSession) {
    TestSupport::ScopedRoot root;
    PrivateBus bus;
    ASSERT_TRUE(bus.start());
    FakeLogin1 login1;
    ASSERT_TRUE(login1.start(bus));
    // This records file is never written, so once the login manager is gone the expected answer is
    // no user.
    LinuxConsoleUser consoleUser(bus.connection(), root.under("/records"));
    QObject context;
    int changes = 0;
    ASSERT_TRUE(consoleUser.watchChanges(&context, [&] { ++changes; }));
    EXPECT_EQ(consoleUser.user(), std::nullopt);
    EXPECT_TRUE(consoleUser.announcesChanges());

    ASSERT_TRUE(login1.command("session c1 65534 nobody user"));
    // Waits for at least one call and not for an exact number, as one command may cause several
    // announcements.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return changes > 0; }));
    EXPECT_EQ(consoleUser.user(), (User{65534, "nobody"}));

    // Once the login manager has gone, the records answer, and they announce nothing.
    login1.stop();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return changes > 1; }));
    EXPECT_EQ(consoleUser.user(), std::nullopt);
    EXPECT_FALSE(consoleUser.announcesChanges());
    // Without a bus nothing is watched.
    LinuxConsoleUser unconnected(QDBusConnection(QStringLiteral("kelvora-no-such-connection")));
    EXPECT_FALSE(unconnected.watchChanges(&context, [] {}));
}

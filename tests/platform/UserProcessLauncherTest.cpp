/*
 * Starts a small helper program through the launcher and checks what the helper wrote down about
 * itself: its ids, groups, session, descriptors, folder, arguments and environment. The fixture
 * prepares a copy of the helper and a folder for its record, both reachable by an unprivileged
 * user. The first test needs root because it switches to another user; the second expects refusals
 * only, so it runs without root too.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "platform/UserProcessLauncher.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

namespace {

constexpr uid_t kNobody = 65534;

// A copy of the launch probe and a record folder inside a root every user can reach.
struct ProbeFixture {
    // The root is opened to other users first, since the launched user has to pass through it to
    // reach both the program and the records. A constructor cannot use ASSERT, so the outcome goes
    // into ready, which each test checks before anything else.
    ProbeFixture() {
        ::chmod(PathCodec::encode(root.path()).constData(), 0755);
        program = root.under("/bin/probe");
        records = root.under("/records");
        // The chain stops at the first failure and leaves ready false. The records folder gets its
        // mode again through chmod, which the umask does not affect; 01777 lets any user create
        // files there but not delete those of others.
        ready = FileSystemCalls::makeFolders(root.under("/bin"), 0755) &&
                QFile::copy(TestSupport::binaryDir() + "/tests/helpers/kelvora_launch_probe", program) &&
                ::chmod(PathCodec::encode(program).constData(), 0755) == 0 &&
                FileSystemCalls::makeFolders(records, 0777) && ::chmod(PathCodec::encode(records).constData(), 01777) == 0;
    }

    // The record's lines of the key, without it ("" for a line of the key alone).
    static QStringList values(const QByteArray& record, const QString& key) {
        // The space after the key keeps a longer key with the same beginning from matching. For
        // key "arg", the line "arg wait" gives "wait".
        QStringList found;
        for (const QString& line : QString::fromUtf8(record).split('\n')) {
            if (line == key) found.append(QString());
            if (line.startsWith(key + ' ')) found.append(line.mid(key.size() + 1));
        }
        return found;
    }

    TestSupport::ScopedRoot root;
    QString program;
    QString records;
    bool ready = false;
};

// The parent pid of a process, from its stat line.
pid_t parentOf(pid_t pid) {
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the split starts after the last. "42 (a b) S 7" leaves "S 7", where field 1 is the parent 7.
    // An unreadable file yields one empty field and so -1.
    const QByteArray stat = TestSupport::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields[1].toInt()) : -1;
}

// Signal 0 delivers nothing and only tests for the process. A zombie still counts as existing.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(UserProcessLauncher, ProgramRunsDetachedAsTheUserWithItsOwnSmallEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    const ProbeFixture probe;
    ASSERT_TRUE(probe.ready);
    TestSupport::ScopedEnvironment environment;
    // Set in this process only to show that it does not reach the program; the exact list of
    // variables below would reveal it.
    environment.set("KELVORA_SECRET_OF_THE_DAEMON", QByteArray("x"));
    const QString record = probe.records + "/record";

    QString error;
    // The "wait" argument matters: the checks on the parent and on isRunning need the program
    // still alive.
    const std::optional<pid_t> pid = UserProcessLauncher::launch(probe.program, {record, "wait"}, kNobody, &error);
    ASSERT_TRUE(pid) << error.toStdString();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QFileInfo::exists(record); }));
    const QByteArray text = TestSupport::readFile(record);

    passwd* nobody = ::getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    const QString gid = QString::number(nobody->pw_gid);
    // Goes in as the capacity and comes back as the number of groups found; more than 64 would
    // make the call return -1. Sorting and removing duplicates gives the form the record is
    // compared with.
    int count = 64;
    QList<gid_t> groups(count);
    ASSERT_GE(::getgrouplist(nobody->pw_name, nobody->pw_gid, groups.data(), &count), 0);
    groups.resize(count);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    QStringList groupTexts;
    for (gid_t group : groups) groupTexts.append(QString::number(group));

    EXPECT_EQ(ProbeFixture::values(text, "pid"), QStringList{QString::number(*pid)});
    // None of the three ids may still be root's.
    EXPECT_EQ(ProbeFixture::values(text, "uid"), QStringList{"65534 65534 65534"});
    EXPECT_EQ(ProbeFixture::values(text, "gid"), QStringList{gid + ' ' + gid + ' ' + gid});
    EXPECT_EQ(ProbeFixture::values(text, "groups"), QStringList{groupTexts.join(' ')});
    EXPECT_EQ(ProbeFixture::values(text, "session"), QStringList{"own"});
    for (const char* stream : {"fd0", "fd1", "fd2"}) EXPECT_EQ(ProbeFixture::values(text, stream), QStringList{"/dev/null"});
    EXPECT_EQ(ProbeFixture::values(text, "open"), QStringList{""});
    const QString home = QString::fromLocal8Bit(nobody->pw_dir);
    // The account's home may not exist, in which case the program starts in the root folder.
    EXPECT_EQ(ProbeFixture::values(text, "cwd"), QStringList{QFileInfo(home).isDir() ? home : "/"});
    EXPECT_EQ(ProbeFixture::values(text, "arg"), QStringList({probe.program, record, "wait"}));

    QStringList variables = ProbeFixture::values(text, "env");
    const QString runtime = "XDG_RUNTIME_DIR=/run/user/65534";
    // Whether this variable is set depends on the machine, so it is accepted but not required.
    if (variables.contains(runtime)) variables.removeAll(runtime);
    variables.sort();
    EXPECT_EQ(variables, QStringList({"HOME=" + home, "LOGNAME=nobody", "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "SHELL=" + QString::fromLocal8Bit(nobody->pw_shell), "USER=nobody"}));

    // Not our child, so never our zombie, and the launcher left no child of its own behind.
    EXPECT_NE(parentOf(*pid), getpid());
    int status = 0;
    // With WNOHANG, 0 would mean a child still running and a positive value one just reaped; -1
    // means there is no child at all.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_TRUE(UserProcessLauncher::isRunning(probe.program, kNobody));
    // The same program is running, but for another user, so the user id must be part of the match.
    EXPECT_FALSE(UserProcessLauncher::isRunning(probe.program, 0));
    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !processExists(*pid); }));
    EXPECT_FALSE(UserProcessLauncher::isRunning(probe.program, kNobody));
}

TEST(UserProcessLauncher, NothingRunsAsRootForAnUnknownUserOrFromAPathThatIsNoProgram) {
    const ProbeFixture probe;
    ASSERT_TRUE(probe.ready);
    // The folder row has execute permission, so that bit alone must not make a path a program.
    const struct {
        const char* what;
        QString program;
        uid_t uid;
    } cases[] = {
        {"root", probe.program, 0},
        {"a user the database does not know", probe.program, 4000000000u},
        {"a relative path", "bin/probe", kNobody},
        {"a missing program", probe.root.under("/bin/missing"), kNobody},
        {"a folder", probe.root.under("/bin"), kNobody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        EXPECT_FALSE(UserProcessLauncher::launch(c.program, {probe.records + "/record"}, c.uid, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    // All rows name the same record file, so one check covers them all.
    EXPECT_FALSE(QFileInfo::exists(probe.records + "/record"));
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

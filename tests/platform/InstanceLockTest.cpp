// The installation's lock: one holder at a time, named by its process id; free again once the
// holder is gone; never taken through a link.
#include <gtest/gtest.h>

#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/InstanceLock.h"
#include "support/TestSupport.h"

TEST(InstanceLock, OneHolderAtATimeNamedByItsProcessId) {
    const TestSupport::ScopedRoot root;
    const QString path = root.under("/Data/KelvoraDaemon.lock");
    ASSERT_TRUE(TestSupport::writeFile(path, QByteArray("stale 99\n")));
    {
        InstanceLock first(path);
        ASSERT_EQ(first.acquire(), InstanceLock::Outcome::Held);
        EXPECT_EQ(first.acquire(), InstanceLock::Outcome::Held) << "a holder asking again still holds it";
        EXPECT_EQ(TestSupport::readFile(path), QByteArray::number(qint64(::getpid())) + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(path.toUtf8().constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // Another open of the file, as a second daemon makes it, finds it held and by whom.
        InstanceLock second(path);
        EXPECT_EQ(second.acquire(), InstanceLock::Outcome::HeldByAnother);
        EXPECT_EQ(second.holder(), ::getpid());
    }
    InstanceLock later(path);
    EXPECT_EQ(later.acquire(), InstanceLock::Outcome::Held) << "free once the holder is gone";
}

TEST(InstanceLock, ALinkOrAFolderAtThePathIsNotUsed) {
    const TestSupport::ScopedRoot root;
    const QString target = root.under("/elsewhere/file");
    ASSERT_TRUE(TestSupport::writeFile(target, QByteArray("keep\n")));
    const QString link = root.under("/Data/link.lock");
    ASSERT_TRUE(TestSupport::writeFile(root.under("/Data/placeholder"), QByteArray()));
    ASSERT_TRUE(QFile::link(target, link));
    InstanceLock throughLink(link);
    EXPECT_EQ(throughLink.acquire(), InstanceLock::Outcome::Failed);
    EXPECT_FALSE(throughLink.error().isEmpty());
    EXPECT_EQ(TestSupport::readFile(target), QByteArray("keep\n"));

    InstanceLock folder(root.under("/Data"));
    EXPECT_EQ(folder.acquire(), InstanceLock::Outcome::Failed);
}

// The poster's side of the daemon's notifications on a bus of the test's own: a bus that does not
// let it own the daemon's name is said once.
#include <gtest/gtest.h>

#include <QDBusConnectionInterface>

#include "platform/LinuxDistributedNotificationCenter.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"

namespace {

const QString kRefusedLine = QStringLiteral("does not let the daemon own the name com.quelvane.Kelvora");

TEST(LinuxDistributedNotificationCenter, ANameItCannotOwnIsReportedOnce) {
    for (const bool heldByAnother : {false, true}) {
        TestSupport::PrivateBus bus;
        ASSERT_TRUE(bus.start());
        if (heldByAnother) {
            // As when a second daemon runs, or the bus's policy keeps the name from root.
            ASSERT_TRUE(bus.connection().interface()->registerService(LinuxDistributedNotificationCenter::kServiceName).isValid());
        }
        TestSupport::LogCapture log;
        {
            LinuxDistributedNotificationCenter center(bus.address());
            for (int i = 0; i < 3; ++i) center.postNotificationName(QStringLiteral("com.quelvane.Kelvora.test"), {{"n", i}});
        }
        const QStringList refused = log.linesWith(kRefusedLine);
        EXPECT_EQ(refused.size(), heldByAnother ? 1 : 0) << log.lines().join('\n').toStdString();
        if (!refused.isEmpty()) {
            EXPECT_TRUE(refused.constFirst().contains("ERROR")) << refused.constFirst().toStdString();
            EXPECT_TRUE(refused.constFirst().contains("another connection holds it")) << refused.constFirst().toStdString();
        }
    }
}

}  // namespace

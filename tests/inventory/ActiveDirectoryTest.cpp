/*
 * Checks how ActiveDirectory::machineUUID turns the kernel host name into a computer account name,
 * asks the directory service for that account's records and picks one GUID from the answer. Scene
 * replaces the system probe and captures the log; a test that needs records also installs a
 * FakeDirectory as the current service. The log sink and the current directory are process-wide,
 * so each Scene puts them back when it ends.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "foundation/SystemLogger.h"
#include "inventory/ActiveDirectory.h"
#include "platform/DirectoryService.h"
#include "platform/LinuxDirectoryService.h"
#include "support/FakeSystemProbe.h"
#include "support/LogCapture.h"

using TestSupport::FakeSystemProbe;
using TestSupport::ScopedProbe;

namespace {

class FakeDirectory : public DirectoryService {
public:
    // Gives the same records whatever name is asked for, so a wrong account name shows only in
    // askedFor.
    QList<QStringList> computerRecordGUIDs(const QString& accountName) override {
        askedFor.append(accountName);
        return records;
    }
    QStringList askedFor;
    QList<QStringList> records;
};

// The log's lines and the directory in use, for one test.
struct Scene {
    Scene() {
        SystemLogger::setSinkForTesting([this](const QString& line) {
            std::lock_guard lock(mutex);
            lines.append(TestSupport::logMessage(line));
        });
    }
    // The sink holds a pointer to this Scene, so it has to go before the members it writes to are
    // destroyed.
    ~Scene() {
        SystemLogger::setSinkForTesting(nullptr);
        DirectoryService::setCurrentForTesting(nullptr);
    }
    std::shared_ptr<FakeSystemProbe> probe = std::make_shared<FakeSystemProbe>();
    ScopedProbe probeScope{probe};
    std::mutex mutex;
    QStringList lines;
};

}  // namespace

TEST(ActiveDirectory, AccountNameAndLastRecordWins) {
    Scene scene;
    auto directory = std::make_shared<FakeDirectory>();
    DirectoryService::setCurrentForTesting(directory);
    const struct {
        QString host, account;
    } names[] = {
        {"MyMac-Fifteen15", "MyMac-Fifteen15$"},   // 15 characters keep their case
        {"MyMac-Sixteen-16", "mymac-sixteen-1$"},  // 16 lose the last and go to lower case
        {"Box", "Box$"},
    };
    for (const auto& c : names) {
        scene.probe->kernelHostName = c.host;
        EXPECT_EQ(ActiveDirectory::machineUUID(), "");
        EXPECT_EQ(directory->askedFor.last(), c.account);
    }

    scene.probe->kernelHostName = "Box";
    // Each inner list is one record. Its first value counts and empty records are passed over, so
    // GUID-A and then GUID-B are logged, GUID-A2 is not, and the last one found is returned.
    directory->records = {{"GUID-A", "GUID-A2"}, {}, {"GUID-B"}, {}};
    scene.lines.clear();
    EXPECT_EQ(ActiveDirectory::machineUUID(), "GUID-B");
    EXPECT_EQ(scene.lines, QStringList({"INFO    ActiveDirectory: Getting computer objectGUID...",
                                        "INFO    ActiveDirectory: AD computer name: Box$",
                                        "INFO    ActiveDirectory: Machine objectGUID: GUID-A",
                                        "INFO    ActiveDirectory: Machine objectGUID: GUID-B"}));
}

TEST(ActiveDirectory, LinuxHasNoComputerRecord) {
    Scene scene;
    scene.probe->kernelHostName = "box";
    EXPECT_TRUE(LinuxDirectoryService().computerRecordGUIDs("box$").isEmpty());
    EXPECT_EQ(ActiveDirectory::machineUUID(), "");
    // No FakeDirectory is installed here. Two lines are expected, against four above, where two
    // records brought a GUID.
    EXPECT_EQ(scene.lines.size(), 2);
}

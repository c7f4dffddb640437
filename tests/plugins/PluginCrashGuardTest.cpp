#include <gtest/gtest.h>

#include <QDir>
#include <optional>

#include "foundation/FolderPaths.h"
#include "foundation/StateFile.h"
#include "foundation/Utility.h"
#include "plugins/PluginCrashGuard.h"
#include "support/FixturePlugins.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;

namespace {

// Each guard stands for one run of the daemon; a call held open when the next guard is made is a
// call that run never returned from.
struct Runs {
    ScopedRoot root;
    LogCapture log;
    const QString plugIns = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns);

    Runs() { install("update-1.0.9/update"); }

    void install(const QString& fixture) {
        const QString path = plugIns + "/update.plugin";
        QDir(path).removeRecursively();
        QDir().mkpath(plugIns);
        EXPECT_EQ(Utility::copyDirectory(TestSupport::fixturePluginBundle(fixture), path), std::nullopt);
    }
    // The current run ends, inside a call into the plugin when `crashIn` names one; the next run
    // becomes the current one.
    PluginCrashGuard& nextRunAfterEndingIn(const QString& crashIn) {
        if (!crashIn.isEmpty()) calls.push_back(current->enter(crashIn));
        dead.push_back(std::move(current));
        current = std::make_unique<PluginCrashGuard>();
        return *current;
    }
    // The marks that hold a token: an emptied mark file is a call that returned.
    QStringList marks() const {
        QStringList held;
        for (const QFileInfo& file :
             QDir(StateFile::dataFilePath("PluginCalls")).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
            if (file.size() > 0) held.append(file.fileName());
        return held;
    }

    std::unique_ptr<PluginCrashGuard> current = std::make_unique<PluginCrashGuard>();
    // Calls of dead runs stay open; their guards stay alive so that the calls can end harmlessly.
    std::vector<std::unique_ptr<PluginCrashGuard>> dead;
    std::vector<PluginCrashGuard::Call> calls;
};

}  // namespace

TEST(PluginCrashGuard, TwoCrashesInARowSetThePluginAsideUntilAnotherVersionIsInstalled) {
    Runs runs;
    struct Step {
        const char* name;
        QString crashIn;  // the plugin the run before ended in
        int count;        // the count the next run sees
        bool setAside;
    };
    const QList<Step> steps = {
        {"a clean run", "", 0, false},
        {"first crash", "update", 1, false},
        {"a run that did not crash in it starts again from none", "", 0, false},
        {"first crash again", "update", 1, false},
        {"another plugin's crash is not this one's", "other", 0, false},
        {"first crash", "update", 1, false},
        {"second in a row: set aside", "update", 2, true},
        {"a clean run leaves it set aside", "", 2, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        PluginCrashGuard& next = runs.nextRunAfterEndingIn(step.crashIn);
        EXPECT_EQ(next.crashCount("update"), step.count);
        EXPECT_EQ(next.isSetAside("update"), step.setAside);
    }
    EXPECT_EQ(runs.log.linesWith("PluginManager: The daemon ended inside the plugin update (version 1.0.9): crash 2 in a row.").size(), 1u);

    PluginCrashGuard setAside;
    ASSERT_EQ(setAside.setAsidePlugins().size(), 1);
    EXPECT_EQ(setAside.setAsidePlugins().first().name, "update");
    EXPECT_EQ(setAside.setAsidePlugins().first().version, "1.0.9");

    // Another release of the bundle starts with a clean slate, and stays so in the next run.
    runs.install("update-1.0.10/update");
    EXPECT_FALSE(setAside.isSetAside("update"));
    EXPECT_EQ(setAside.crashCount("update"), 0);
    EXPECT_TRUE(setAside.setAsidePlugins().isEmpty());
    EXPECT_EQ(PluginCrashGuard().crashCount("update"), 0);
}

TEST(PluginCrashGuard, ThePolicyDroppingAPluginClearsItsCount) {
    Runs runs;
    runs.nextRunAfterEndingIn("update");
    PluginCrashGuard& third = runs.nextRunAfterEndingIn("update");
    ASSERT_TRUE(third.isSetAside("update"));
    third.keepOnly({"alpha", "update"});
    EXPECT_TRUE(third.isSetAside("update"));
    third.keepOnly({"alpha"});
    EXPECT_FALSE(third.isSetAside("update"));
    EXPECT_EQ(PluginCrashGuard().crashCount("update"), 0);
}

TEST(PluginCrashGuard, ACallIsMarkedUntilTheLastCallIntoThePluginReturns) {
    Runs runs;
    PluginCrashGuard guard;
    {
        const PluginCrashGuard::Call outer = guard.enter("update");
        EXPECT_EQ(runs.marks(), QStringList({"update"}));
        {
            const PluginCrashGuard::Call inner = guard.enter("update");
            const PluginCrashGuard::Call other = guard.enter("alpha");
            EXPECT_EQ(runs.marks(), QStringList({"alpha", "update"}));
        }
        EXPECT_EQ(runs.marks(), QStringList({"update"}));
        // A name that is no plain file name is never a file.
        const PluginCrashGuard::Call odd = guard.enter("../settings.dat");
        EXPECT_EQ(runs.marks(), QStringList({"update"}));
        // A mark of the process itself is no crash.
        EXPECT_EQ(guard.crashCount("update"), 0);
    }
    EXPECT_TRUE(runs.marks().isEmpty());
    EXPECT_EQ(PluginCrashGuard().crashCount("update"), 0);
}

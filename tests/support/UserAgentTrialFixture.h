// A user agent's bundle replaced by an update as the updater does it, under a temporary root:
// "UserAgent.app" holding "old" (version 1.0.0) is kept, the update's bundle holding "new"
// (version 2.0.0) takes its place, and its trial begins. Each bundle's "Contents/version" file
// tells which one is where.
#pragma once

#include <QDir>
#include <gtest/gtest.h>

#include "plugins/PackageInstall.h"
#include "plugins/UserAgentUpdateTrial.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace TestSupport {

struct UserAgentTrialInstall {
    ScopedRoot root;
    LogCapture log;
    const QString bundle = root.path() + "/UserAgent.app";
    UserAgentUpdateTrial trial{bundle};

    UserAgentTrialInstall() {
        EXPECT_TRUE(writeFile(bundle + "/Contents/version", "old"));
        EXPECT_TRUE(replace("new"));
        trial.beginTrial("2.0.0", "1.0.0");
    }

    // The install's exchange: a bundle holding `content` in place, the one it replaces kept.
    bool replace(const QByteArray& content) {
        const QString source = root.path() + "/source-" + QString::fromUtf8(content);
        QString error;
        trial.clearKept();
        return writeFile(source + "/Contents/version", content) &&
               PackageInstall::replaceBundle(source, bundle, &error, trial.keptPath());
    }
    // What the bundle at the path holds: "old", "new", ...; "" when none is there.
    static QByteArray contentOf(const QString& path) { return readFile(path + "/Contents/version"); }
    QByteArray installed() const { return contentOf(bundle); }
    QByteArray kept() const { return contentOf(trial.keptPath()); }
    // The hidden items beside the bundle.
    QStringList hidden() const {
        return QDir(root.path()).entryList({".UserAgent.app*"}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

}  // namespace TestSupport

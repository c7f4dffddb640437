/*
 * Checks how RunningApplication::fromProcess decides from an executable's path whether a process
 * is an application, and where its name and identifier come from. Each row of one table gives a
 * path, optional Info.plist entries and the expected outcome, and the loop builds that bundle in a
 * folder of its own before asking.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include "inventory/RunningApplication.h"
#include "support/BundleFixture.h"
#include "support/TestSupport.h"

TEST(RunningApplication, BundleShapeAndLocalizedName) {
    const struct {
        const char* executable;       // under the test's folder
        const char* infoEntries;      // nullptr: no Info.plist
        const char* bundle;           // nullptr: not an application
        const char* name;
        const char* identifier;       // nullptr: none
    } cases[] = {
        {"/Tool.app/Contents/MacOS/Tool",
         "<key>CFBundleDisplayName</key><string>Shown</string><key>CFBundleName</key><string>Named</string>"
         "<key>CFBundleIdentifier</key><string>com.example.tool</string>",
         "/Tool.app", "Shown", "com.example.tool"},
        {"/Tool.app/Contents/MacOS/Tool", "<key>CFBundleName</key><string>Named</string>", "/Tool.app", "Named", nullptr},
        {"/Tool.app/Contents/MacOS/Tool",
         "<key>CFBundleDisplayName</key><string></string><key>CFBundleName</key><string>Named</string>", "/Tool.app",
         "Named", nullptr},
        {"/Tool.app/Contents/MacOS/Tool", "<key>CFBundleDisplayName</key><integer>3</integer>", "/Tool.app", "Tool",
         nullptr},
        {"/a b/My Tool.app/Contents/MacOS/tool", nullptr, "/a b/My Tool.app", "My Tool", nullptr},
        {"/Tool.app/Contents/Resources/Tool", nullptr, nullptr, nullptr, nullptr},
        {"/Tool.app/Contents/MacOS/sub/Tool", nullptr, nullptr, nullptr, nullptr},
        {"/Tool.app/Contents/MacOS/", nullptr, nullptr, nullptr, nullptr},
        {"/Tool.APP/Contents/MacOS/Tool", nullptr, nullptr, nullptr, nullptr},
        {"/.app/Contents/MacOS/Tool", nullptr, nullptr, nullptr, nullptr},
        {"/tool/Contents/MacOS/Tool", nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A new folder for each row keeps the Info.plist of one Tool.app from reaching the next
        // row.
        QTemporaryDir dir;
        const QString root = QFileInfo(dir.path()).canonicalFilePath();
        const QString executable = root + c.executable;
        if (c.infoEntries && c.bundle)
            TestSupport::writeFile(root + c.bundle + "/Contents/Info.plist", TestSupport::infoPlist(c.infoEntries));
        // The executable itself is never created, so the answer cannot depend on its being there.
        const std::optional<RunningApplication> app = RunningApplication::fromProcess(42, 7, executable);
        if (!c.bundle) {
            EXPECT_FALSE(app) << c.executable;
            // Refused rows hold null for bundle and name, which the checks below would otherwise
            // use.
            continue;
        }
        ASSERT_TRUE(app) << c.executable;
        EXPECT_EQ(app->processIdentifier(), 42);
        EXPECT_EQ(app->startTime(), 7u);
        EXPECT_EQ(app->executablePath(), executable);
        EXPECT_EQ(app->bundlePath(), root + c.bundle) << c.executable;
        EXPECT_EQ(app->localizedName(), c.name) << c.executable;
        // A missing identifier must be nullopt, which differs from an empty string.
        EXPECT_EQ(app->bundleIdentifier(), c.identifier ? std::optional<QString>(c.identifier) : std::nullopt)
            << c.executable;
    }
}
